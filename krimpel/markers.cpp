// Metadata segments: which ones the decompressor keeps (COM, Exif APP1, APP13, and
// the kinds --keep names), read by a marker processor of our own that bounds their
// number and tallies, by kind, the bytes of those it drops; the marker kind named in
// the result line, and the copy into the output. Every other application segment is
// dropped.
#include <cstring>

#include <jerror.h>

#include "krimpel.h"
#include "segments.h"

namespace {
constexpr int exif_code = app0_code + 1;
constexpr int iptc_code = app0_code + 13;
constexpr int icc_code = app0_code + 2;
constexpr int adobe_code = app0_code + 14;
constexpr unsigned char exif_identifier[6] = {'E', 'x', 'i', 'f', 0, 0};
// The identifiers that tell the kinds of --keep apart, with their terminating zero.
constexpr char icc_identifier[] = "ICC_PROFILE";
constexpr char mpf_identifier[] = "MPF";
constexpr char xmp_identifier[] = "http://ns.adobe.com/xap/1.0/";
constexpr char extended_xmp_identifier[] = "http://ns.adobe.com/xmp/extension/";
// JFIF and Adobe headers are the library's: it writes its own for the output.
constexpr char jfif_identifier[] = "JFIF";
constexpr char adobe_identifier[] = "Adobe";  // no terminating zero in the segment
// The longest identifier, and the bytes libjpeg reads of a JFIF APP0 (APP0_DATA_LEN).
constexpr unsigned head_size = sizeof extended_xmp_identifier;
constexpr unsigned jfif_data_length = 14;
constexpr unsigned adobe_data_length = 12;

bool begins_with(const JOCTET* head, unsigned length, const char* identifier, size_t size) {
  return length >= size && std::memcmp(head, identifier, size) == 0;
}

// The kinds a segment can be, as the keep rules tell them apart.
enum class SegmentKind { com, exif, iptc, icc, xmp, mpf, library_header, other };

SegmentKind segment_kind(int code, const JOCTET* head, unsigned length) {
  if (code == com_code) return SegmentKind::com;
  if (code == iptc_code) return SegmentKind::iptc;
  if (code == exif_code) {
    if (begins_with(head, length, reinterpret_cast<const char*>(exif_identifier),
                    sizeof exif_identifier))
      return SegmentKind::exif;
    if (begins_with(head, length, xmp_identifier, sizeof xmp_identifier) ||
        begins_with(head, length, extended_xmp_identifier, sizeof extended_xmp_identifier))
      return SegmentKind::xmp;
  }
  if (code == icc_code) {
    if (begins_with(head, length, icc_identifier, sizeof icc_identifier)) return SegmentKind::icc;
    if (begins_with(head, length, mpf_identifier, sizeof mpf_identifier)) return SegmentKind::mpf;
  }
  if (code == app0_code && begins_with(head, length, jfif_identifier, sizeof jfif_identifier))
    return SegmentKind::library_header;
  if (code == adobe_code &&
      begins_with(head, length, adobe_identifier, sizeof adobe_identifier - 1))
    return SegmentKind::library_header;
  return SegmentKind::other;
}

// Where a dropped segment is tallied: its kind, or for the other application segments
// their code. The library's own headers are written anew, never tallied.
int dropped_kind(int code, SegmentKind kind) {
  switch (kind) {
    case SegmentKind::com: return dropped_com;
    case SegmentKind::exif: return dropped_exif;
    case SegmentKind::iptc: return dropped_iptc;
    case SegmentKind::icc: return dropped_icc;
    case SegmentKind::xmp: return dropped_xmp;
    case SegmentKind::mpf: return dropped_mpf;
    case SegmentKind::library_header: return -1;
    case SegmentKind::other: break;
  }
  return dropped_app0 + (code - app0_code);
}

// Under --keep=all the APP0 and APP14 segments come to our marker processor instead
// of libjpeg's own, which notes a JFIF or Adobe header there: the colour space the
// library reads and the density the output states depend on it. So the same notes
// are taken here as libjpeg takes them (jdmarker.c: examine_app0, examine_app14),
// its warning about a JFIF major version other than 1 included.
void note_library_header(j_decompress_ptr dinfo, int code, const JOCTET* head, unsigned length) {
  if (code == app0_code && begins_with(head, length, jfif_identifier, sizeof jfif_identifier) &&
      length >= jfif_data_length) {
    dinfo->saw_JFIF_marker = TRUE;
    dinfo->JFIF_major_version = head[5];
    dinfo->JFIF_minor_version = head[6];
    dinfo->density_unit = head[7];
    dinfo->X_density = static_cast<UINT16>(head[8] << 8 | head[9]);
    dinfo->Y_density = static_cast<UINT16>(head[10] << 8 | head[11]);
    if (dinfo->JFIF_major_version != 1)
      WARNMS2(dinfo, JWRN_JFIF_MAJOR, dinfo->JFIF_major_version, dinfo->JFIF_minor_version);
  }
  if (code == adobe_code &&
      begins_with(head, length, adobe_identifier, sizeof adobe_identifier - 1) &&
      length >= adobe_data_length) {
    dinfo->saw_Adobe_marker = TRUE;
    dinfo->Adobe_transform = head[11];
  }
}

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
// minutes). A segment of a code that is kept only in part (an APP1 without the
// Exif identifier while XMP is not kept, for instance) is passed over instead of
// held when the settings do not keep it.
extern "C" boolean keep_segment(j_decompress_ptr dinfo) {
  const CodecClient& client = *static_cast<CodecClient*>(dinfo->client_data);
  KeptMarkers& kept = *client.markers;
  const int code = dinfo->unread_marker;
  JOCTET length_bytes[2];
  read_segment_bytes(dinfo, length_bytes, 2);
  const unsigned int length = static_cast<unsigned int>(length_bytes[0]) << 8 | length_bytes[1];
  if (length < 2) ERREXIT(dinfo, JERR_BAD_LENGTH);
  // As libjpeg's own readers do: the trace tells the error hooks a marker was met.
  TRACEMS2(dinfo, 1, JTRC_MISC_MARKER, code, static_cast<int>(length));
  const unsigned int data_length = length - 2;
  JOCTET head[head_size];
  const unsigned int head_length = data_length < head_size ? data_length : head_size;
  read_segment_bytes(dinfo, head, head_length);
  if (code == app0_code || code == adobe_code) note_library_header(dinfo, code, head, head_length);
  const Settings& settings = *client.settings;
  if (!keeps_segment(settings, code, head, head_length)) {
    // The whole segment: its marker, its length word and its data.
    const SegmentKind kind = segment_kind(code, head, head_length);
    const int tally = dropped_kind(code, kind);
    if (tally >= 0) kept.dropped.bytes[tally] += 4 + static_cast<long long>(data_length);
    if (kind == SegmentKind::exif && settings.keep_orientation && !kept.exif_read) {
      // Read whole for its Orientation, in the image pool, where it is freed with the
      // attempt.
      kept.exif_read = true;
      auto* data = static_cast<JOCTET*>((*dinfo->mem->alloc_large)(
          reinterpret_cast<j_common_ptr>(dinfo), JPOOL_IMAGE, data_length));
      std::memcpy(data, head, head_length);
      read_segment_bytes(dinfo, data + head_length, data_length - head_length);
      const int orientation = exif_orientation(data, data_length);
      if (orientation > 1) kept.orientation = orientation;
      return TRUE;
    }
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

// Every comment and application segment comes to keep_segment, kept or not, so that
// what is dropped is tallied where the choice is made.
void save_kept_markers(const Settings&, j_decompress_ptr dinfo, KeptMarkers& markers) {
  markers = KeptMarkers{};
  jpeg_set_marker_processor(dinfo, com_code, keep_segment);
  for (int code = app0_code; code <= app0_code + 15; ++code)
    jpeg_set_marker_processor(dinfo, code, keep_segment);
}

bool keeps_segment(const Settings& settings, int code, const JOCTET* head, unsigned length) {
  if (code != com_code && (code < app0_code || code > app0_code + 15)) return false;
  switch (segment_kind(code, head, length)) {
    case SegmentKind::com: return settings.keep_comments;
    case SegmentKind::exif: return settings.keep_exif;
    case SegmentKind::iptc: return settings.keep_iptc;
    case SegmentKind::icc: return settings.keep_icc;
    case SegmentKind::xmp: return settings.keep_xmp;
    case SegmentKind::mpf: return settings.keep_multi;
    case SegmentKind::library_header: return false;
    case SegmentKind::other: break;
  }
  return settings.keep_others;
}

const char* dropped_kind_name(int kind) {
  static const char* const names[dropped_kind_count] = {
      "com",   "exif",  "iptc",  "icc",   "xmp",   "mpf",   "app0",   "app1",
      "app2",  "app3",  "app4",  "app5",  "app6",  "app7",  "app8",   "app9",
      "app10", "app11", "app12", "app13", "app14", "app15", "trailer"};
  return kind >= 0 && kind < dropped_kind_count ? names[kind] : "";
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

int exif_orientation(const JOCTET* data, unsigned length) {
  // "Exif\0\0", the TIFF header (byte order, 42, the IFD0 offset), then IFD0: a count and
  // 12-byte entries (tag, type, count, value).
  constexpr unsigned tiff = sizeof exif_identifier;
  if (length < tiff + 8 || std::memcmp(data, exif_identifier, tiff) != 0) return 0;
  const JOCTET* t = data + tiff;
  const unsigned size = length - tiff;
  const bool little = t[0] == 'I' && t[1] == 'I';
  if (!little && !(t[0] == 'M' && t[1] == 'M')) return 0;
  auto get16 = [&](unsigned at) { return ::get16(t + at, little); };
  auto get32 = [&](unsigned at) { return ::get32(t + at, little); };
  if (get16(2) != 42) return 0;
  const unsigned long ifd = get32(4);
  if (ifd > size - 2) return 0;
  const unsigned count = static_cast<unsigned>(get16(static_cast<unsigned>(ifd)));
  for (unsigned k = 0; k < count; ++k) {
    const unsigned long entry = ifd + 2 + 12ul * k;
    if (entry + 12 > size) return 0;
    const unsigned at = static_cast<unsigned>(entry);
    constexpr unsigned orientation_tag = 0x0112, short_type = 3;
    if (get16(at) != orientation_tag) continue;
    if (get16(at + 2) != short_type || get32(at + 4) != 1) return 0;
    const unsigned value = get16(at + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
  }
  return 0;
}

void copy_kept_markers(const Settings& settings, j_decompress_ptr dinfo, j_compress_ptr cinfo) {
  if (!dinfo || !cinfo) return;
  const auto* client = static_cast<const CodecClient*>(dinfo->client_data);
  if (client && client->markers->orientation > 1) {
    // Big endian: the TIFF header, IFD0 with its one entry (Orientation, SHORT, 1, the
    // value in the first two bytes of the value field) and no next IFD.
    const JOCTET value = static_cast<JOCTET>(client->markers->orientation);
    const JOCTET exif[] = {'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42,    0, 0, 0, 8, 0, 1,
                           0x01, 0x12, 0,   3,   0, 0, 0,   1,   0, value, 0, 0, 0, 0, 0, 0};
    jpeg_write_marker(cinfo, exif_code, exif, sizeof exif);
  }
  for (jpeg_saved_marker_ptr m = dinfo->marker_list; m; m = m->next)
    if (keeps_segment(settings, m->marker, m->data, m->data_length))
      jpeg_write_marker(cinfo, m->marker, m->data, m->data_length);
}
