// Phone-photo fixtures and the MPF reader; see phone_photos.h. The layouts follow the public
// descriptions: CIPA DC-007 for MPF, Google's container XMP for motion photos and Ultra HDR,
// Apple's gain-map exports, Samsung's SEFH/SEFT trailer.
#include "phone_photos.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Writes the low 16 bits of v and drops the rest: 42 becomes 2A 00 when little, else 00 2A.
void put16(Bytes& b, unsigned v, bool little) {
  if (little) {
    b.push_back(v & 255);
    b.push_back((v >> 8) & 255);
  } else {
    b.push_back((v >> 8) & 255);
    b.push_back(v & 255);
  }
}
// Both the halves and the bytes within them change places with the byte order: 8 becomes 08 00 00
// 00 when little, else 00 00 00 08.
void put32(Bytes& b, unsigned long v, bool little) {
  if (little) {
    put16(b, v & 0xFFFF, true);
    put16(b, (v >> 16) & 0xFFFF, true);
  } else {
    put16(b, (v >> 16) & 0xFFFF, false);
    put16(b, v & 0xFFFF, false);
  }
}
// The bounds check is what lets read_mpf follow counts and offsets taken from the file without
// testing them first: a read past the end throws, and read_mpf catches it.
unsigned get16(const Bytes& b, size_t at, bool little) {
  if (at + 2 > b.size()) throw std::out_of_range("read_mpf: past the segment");
  return little ? b[at] | b[at + 1] << 8 : b[at] << 8 | b[at + 1];
}
unsigned long get32(const Bytes& b, size_t at, bool little) {
  const unsigned long first = get16(b, at, little), second = get16(b, at + 2, little);
  return little ? first | second << 16 : first << 16 | second;
}
void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Where a file's header segments stand: (code, position of the data, data length), SOI to SOS.
struct Place {
  int code;
  size_t data_at, length;
};
// Walks from just after SOI, one segment at a time, and ends at SOS, at EOI, at a byte that is not
// 0xFF or when fewer than four bytes are left. It expects segments that carry a length word.
std::vector<Place> header_places(const Bytes& jpeg) {
  std::vector<Place> places;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const int code = jpeg[at + 1];
    if (code == 0xDA || code == 0xD9) break;
    // The length counts its own two bytes but not the marker. A segment at 2 with length 16 has
    // its 14 data bytes at 6, and the next marker stands at 2 + 2 + 16 = 20.
    const size_t length = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    places.push_back({code, at + 4, length - 2});
    at += 2 + length;
  }
  return places;
}

// APP2 also carries ICC chunks, so the code alone does not decide; the length test keeps the
// comparison inside the segment's data.
bool is_mpf(const Bytes& jpeg, const Place& p) {
  return p.code == 0xE2 && p.length >= 4 && std::memcmp(&jpeg[p.data_at], "MPF\0", 4) == 0;
}

ImageSpec primary_spec(unsigned seed) {
  ImageSpec s;
  s.width = 240;
  s.height = 160;
  s.seed = seed;
  return s;
}

// A grey gain map with its XMP; with or without a JFIF header of its own.
Bytes gain_map(const std::string& xmp_attributes, unsigned seed, bool jfif = true) {
  ImageSpec s;
  s.width = 120;
  s.height = 80;
  s.components = 1;
  s.seed = seed;
  s.jfif = jfif;
  return insert_segments(make_jpeg(s), {{0xE1, xmp_packet(xmp_attributes)}});
}

// Lists the items in the order their bytes stand in the file. The first is the primary image,
// whose length argument is ignored, so callers pass 0; each later item must give its exact size,
// since that is how a reader finds it.
std::string container(const std::vector<std::pair<std::string, size_t>>& items) {
  std::string body = "<Container:Directory><rdf:Seq>";
  bool first = true;
  for (const auto& [semantic, length] : items) {
    const std::string mime = semantic == "MotionPhoto" ? "video/mp4" : "image/jpeg";
    body += "<rdf:li rdf:parseType='Resource'><Container:Item Item:Mime='" + mime +
            "' Item:Semantic='" + semantic + "'";
    if (!first) body += " Item:Length='" + std::to_string(length) + "'";
    body += "/></rdf:li>";
    first = false;
  }
  return body + "</rdf:Seq></Container:Directory>";
}

const std::string container_ns =
    " xmlns:Container='http://ns.google.com/photos/1.0/container/'"
    " xmlns:Item='http://ns.google.com/photos/1.0/container/item/'";

// Two boxes with random media data, exactly size bytes in all; size must be at least 32, the two
// headers together.
Bytes mp4_stand_in(size_t size) {
  Bytes b;
  // The ftyp box counts itself: 4 (size) + 8 + 4 + 8 = 24 bytes.
  put32(b, 24, false);
  append(b, text("ftypmp42"));
  put32(b, 0, false);
  append(b, text("isommp42"));
  // Here b holds 24 bytes, so the mdat box gets all that remains, its own 8-byte header included:
  // for a size of 20000 it says 19976, and 19968 random bytes follow.
  put32(b, static_cast<unsigned long>(size - b.size()), false);
  append(b, text("mdat"));
  append(b, random_bytes(size - b.size(), 99));
  return b;
}

// The primary with its segments, an MPF segment among them when `secondaries` is not empty,
// followed by the secondaries: the MPF entries are filled in once the positions are known.
PhonePhoto assemble(const std::string& name, unsigned seed, std::vector<Segment> segments,
                    const std::vector<Bytes>& secondaries, size_t mpf_index, Bytes extra_trailer,
                    bool little_endian) {
  // The result is kept both whole (bytes) and in parts (segments, trailer, secondaries); the parts
  // must match what went into bytes, so each change below is made to both.
  PhonePhoto photo;
  photo.name = name;
  photo.secondaries = secondaries;
  const Bytes image = make_jpeg(primary_spec(seed));
  // One entry for the primary and one per secondary, all zero for now. The payload's length
  // depends only on their number, so the real values can later overwrite it without moving a byte.
  std::vector<MpEntry> entries(1 + secondaries.size());
  if (!secondaries.empty())
    segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(mpf_index),
                    {0xE2, mpf_payload(entries, little_endian)});
  Bytes primary = insert_segments(image, segments);
  photo.segments = segments;
  for (const Bytes& s : secondaries) append(photo.trailer, s);
  append(photo.trailer, extra_trailer);
  if (!secondaries.empty()) {
    // MPF offsets count from the TIFF header, which follows the 4-byte "MPF" signature, and not
    // from the start of the file. Its place is known only after insert_segments has run.
    size_t tiff_at = 0;
    for (const Place& p : header_places(primary))
      if (is_mpf(primary, p)) tiff_at = p.data_at + 4;
    // The primary's size takes in all its segments, the MPF one too; its offset is 0 by
    // definition.
    entries[0] = {0x030000, primary.size(), 0};
    size_t at = primary.size();
    for (size_t k = 0; k < secondaries.size(); ++k) {
      // With a primary of 10000 bytes and the TIFF header at 700, the first secondary gets offset
      // 9300 and the next one 9300 plus the first one's size.
      entries[k + 1] = {0, secondaries[k].size(), at - tiff_at};
      at += secondaries[k].size();
    }
    const Bytes payload = mpf_payload(entries, little_endian);
    std::copy(payload.begin(), payload.end(),
              primary.begin() + static_cast<std::ptrdiff_t>(tiff_at - 4));
    // The segment list still holds the zeroed payload from above. As mpf_index was the insertion
    // point, it is also the index of the MPF segment.
    photo.segments[mpf_index].data = payload;
  }
  photo.bytes = primary;
  append(photo.bytes, photo.trailer);
  // Set for every photo built here, even with an empty trailer; callers whose trailer is empty or
  // mere padding set it back to false.
  photo.data_trailer = true;
  return photo;
}

}  // namespace

// Number counts from 1. The header takes 12 + 2 = 14 bytes, so profile_bytes may be at most 65533
// - 14 = 65519 for the chunk to fit in one segment.
Bytes icc_chunk(int number, int count, size_t profile_bytes, unsigned seed) {
  Bytes b = text(std::string("ICC_PROFILE\0", 12));
  b.push_back(static_cast<unsigned char>(number));
  b.push_back(static_cast<unsigned char>(count));
  Bytes data = random_bytes(profile_bytes, seed);
  // An ICC profile has the signature "acsp" at bytes 36 to 39 of its header, which lies in the
  // first chunk only; a shorter piece is left random.
  if (number == 1 && data.size() >= 40) std::memcpy(&data[36], "acsp", 4);
  append(b, data);
  return b;
}

// The attributes are joined straight onto rdf:about='', so they must begin with a space. The
// explicit length 29 keeps the NUL that ends the identifier, which a plain string literal would
// lose.
Bytes xmp_packet(const std::string& attributes, const std::string& body) {
  const std::string packet =
      std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
      "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about=''" +
      attributes + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  return text(packet);
}

// Splits one long packet over several payloads. Each repeats the identifier (35 bytes with its
// NUL), the guid, the full size and its own offset, big endian: 75 bytes with a 32-character guid,
// so chunk may be at most 65458. It must also be above 0, or the loop never ends.
std::vector<Bytes> extended_xmp(const std::string& guid, size_t total, size_t chunk) {
  std::vector<Bytes> payloads;
  Bytes packet = text("<x:xmpmeta xmlns:x='adobe:ns:meta/'>");
  // The 12 bytes kept free are the closing tag, so the packet is exactly total bytes long,
  // provided total is at least 48, the two tags together.
  while (packet.size() + 12 < total)
    packet.push_back(static_cast<unsigned char>('a' + packet.size() % 26));
  append(packet, text("</x:xmpmeta>"));
  for (size_t at = 0; at < packet.size(); at += chunk) {
    Bytes b = text(std::string("http://ns.adobe.com/xmp/extension/\0", 35) + guid);
    put32(b, static_cast<unsigned long>(packet.size()), false);
    put32(b, static_cast<unsigned long>(at), false);
    // The last piece takes what is left: 90000 bytes in chunks of 65000 give pieces of 65000 and
    // 25000.
    const size_t n = std::min(chunk, packet.size() - at);
    b.insert(b.end(), packet.begin() + static_cast<std::ptrdiff_t>(at),
             packet.begin() + static_cast<std::ptrdiff_t>(at + n));
    payloads.push_back(b);
  }
  return payloads;
}

// The length is 54 + 16 per entry, whatever the values: 86 bytes for two images. Both assemble and
// with_mpf_entries rely on this to overwrite a payload in place.
Bytes mpf_payload(const std::vector<MpEntry>& entries, bool little) {
  Bytes b = text(std::string("MPF\0", 4));
  append(b, little ? text("II") : text("MM"));
  put16(b, 42, little);
  put32(b, 8, little);  // the MP Index IFD right after the TIFF header
  // The table's offset is worked out from this count: 8 + 2 + 36 + 4 = 50 from the TIFF header.
  // Another tag below must be counted here, or the offset points into the directory.
  const unsigned tags = 3;
  const unsigned long table = 8 + 2 + 12 * tags + 4;  // after the IFD and its next-IFD word
  put16(b, tags, little);
  put16(b, 0xB000, little);  // MPFVersion, UNDEFINED, "0100"
  put16(b, 7, little);
  put32(b, 4, little);
  append(b, text("0100"));
  put16(b, 0xB001, little);  // NumberOfImages, LONG
  put16(b, 4, little);
  put32(b, 1, little);
  put32(b, static_cast<unsigned long>(entries.size()), little);
  put16(b, 0xB002, little);  // MPEntry, UNDEFINED, 16 bytes each
  put16(b, 7, little);
  put32(b, static_cast<unsigned long>(16 * entries.size()), little);
  put32(b, table, little);
  put32(b, 0, little);  // no MP Attribute IFD
  for (const MpEntry& e : entries) {
    put32(b, e.attribute, little);
    put32(b, e.size, little);
    put32(b, e.offset, little);
    // Two 16-bit zeros fill the entry up to 16 bytes: 4 + 4 + 4 + 2 + 2.
    put16(b, 0, little);
    put16(b, 0, little);
  }
  return b;
}

// Counts all MPF segments but reads the first. Without one, or with a wrong TIFF magic, it returns
// with readable false; offsets are handed back as stored, to be added to tiff_at.
MpfInfo read_mpf(const Bytes& jpeg) {
  MpfInfo info;
  const Place* found = nullptr;
  const std::vector<Place> places = header_places(jpeg);
  for (const Place& p : places)
    if (is_mpf(jpeg, p) && info.segments++ == 0) found = &p;
  if (!found) return info;
  const Bytes data(jpeg.begin() + static_cast<std::ptrdiff_t>(found->data_at),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(found->data_at + found->length));
  info.tiff_at = found->data_at + 4;
  try {
    const bool little = data.at(4) == 'I';
    if (get16(data, 6, little) != 42) return info;
    // Offsets in the segment count from the TIFF header, which stands 4 bytes into data; hence the
    // 4 added here and for the table.
    const size_t ifd = 4 + get32(data, 8, little);
    const unsigned tags = get16(data, ifd, little);
    for (unsigned k = 0; k < tags; ++k) {
      const size_t tag_at = ifd + 2 + 12 * k;
      if (get16(data, tag_at, little) != 0xB002) continue;
      // The tag's count field is in bytes, and an entry takes 16, so 32 means two images.
      const unsigned long count = get32(data, tag_at + 4, little) / 16;
      const size_t table = 4 + get32(data, tag_at + 8, little);
      for (unsigned long e = 0; e < count; ++e)
        info.entries.push_back({get32(data, table + 16 * e, little),
                                get32(data, table + 16 * e + 4, little),
                                get32(data, table + 16 * e + 8, little)});
      info.readable = true;
    }
  } catch (const std::out_of_range&) {
    // Entries read before the bad access stay in the list, so readable must be checked before they
    // are used.
    info.readable = false;
  }
  return info;
}

// Without secondaries there is no MPF segment: the video is found only by the length in the
// container XMP, which must equal the trailer's size.
PhonePhoto motion_photo() {
  const Bytes video = mp4_stand_in(150000);  // more than two reads of 64 KiB
  const std::string attributes = " xmlns:GCamera='http://ns.google.com/photos/1.0/camera/'" +
                                 container_ns +
                                 " GCamera:MotionPhoto='1' GCamera:MotionPhotoVersion='1'"
                                 " GCamera:MotionPhotoPresentationTimestampUs='233000'";
  PhonePhoto photo = assemble(
      "motion", 31,
      {{0xE1, exif_payload(600, 31)},
       {0xE1, xmp_packet(attributes, container({{"Primary", 0}, {"MotionPhoto", video.size()}}))}},
      {}, 0, video, false);
  return photo;
}

// The gain map is named twice, by the container's length and by an MPF entry. It is built first
// because its size goes into the primary's XMP.
PhonePhoto ultra_hdr_photo() {
  const Bytes map = gain_map(
      " xmlns:hdrgm='http://ns.adobe.com/hdr-gain-map/1.0/' hdrgm:Version='1.0'"
      " hdrgm:GainMapMin='0' hdrgm:GainMapMax='2.3' hdrgm:Gamma='1' hdrgm:OffsetSDR='0.015625'"
      " hdrgm:OffsetHDR='0.015625' hdrgm:HDRCapacityMin='0' hdrgm:HDRCapacityMax='2.3'",
      32);
  const std::string attributes = " xmlns:hdrgm='http://ns.adobe.com/hdr-gain-map/1.0/'" +
                                 container_ns + " hdrgm:Version='1.0'";
  return assemble(
      "ultra_hdr", 32,
      {{0xE1, exif_payload(500, 32)},
       {0xE1, xmp_packet(attributes, container({{"Primary", 0}, {"GainMap", map.size()}}))}},
      {map}, 2, {}, false);
}

PhonePhoto iphone_hdr_photo() {
  const Bytes map = gain_map(
      " xmlns:HDRGainMap='http://ns.apple.com/HDRGainMap/1.0/' "
      "HDRGainMap:HDRGainMapVersion='65536'",
      33, false);
  // A Display P3-like profile in two chunks, the first full; little-endian MPF, as Apple writes.
  return assemble("iphone_hdr", 33,
                  {{0xE1, exif_payload(700, 33)},
                   {0xE2, icc_chunk(1, 2, 65519, 33)},
                   {0xE2, icc_chunk(2, 2, 3000, 34)}},
                  {map}, 3, {}, true);
}

// Meant to be read from the end: SEFT, the directory's length, then the blocks by their distance
// back from SEFH. No stored value depends on the size of the image before it.
PhonePhoto samsung_photo() {
  // Data blocks (a marker word, a type, a name and the data), then the directory: SEFH, version,
  // count, one entry per block (type, distance back from SEFH, length), its length and SEFT.
  Bytes trailer;
  std::vector<std::pair<size_t, size_t>> blocks;
  for (const auto& [name, data] : std::vector<std::pair<std::string, Bytes>>{
           {"Image_UTC_Data", text("1700000000000")}, {"MotionPhoto_Data", mp4_stand_in(20000)}}) {
    const size_t start = trailer.size();
    put16(trailer, 0, true);
    put16(trailer, 0x0a01, true);
    put32(trailer, static_cast<unsigned long>(name.size()), true);
    append(trailer, text(name));
    append(trailer, data);
    blocks.push_back({start, trailer.size() - start});
  }
  const size_t directory = trailer.size();
  append(trailer, text("SEFH"));
  put32(trailer, 107, true);
  put32(trailer, static_cast<unsigned long>(blocks.size()), true);
  for (const auto& [start, length] : blocks) {
    put16(trailer, 0, true);
    put16(trailer, 0x0a01, true);
    // The first block is 8 + 14 + 13 = 35 bytes and the second 8 + 16 + 20000 = 20024, so SEFH
    // stands at 20059 and the distances are 20059 and 20024.
    put32(trailer, static_cast<unsigned long>(directory - start), true);
    put32(trailer, static_cast<unsigned long>(length), true);
  }
  // Taken before the length itself is appended, so it covers SEFH to the last entry: 12 + 2 * 12 =
  // 36 bytes.
  put32(trailer, static_cast<unsigned long>(trailer.size() - directory), true);
  append(trailer, text("SEFT"));
  return assemble("samsung", 34, {{0xE1, exif_payload(800, 34)}}, {}, 0, trailer, false);
}

PhonePhoto depth_and_video_photo(bool packet_end) {
  ImageSpec s;
  s.width = 160;
  s.height = 120;
  s.components = 1;
  s.seed = 38;
  const Bytes depth = insert_segments(
      make_jpeg(s), {{0xE1, xmp_packet(" xmlns:GDepth='http://ns.google.com/photos/1.0/depthmap/'"
                                       " GDepth:Format='RangeInverse' GDepth:Near='0.5'")},
                     {0xFE, text("depth map")}});
  const Bytes video = mp4_stand_in(30000);
  const std::string attributes = " xmlns:GCamera='http://ns.google.com/photos/1.0/camera/'" +
                                 container_ns + " GCamera:MotionPhoto='1'";
  Bytes xmp = xmp_packet(
      attributes,
      container({{"Primary", 0}, {"Depth", depth.size()}, {"MotionPhoto", video.size()}}));
  const std::string end = "<?xpacket end='w'?>";
  // This text must stay the same as the end of xmp_packet, since only its length is used to cut
  // the processing instruction off.
  if (!packet_end) xmp.resize(xmp.size() - end.size());
  PhonePhoto photo = assemble("depth_and_video", 38, {{0xE1, exif_payload(300, 38)}, {0xE1, xmp}},
                              {}, 0, append_bytes(depth, video), false);
  // Set after assemble, which would have added an MPF segment for a depth image passed as a
  // secondary.
  photo.secondaries = {depth};  // named by the container only
  return photo;
}

PhonePhoto zero_padded_photo() {
  PhonePhoto photo =
      assemble("zero_padding", 35, {{0xE1, exif_payload(400, 35)}}, {}, 0, Bytes(70000, 0), false);
  photo.data_trailer = false;
  return photo;
}

PhonePhoto extended_xmp_photo() {
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  std::vector<Segment> segments = {
      {0xE1, xmp_packet(" xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" +
                        guid + "'")}};
  // The guid in each piece must equal the one in the main packet's HasExtendedXMP, which ties the
  // two together.
  for (const Bytes& b : extended_xmp(guid, 90000, 65000)) segments.push_back({0xE1, b});
  segments.push_back({0xE2, icc_chunk(1, 1, 3000, 36)});
  segments.push_back({0xFE, text("edited")});
  PhonePhoto photo = assemble("extended_xmp", 36, segments, {}, 0, {}, false);
  photo.data_trailer = false;
  return photo;
}

// The shifts change only the recorded positions, not the data: start_shift the header's position
// in the end record, entry_shift that of the IPTC data. With both 0 the positions are true.
PhonePhoto afcp_photo(long start_shift, long entry_shift) {
  // IPTC keywords in the record layout (0x1C, record 2, dataset 25, a 2-byte length).
  Bytes iptc;
  for (const std::string& word : {std::string("harbour"), std::string("dusk")}) {
    append(iptc, {0x1C, 0x02, 0x19});
    put16(iptc, static_cast<unsigned>(word.size()), false);
    append(iptc, text(word));
  }
  const Bytes primary =
      insert_segments(make_jpeg(primary_spec(37)), {{0xE1, exif_payload(400, 37)}});
  // The header (signature, version, entry count, 4 bytes), one entry (tag, size, position),
  // the data, then the end record (signature, the header's position, 4 bytes); all positions
  // count from the start of the file, big endian after "AXS!".
  const size_t start = primary.size(), data_at = start + 12 + 12;
  Bytes trailer = text("AXS!");
  put16(trailer, 1, false);
  put16(trailer, 1, false);
  put32(trailer, 0, false);
  append(trailer, text("IPTC"));
  put32(trailer, static_cast<unsigned long>(iptc.size()), false);
  put32(trailer, static_cast<unsigned long>(static_cast<long>(data_at) + entry_shift), false);
  append(trailer, iptc);
  append(trailer, text("AXS!"));
  put32(trailer, static_cast<unsigned long>(static_cast<long>(start) + start_shift), false);
  put32(trailer, 0, false);
  PhonePhoto photo;
  photo.name = "afcp";
  // Must repeat the size and seed used for the primary above, as the segment list describes what
  // stands in bytes.
  photo.segments = {{0xE1, exif_payload(400, 37)}};
  photo.trailer = trailer;
  photo.bytes = append_bytes(primary, trailer);
  photo.data_trailer = true;
  return photo;
}

// Works on its own copy of the photo. The change may alter values but not the number of entries: a
// third entry would need 102 bytes where 86 stand, and that throws.
PhonePhoto with_mpf_entries(PhonePhoto photo,
                            const std::function<void(std::vector<MpEntry>&)>& change) {
  for (const Place& p : header_places(photo.bytes)) {
    if (!is_mpf(photo.bytes, p)) continue;
    MpfInfo info = read_mpf(photo.bytes);
    change(info.entries);
    // The byte order is taken from the file, so a little-endian photo stays one after the rewrite.
    const bool little = photo.bytes[p.data_at + 4] == 'I';
    const Bytes payload = mpf_payload(info.entries, little);
    if (payload.size() != p.length) throw std::invalid_argument("with_mpf_entries: size changed");
    std::copy(payload.begin(), payload.end(),
              photo.bytes.begin() + static_cast<std::ptrdiff_t>(p.data_at));
    for (Segment& s : photo.segments)
      if (s.code == 0xE2 && s.data.size() >= 4 && std::memcmp(s.data.data(), "MPF\0", 4) == 0)
        s.data = payload;
    return photo;
  }
  throw std::invalid_argument("with_mpf_entries: no MPF segment");
}
