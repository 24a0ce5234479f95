// Photos as today's phones and cameras write them, built at test time from a synthetic photo:
// Google motion photos and Ultra HDR files (container XMP, MPF, a gain map or an MP4 stand-in
// after EOI), an iPhone-style HDR export (a two-chunk ICC profile, MPF, a gain map), a
// Samsung-style trailer, padding after EOI and extended XMP; and the tests' own reader of an
// MPF segment, written from the CIPA DC-007 layout.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "support.h"

// APP2 ICC_PROFILE chunk `number` of `count` (1-based) with `profile_bytes` of profile data.
Bytes icc_chunk(int number, int count, size_t profile_bytes, unsigned seed);
// An APP1 XMP packet (xap identifier) whose rdf:Description carries `attributes` (namespace
// declarations included) and `body` (child elements).
Bytes xmp_packet(const std::string& attributes, const std::string& body = "");
// Extended-XMP APP1 payloads (identifier, GUID, full length, offset, chunk) for `total` bytes
// of extension packet in chunks of at most `chunk` bytes.
std::vector<Bytes> extended_xmp(const std::string& guid, size_t total, size_t chunk);

// One image of an MP Entry table: its attribute, its size, its offset from the MPF segment's
// TIFF header (0 for the first image).
struct MpEntry {
  unsigned long attribute = 0, size = 0, offset = 0;
};
// An APP2 MPF payload: MPFVersion, NumberOfImages and the MP Entry table.
Bytes mpf_payload(const std::vector<MpEntry>& entries, bool little_endian);
// What the reader finds in a file's first APP2 MPF segment ahead of its first scan.
struct MpfInfo {
  int segments = 0;       // APP2 MPF segments ahead of the first scan
  size_t tiff_at = 0;     // the TIFF header's position in the file
  bool readable = false;  // an MP Index IFD with an MP Entry table was found
  std::vector<MpEntry> entries;
};
MpfInfo read_mpf(const Bytes& jpeg);

// A phone photo and what a test knows of its parts.
struct PhonePhoto {
  std::string name;
  Bytes bytes;                     // the whole file
  std::vector<Segment> segments;   // the metadata segments inserted into the primary, in order
  Bytes trailer;                   // everything after the primary's EOI
  std::vector<Bytes> secondaries;  // the images the MPF entries after the first name, in order
  bool data_trailer = false;       // the trailer is more than padding
};
PhonePhoto motion_photo();      // Exif, container XMP, an MP4 stand-in after EOI
PhonePhoto ultra_hdr_photo();   // Exif, hdrgm container XMP, MPF of two, a gain map after EOI
PhonePhoto iphone_hdr_photo();  // Exif, ICC in two chunks, MPF of two, a gain map (no JFIF)
PhonePhoto samsung_photo();     // Exif, a trailer of data blocks ending in SEFH .. SEFT
// Exif and a container XMP (without `<?xpacket end` unless `packet_end`) naming a depth map
// (a grey JPEG with XMP and a comment of its own) and an MP4 stand-in after it; no MPF. Its
// `secondaries` hold the depth map.
PhonePhoto depth_and_video_photo(bool packet_end);
PhonePhoto zero_padded_photo();   // Exif, 70,000 zero bytes after EOI
PhonePhoto extended_xmp_photo();  // XMP with extended XMP in two segments, ICC, a comment
// Exif, then after EOI an AFCP trailer holding IPTC keywords ("harbour", "dusk"), whose
// positions count from the start of the file; the shifts move its header's position (in the
// end record) and its entry's position from where they truly are.
PhonePhoto afcp_photo(long start_shift = 0, long entry_shift = 0);
// The photo with its MPF segment's entries changed in place (the segment keeps its size): for
// files whose MPF does not fit their trailer.
PhonePhoto with_mpf_entries(PhonePhoto photo,
                            const std::function<void(std::vector<MpEntry>&)>& change);
