// Metadata segments: which ones the decompressor keeps (COM, Exif APP1, APP13),
// read by a marker processor of our own that bounds their number, the marker kind
// named in the result line, and the copy into the output. Every other application
// segment is dropped.
#include <cstring>

#include <jerror.h>

#include "krimpel.h"

namespace {
constexpr int com_code = JPEG_COM;
constexpr int exif_code = JPEG_APP0 + 1;
constexpr int iptc_code = JPEG_APP0 + 13;
constexpr unsigned char exif_identifier[6] = {'E', 'x', 'i', 'f', 0, 0};

// Our source manager never suspends: it fills or ends the file with an error.
void read_segment_bytes(j_decompress_ptr dinfo, JOCTET* to, size_t count) {
  jpeg_source_mgr* src = dinfo->src;
  while (count > 0) {
    if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(dinfo))
      ERREXIT(dinfo, JERR_CANT_SUSPEND);
    size_t n = count < src->bytes_in_buffer ? count : src->bytes_in_buffer;
    std::memcpy(to, src->next_input_byte, n);
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
    to += n;
    count -= n;
  }
}

// The marker processor of the kept kinds: the segment goes whole, byte for byte,
// onto the end of marker_list, where libjpeg's own saving would have put it; the
// file remembers the list's last entry, since libjpeg's own saving walks the list
// to its end for every segment it appends (a file of 250,000 empty comments took
// minutes). An APP1 without the Exif identifier (XMP and the like) is never
// copied, so it is passed over instead of held.
extern "C" boolean keep_segment(j_decompress_ptr dinfo) {
  KeptMarkers& kept = *static_cast<CodecClient*>(dinfo->client_data)->markers;
  const int code = dinfo->unread_marker;
  JOCTET length_bytes[2];
  read_segment_bytes(dinfo, length_bytes, 2);
  const unsigned int length = static_cast<unsigned int>(length_bytes[0]) << 8 | length_bytes[1];
  if (length < 2) ERREXIT(dinfo, JERR_BAD_LENGTH);
  // As libjpeg's own readers do: the trace tells the error hooks a marker was met.
  TRACEMS2(dinfo, 1, JTRC_MISC_MARKER, code, static_cast<int>(length));
  const unsigned int data_length = length - 2;
  JOCTET head[sizeof exif_identifier];
  const unsigned int head_length =
      data_length < sizeof head ? data_length : static_cast<unsigned int>(sizeof head);
  read_segment_bytes(dinfo, head, head_length);
  if (code == exif_code &&
      (head_length < sizeof head || std::memcmp(head, exif_identifier, sizeof head) != 0)) {
    (*dinfo->src->skip_input_data)(dinfo, static_cast<long>(data_length - head_length));
    return TRUE;
  }
  if (++kept.count > kept_segment_limit) ERREXIT1(dinfo, msg_too_many_segments, kept_segment_limit);
  // In the image pool, like libjpeg's saved segments: freed when the attempt finishes
  // or aborts the decompressor.
  auto* marker = static_cast<jpeg_saved_marker_ptr>(
      (*dinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(dinfo), JPOOL_IMAGE,
                                 sizeof(jpeg_marker_struct) + data_length));
  marker->next = nullptr;
  marker->marker = static_cast<UINT8>(code);
  marker->original_length = data_length;
  marker->data_length = data_length;
  marker->data = reinterpret_cast<JOCTET*>(marker + 1);
  std::memcpy(marker->data, head, head_length);
  read_segment_bytes(dinfo, marker->data + head_length, data_length - head_length);
  if (kept.tail)
    kept.tail->next = marker;
  else
    dinfo->marker_list = marker;
  kept.tail = marker;
  return TRUE;
}

}  // namespace

void save_kept_markers(const Settings& settings, j_decompress_ptr dinfo, KeptMarkers& markers) {
  markers = KeptMarkers{};
  if (settings.keep_comments) jpeg_set_marker_processor(dinfo, com_code, keep_segment);
  if (settings.keep_iptc) jpeg_set_marker_processor(dinfo, iptc_code, keep_segment);
  if (settings.keep_exif) jpeg_set_marker_processor(dinfo, exif_code, keep_segment);
}

bool is_exif_marker(jpeg_saved_marker_ptr marker) {
  return marker->marker == exif_code && marker->data_length >= sizeof exif_identifier &&
         std::memcmp(marker->data, exif_identifier, sizeof exif_identifier) == 0;
}

void classify_markers(j_decompress_ptr dinfo, KeptMarkers& markers) {
  markers.exif = nullptr;
  markers.iptc = nullptr;
  for (jpeg_saved_marker_ptr m = dinfo->marker_list; m; m = m->next) {
    if (is_exif_marker(m)) markers.exif = m;
    if (m->marker == iptc_code) markers.iptc = m;
  }
}

const char* marker_label(const KeptMarkers& markers, j_decompress_ptr dinfo) {
  if (markers.exif && markers.iptc) return "Exif/IPTC ";
  if (markers.exif) return "Exif ";
  if (markers.iptc) return "IPTC ";
  if (dinfo->saw_Adobe_marker) return "Adobe ";
  if (dinfo->saw_JFIF_marker) return "JFIF ";
  return "Unknown ";
}

void copy_kept_markers(const Settings& settings, j_decompress_ptr dinfo, j_compress_ptr cinfo) {
  if (!dinfo || !cinfo) return;
  for (jpeg_saved_marker_ptr m = dinfo->marker_list; m; m = m->next) {
    bool keep = (settings.keep_comments && m->marker == com_code) ||
                (settings.keep_iptc && m->marker == iptc_code) ||
                (settings.keep_exif && is_exif_marker(m));
    if (keep) jpeg_write_marker(cinfo, m->marker, m->data, m->data_length);
  }
}
