// Metadata segments: which ones the decompressor keeps (COM, Exif APP1, APP13),
// the marker kind named in the result line, and the copy into the output. Every
// other application segment is dropped.
#include <cstring>

#include "krimpel.h"

jpeg_saved_marker_ptr exif_marker = nullptr;
jpeg_saved_marker_ptr iptc_marker = nullptr;

namespace {
constexpr int com_code = JPEG_COM;
constexpr int exif_code = JPEG_APP0 + 1;
constexpr int iptc_code = JPEG_APP0 + 13;
// Above the largest payload of a segment (65533 bytes), so kept segments are whole.
constexpr unsigned int whole_segment = 0xFFFF;
constexpr unsigned char exif_identifier[6] = {'E', 'x', 'i', 'f', 0, 0};
}  // namespace

void save_kept_markers(j_decompress_ptr dinfo) {
  if (settings.keep_comments) jpeg_save_markers(dinfo, com_code, whole_segment);
  if (settings.keep_iptc) jpeg_save_markers(dinfo, iptc_code, whole_segment);
  if (settings.keep_exif) jpeg_save_markers(dinfo, exif_code, whole_segment);
}

bool is_exif_marker(jpeg_saved_marker_ptr marker) {
  return marker->marker == exif_code && marker->data_length >= sizeof exif_identifier &&
         std::memcmp(marker->data, exif_identifier, sizeof exif_identifier) == 0;
}

void classify_markers(j_decompress_ptr dinfo) {
  exif_marker = nullptr;
  iptc_marker = nullptr;
  for (jpeg_saved_marker_ptr m = dinfo->marker_list; m; m = m->next) {
    if (is_exif_marker(m)) exif_marker = m;
    if (m->marker == iptc_code) iptc_marker = m;
  }
}

const char* marker_label(j_decompress_ptr dinfo) {
  if (exif_marker && iptc_marker) return "Exif/IPTC ";
  if (exif_marker) return "Exif ";
  if (iptc_marker) return "IPTC ";
  if (dinfo->saw_Adobe_marker) return "Adobe ";
  if (dinfo->saw_JFIF_marker) return "JFIF ";
  return "Unknown ";
}

void copy_kept_markers(j_decompress_ptr dinfo, j_compress_ptr cinfo) {
  if (!dinfo || !cinfo) return;
  for (jpeg_saved_marker_ptr m = dinfo->marker_list; m; m = m->next) {
    bool keep = (settings.keep_comments && m->marker == com_code) ||
                (settings.keep_iptc && m->marker == iptc_code) ||
                (settings.keep_exif && is_exif_marker(m));
    if (keep) jpeg_write_marker(cinfo, m->marker, m->data, m->data_length);
  }
}
