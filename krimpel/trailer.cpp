// What follows the image's EOI in the input: nothing, padding, or data that belongs to
// the file (a motion photo's video, a gain map, a camera's own trailer). It is read in the
// steps of the source's buffer and never held whole; with --keep=multi or -f it is
// appended to the result byte for byte, and the MPF segment and AFCP trailer that point
// into it are rewritten for the new file, in the result's own bytes, once the result is
// complete. With --keep=multi the pictures that the MPF index and the container directory
// of the primary's XMP name in it are optimized (embedded.cpp), and both indexes are
// rewritten for their new sizes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <jerror.h>

#include "krimpel.h"
#include "segments.h"

namespace {

constexpr int mpf_code = app0_code + 2;
constexpr unsigned char mpf_identifier[4] = {'M', 'P', 'F', 0};
constexpr int xmp_code = app0_code + 1;
constexpr unsigned char xmp_identifier[] = "http://ns.adobe.com/xap/1.0/";
// The MPF segment's TIFF header follows its identifier; every offset inside the
// segment counts from that header's first byte.
constexpr unsigned tiff_at = sizeof mpf_identifier;
constexpr unsigned mp_entry_tag = 0xB002;
constexpr unsigned undefined_type = 7;
constexpr unsigned mp_entry_size = 16;
constexpr unsigned max_segment_data = 65533;

// What the bytes after EOI were. Padding is a trailer of only 0x00 bytes or only 0xFF
// bytes, whatever its length: some cameras and editors leave such runs, and nothing
// refers to them.
struct TrailerScan {
  long long length;
  bool all_zero;
  bool all_ff;
};

void take_piece(const TrailerContext& context, TrailerScan* scan, const JOCTET* bytes,
                size_t count) {
  if (count == 0) return;
  for (size_t k = 0; k < count && (scan->all_zero || scan->all_ff); ++k) {
    if (bytes[k] != 0x00) scan->all_zero = false;
    if (bytes[k] != 0xFF) scan->all_ff = false;
  }
  scan->length += static_cast<long long>(count);
  if (context.carry && std::fwrite(bytes, 1, count, context.output) != count)
    ERREXIT(context.cinfo, JERR_FILE_WRITE);
}

// What the source holds beyond the EOI the decoder stopped at (handed to the decoder or
// not yet), then the rest of the file.
TrailerScan stream_trailer(const TrailerContext& context) {
  TrailerScan scan{0, true, true};
  jpeg_source_mgr* src = context.dinfo->src;
  take_piece(context, &scan, src->next_input_byte, src->bytes_in_buffer);
  take_piece(context, &scan, context.unhanded, context.unhanded_count);
  // Taken, before the buffer they lie in is filled again.
  src->next_input_byte += src->bytes_in_buffer;
  src->bytes_in_buffer = 0;
  for (;;) {
    const size_t count = std::fread(context.buffer, 1, context.buffer_size, context.input);
    if (std::ferror(context.input)) ERREXIT(context.dinfo, JERR_FILE_READ);
    if (count == 0) return scan;
    take_piece(context, &scan, context.buffer, count);
  }
}

bool read_at(int fd, unsigned char* to, size_t count, long long at) {
  while (count > 0) {
    const ssize_t n = pread(fd, to, count, static_cast<off_t>(at));
    if (n <= 0) return false;
    to += n;
    at += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Whether the file holds `expected` at `at`, read back a piece at a time so that no
// second segment-sized buffer is needed; *failed on a read error.
bool holds_at(int fd, const unsigned char* expected, size_t count, long long at, bool* failed) {
  unsigned char piece[4096];
  while (count > 0) {
    const size_t step = count < sizeof piece ? count : sizeof piece;
    if (!read_at(fd, piece, step, at)) {
      *failed = true;
      return false;
    }
    if (std::memcmp(piece, expected, step) != 0) return false;
    expected += step;
    at += static_cast<long long>(step);
    count -= step;
  }
  return true;
}

// The two bytes in front of the trailer are the EOI marker: what was counted as the
// trailer begins where the decoder stopped. (A source that held back more than it
// handed the decoder would break this, and the file is then not replaced.)
bool follows_eoi(int fd, long long trailer_at) {
  unsigned char eoi[2];
  return trailer_at >= 2 && read_at(fd, eoi, 2, trailer_at - 2) && eoi[0] == 0xFF &&
         eoi[1] == eoi_code;
}

bool find_mpf(int fd, SegmentPlace* place) {
  return find_segment(fd, mpf_code, mpf_identifier, sizeof mpf_identifier, place);
}

bool find_xmp(int fd, SegmentPlace* place) {
  return find_segment(fd, xmp_code, xmp_identifier, sizeof xmp_identifier, place);
}

void put32(unsigned char* p, unsigned long value, bool little) {
  for (int k = 0; k < 4; ++k) p[little ? k : 3 - k] = static_cast<unsigned char>(value >> 8 * k);
}

// The MP Entry table of an MPF segment's first IFD (the MP Index IFD).
struct MpEntries {
  bool little;
  unsigned long table;  // within the segment's data
  unsigned long count;
};

bool parse_mpf(const unsigned char* data, unsigned length, MpEntries* entries) {
  if (length < tiff_at + 8) return false;
  const unsigned char* tiff = data + tiff_at;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return false;
  if (get16(tiff + 2, little) != 42) return false;
  const unsigned long long ifd = tiff_at + static_cast<unsigned long long>(get32(tiff + 4, little));
  if (ifd + 2 > length) return false;
  const unsigned tags = get16(data + ifd, little);
  for (unsigned k = 0; k < tags; ++k) {
    const unsigned long long entry = ifd + 2 + 12ull * k;
    if (entry + 12 > length) return false;
    if (get16(data + entry, little) != mp_entry_tag) continue;
    const unsigned long bytes = get32(data + entry + 4, little);
    const unsigned long long table =
        tiff_at + static_cast<unsigned long long>(get32(data + entry + 8, little));
    if (get16(data + entry + 2, little) != undefined_type || bytes < mp_entry_size ||
        bytes % mp_entry_size != 0 || table + bytes > length)
      return false;
    *entries = MpEntries{little, static_cast<unsigned long>(table), bytes / mp_entry_size};
    return true;
  }
  return false;
}

// The pictures after the primary that the file's indexes name, in file order, and what
// became of them: each one's range in the input, its size in the result, and the
// container item that gives its length (-1: none).
constexpr int embedded_limit = 64;
struct EmbeddedPicture {
  long long at, size, new_size;
  int item;
};
struct EmbeddedPlan {
  int count;
  EmbeddedPicture pictures[embedded_limit];
};

// Where a byte of the trailer at `at` in the input stands in the result: behind the new
// primary, less what the pictures before it shrank. A picture's own start maps to its
// new start.
long long position_in_result(const EmbeddedPlan* plan, long long primary_size, long long trailer_at,
                             long long at) {
  long long shrunk = 0;
  for (int k = 0; plan && k < plan->count; ++k) {
    const EmbeddedPicture& p = plan->pictures[k];
    if (p.at + p.size <= at) shrunk += p.size - p.new_size;
  }
  return primary_size + (at - trailer_at) - shrunk;
}

// Where the trailer was and where it goes: a primary image of `primary_size` bytes and
// behind it the trailer found at `trailer_at` in a file of `file_size`, with the planned
// pictures (or none) at their new sizes.
struct TrailerMove {
  const EmbeddedPlan* plan;
  long long primary_size, trailer_at, file_size;
};

// The values of a 4-byte offset or size.
constexpr long long max_offset_value = 0xFFFFFFFFll;

// Rewrites the MP entries in the MPF segment's data, whose TIFF header moves from
// `old_tiff` to `new_tiff`; the reason where an entry cannot follow its image.
const char* move_mp_entries(unsigned char* data, unsigned data_length, long long old_tiff,
                            long long new_tiff, const TrailerMove& move) {
  MpEntries entries;
  if (!parse_mpf(data, data_length, &entries)) return "MPF segment unreadable";
  if (move.primary_size > max_offset_value) return "MPF image outside the file";
  for (unsigned long k = 0; k < entries.count; ++k) {
    unsigned char* entry = data + entries.table + mp_entry_size * k;
    const long long size = static_cast<long long>(get32(entry + 4, entries.little));
    const long long offset = static_cast<long long>(get32(entry + 8, entries.little));
    if (k == 0) {
      if (offset != 0) return "MPF first image is not this one";
      put32(entry + 4, static_cast<unsigned long>(move.primary_size), entries.little);
      continue;
    }
    const long long image_at = old_tiff + offset;
    if (image_at + size > move.file_size) return "MPF image outside the file";
    if (image_at < move.trailer_at) return "MPF image not after the end of the image";
    const long long moved =
        position_in_result(move.plan, move.primary_size, move.trailer_at, image_at) - new_tiff;
    if (moved < 0 || moved > max_offset_value) return "MPF image outside the file";
    put32(entry + 8, static_cast<unsigned long>(moved), entries.little);
    const EmbeddedPlan* const plan = move.plan;
    for (int p = 0; plan && p < plan->count; ++p)
      if (plan->pictures[p].at == image_at && plan->pictures[p].size == size)
        put32(entry + 4, static_cast<unsigned long>(plan->pictures[p].new_size), entries.little);
  }
  return nullptr;
}

// Every image an MP entry names lies where position_in_result puts it (with the trailer
// appended unchanged, at the same distance from the end of the primary image as before);
// its offset, which counts from the MPF segment's TIFF header, changes by as much as it
// and that header moved, and an optimized picture's size is its new one. The primary's
// own entry (offset 0) gets its new size. The segment is checked whole before a byte of
// the result is changed.
const char* rewrite_mpf(const TrailerContext& context, long long primary_size, long long trailer_at,
                        long long file_size, const EmbeddedPlan* plan) {
  const TrailerMove move{plan, primary_size, trailer_at, file_size};
  SegmentPlace in, out;
  if (!find_mpf(fileno(context.input), &in)) ERREXIT(context.dinfo, JERR_FILE_READ);
  if (!find_mpf(fileno(context.output), &out)) ERREXIT(context.cinfo, JERR_FILE_WRITE);
  // No MPF segment in the result (forced without --keep=multi): nothing points anywhere.
  if (out.count == 0) return nullptr;
  if (in.count > 1 || out.count > 1) return "more than one MPF segment";
  // The segment is read into the source's buffer, which the trailer has been read
  // through: two segments on the stack would take 128 KiB of it.
  static_assert(stream_buffer_size >= max_segment_data);
  unsigned char* const data = context.buffer;
  if (in.count != out.count || in.data_length != out.data_length) return "MPF segment misplaced";
  if (!read_at(fileno(context.input), data, in.data_length, in.data_at))
    ERREXIT(context.dinfo, JERR_FILE_READ);
  bool unread = false;
  const bool same = holds_at(fileno(context.output), data, out.data_length, out.data_at, &unread);
  if (unread) ERREXIT(context.cinfo, JERR_FILE_WRITE);
  if (!same) return "MPF segment misplaced";
  const char* reason =
      move_mp_entries(data, in.data_length, in.data_at + tiff_at, out.data_at + tiff_at, move);
  if (reason) return reason;
  if (pwrite(fileno(context.output), data, out.data_length, static_cast<off_t>(out.data_at)) !=
      static_cast<ssize_t>(out.data_length))
    ERREXIT(context.cinfo, JERR_FILE_WRITE);
  return nullptr;
}

// An AFCP trailer (IPTC data some editors append) ends in a 12-byte record: "AXS!" (big
// endian) or "AXS*" (little endian) and the absolute position of its header, which has the
// same signature, a version, the entry count and 4 more bytes; 12-byte entries follow (a
// tag, a size, an absolute position). Appended behind a primary of another size, every one
// of those positions moves by as much as the trailer did; they are checked whole, then
// rewritten in the result.
constexpr long long afcp_record_size = 12;
constexpr long long afcp_entry_size = 12;

// Rewrites the `count` entries of the AFCP directory at `directory` for the trailer's
// move. Read twice: checked whole first, then rewritten, a buffer's worth at a time.
const char* move_afcp_entries(const TrailerContext& context, const TrailerMove& move, bool little,
                              long long directory, long long count) {
  const int in = fileno(context.input), out = fileno(context.output);
  const long long moved = move.primary_size - move.trailer_at;
  unsigned char entries[afcp_entry_size * 340];
  constexpr long long per_read = sizeof entries / afcp_entry_size;
  for (int pass = 0; pass < 2; ++pass) {
    for (long long first = 0; first < count; first += per_read) {
      const long long n = count - first < per_read ? count - first : per_read;
      const long long at = directory + first * afcp_entry_size;
      if (!read_at(in, entries, static_cast<size_t>(n * afcp_entry_size), at))
        ERREXIT(context.dinfo, JERR_FILE_READ);
      for (long long k = 0; k < n; ++k) {
        unsigned char* entry = entries + k * afcp_entry_size;
        const long long size = static_cast<long long>(get32(entry + 4, little));
        const long long offset = static_cast<long long>(get32(entry + 8, little));
        if (offset < move.trailer_at || offset + size > move.file_size ||
            offset + moved > max_offset_value)
          return "AFCP entry outside the trailer";
        put32(entry + 8, static_cast<unsigned long>(offset + moved), little);
      }
      if (pass == 1 && pwrite(out, entries, static_cast<size_t>(n * afcp_entry_size),
                              static_cast<off_t>(at + moved)) != n * afcp_entry_size)
        ERREXIT(context.cinfo, JERR_FILE_WRITE);
    }
  }
  return nullptr;
}

const char* rewrite_afcp(const TrailerContext& context, long long primary_size,
                         long long trailer_at, long long file_size) {
  if (file_size - trailer_at < 2 * afcp_record_size) return nullptr;
  const int in = fileno(context.input), out = fileno(context.output);
  unsigned char record[afcp_record_size], header[afcp_record_size];
  if (!read_at(in, record, sizeof record, file_size - afcp_record_size))
    ERREXIT(context.dinfo, JERR_FILE_READ);
  if (std::memcmp(record, "AXS", 3) != 0 || (record[3] != '!' && record[3] != '*')) return nullptr;
  const bool little = record[3] == '*';
  const long long start = static_cast<long long>(get32(record + 4, little));
  if (start < trailer_at || start + afcp_record_size > file_size - afcp_record_size ||
      !read_at(in, header, sizeof header, start) || std::memcmp(header, record, 4) != 0)
    return "AFCP trailer unreadable";
  const long long count = get16(header + 6, little);
  const long long directory = start + afcp_record_size;
  if (directory + count * afcp_entry_size > file_size - afcp_record_size)
    return "AFCP trailer unreadable";
  const long long moved = primary_size - trailer_at;
  if (start + moved > max_offset_value) return "AFCP entry outside the trailer";
  const TrailerMove move{nullptr, primary_size, trailer_at, file_size};
  if (const char* reason = move_afcp_entries(context, move, little, directory, count))
    return reason;
  put32(record + 4, static_cast<unsigned long>(start + moved), little);
  if (pwrite(out, record, sizeof record,
             static_cast<off_t>(file_size - afcp_record_size + moved)) !=
      static_cast<ssize_t>(sizeof record))
    ERREXIT(context.cinfo, JERR_FILE_WRITE);
  return nullptr;
}

// ---- the container directory of the primary's XMP ------------------------------------
// Google's container XMP lists the file's items in file order: the primary, then each one
// that follows it back to back, with its Item:Mime and its Item:Length. Only the attribute
// form is read (`<Container:Item Item:Mime="image/jpeg" Item:Length="102994"/>`); a packet
// that names the container's namespace in any other way is not understood.
constexpr char container_namespace[] = "http://ns.google.com/photos/1.0/container/";
constexpr int container_item_limit = 64;

// A span of the packet: [begin, end) within the segment's data.
struct Span {
  size_t begin, end;
};
struct ContainerItem {
  bool jpeg;
  Span length;  // the digits of Item:Length; empty (begin == end == 0) when absent
  long long length_value;
  bool padded;  // an Item:Padding other than 0
};
struct Container {
  int count;  // 0: the packet has no container directory
  bool understood;
  ContainerItem items[container_item_limit];
};

const char* find_text(const char* from, const char* end, const char* text) {
  const size_t n = std::strlen(text);
  for (const char* at = from; at + n <= end; ++at)
    if (std::memcmp(at, text, n) == 0) return at;
  return nullptr;
}

// The value of `name` inside a tag [tag, end): its span, or false when absent.
bool attribute(const char* tag, const char* end, const char* name, const char** value,
               const char** value_end) {
  for (const char* at = find_text(tag, end, name); at; at = find_text(at + 1, end, name)) {
    const char* p = at + std::strlen(name);
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    if (p >= end || *p != '=') continue;
    ++p;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    if (p >= end || (*p != '"' && *p != '\'')) return false;
    const char quote = *p++;
    const char* close =
        static_cast<const char*>(std::memchr(p, quote, static_cast<size_t>(end - p)));
    if (!close) return false;
    // A name that only ends like this one (MyItem:Length) is another attribute.
    if (at > tag && at[-1] != ' ' && at[-1] != '\t' && at[-1] != '\n' && at[-1] != '\r') continue;
    *value = p;
    *value_end = close;
    return true;
  }
  return false;
}

bool decimal(const char* from, const char* to, long long* value) {
  if (from == to || to - from > 12) return false;
  long long v = 0;
  for (const char* p = from; p < to; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  *value = v;
  return true;
}

void read_container(const unsigned char* data, unsigned length, Container* container) {
  container->count = 0;
  container->understood = true;
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + length;
  if (!find_text(text, end, container_namespace)) return;
  container->understood = false;
  const char* directory = find_text(text, end, "<Container:Directory");
  if (!directory) return;
  const char* directory_end = find_text(directory, end, "</Container:Directory>");
  if (!directory_end) return;
  for (const char* item = find_text(directory, directory_end, "<Container:Item"); item;
       item = find_text(item + 1, directory_end, "<Container:Item")) {
    const char* tag_end =
        static_cast<const char*>(std::memchr(item, '>', static_cast<size_t>(directory_end - item)));
    if (!tag_end || container->count == container_item_limit) return;
    ContainerItem& entry = container->items[container->count++];
    entry = ContainerItem{};
    const char *value, *value_end;
    if (!attribute(item, tag_end, "Item:Mime", &value, &value_end)) return;
    entry.jpeg = value_end - value == 10 && std::memcmp(value, "image/jpeg", 10) == 0;
    if (attribute(item, tag_end, "Item:Length", &value, &value_end)) {
      if (!decimal(value, value_end, &entry.length_value)) return;
      entry.length = Span{static_cast<size_t>(value - text), static_cast<size_t>(value_end - text)};
    }
    long long padding = 0;
    if (attribute(item, tag_end, "Item:Padding", &value, &value_end) &&
        !decimal(value, value_end, &padding))
      return;
    entry.padded = padding != 0;
  }
  container->understood = container->count > 0;
}

// ---- the plan: which pictures after the primary are optimized -------------------------
// The MPF index and the container directory name the pictures; where both name some, they
// must name the same ones, each a JPEG file of its own within the trailer, none over
// another. Anything else (an AFCP trailer, whose positions count from the start of the
// file; an index that does not fit; a container not understood) leaves the trailer as it
// is, carried byte for byte. False on a read error.
bool starts_a_jpeg(int fd, long long at) {
  unsigned char soi[2];
  return read_at(fd, soi, 2, at) && soi[0] == 0xFF && soi[1] == soi_code;
}

bool add_picture(EmbeddedPlan* plan, long long at, long long size, int item) {
  for (int k = 0; k < plan->count; ++k) {
    EmbeddedPicture& p = plan->pictures[k];
    if (p.at == at && p.size == size) {
      if (item >= 0) p.item = item;
      return true;
    }
  }
  if (plan->count == embedded_limit) return false;
  plan->pictures[plan->count++] = EmbeddedPicture{at, size, size, item};
  return true;
}

// The pictures after the primary that the MPF segment's data names; false where the
// index is not understood (the trailer is then carried as it is).
bool list_mpf_pictures(const unsigned char* data, const SegmentPlace& mpf, long long trailer_at,
                       long long file_size, EmbeddedPlan* from_mpf) {
  MpEntries entries;
  if (!parse_mpf(data, mpf.data_length, &entries)) return false;
  if (entries.count == 0 || get32(data + entries.table + 8, entries.little) != 0) return false;
  for (unsigned long k = 1; k < entries.count; ++k) {
    const unsigned char* entry = data + entries.table + mp_entry_size * k;
    const long long size = static_cast<long long>(get32(entry + 4, entries.little));
    const long long at =
        mpf.data_at + tiff_at + static_cast<long long>(get32(entry + 8, entries.little));
    if (at < trailer_at || at + size > file_size || size < 4) return false;
    if (!add_picture(from_mpf, at, size, -1)) return false;
  }
  return true;
}

// The JPEG items of the container directory, back to back from the trailer's start;
// false where the directory is not understood.
bool list_container_pictures(const Container& container, long long trailer_at, long long file_size,
                             EmbeddedPlan* from_container) {
  // Padding after an item, the primary's included, moves the items' places: a container
  // that has any is left as it is.
  if (container.count > 0 && container.items[0].padded) return false;
  long long at = trailer_at;
  for (int k = 1; k < container.count; ++k) {
    const ContainerItem& item = container.items[k];
    if (item.padded || item.length.end == 0) return false;
    if (item.jpeg && !add_picture(from_container, at, item.length_value, k)) return false;
    at += item.length_value;
    if (at > file_size) return false;
  }
  return true;
}

// Where both indexes name pictures, the same ones.
bool indexes_agree(const EmbeddedPlan& from_mpf, EmbeddedPlan* from_container) {
  if (from_mpf.count == 0 || from_container->count == 0) return true;
  if (from_mpf.count != from_container->count) return false;
  for (int k = 0; k < from_mpf.count; ++k)
    if (!add_picture(from_container, from_mpf.pictures[k].at, from_mpf.pictures[k].size, -1) ||
        from_container->count != from_mpf.count)
      return false;
  return true;
}

// Puts the plan's pictures in file order; none may lie over another, and each must be a
// JPEG file, or the plan is emptied.
void order_pictures(int fd, EmbeddedPlan* plan) {
  for (int k = 1; k < plan->count; ++k)
    for (int j = k; j > 0 && plan->pictures[j].at < plan->pictures[j - 1].at; --j) {
      const EmbeddedPicture swap = plan->pictures[j];
      plan->pictures[j] = plan->pictures[j - 1];
      plan->pictures[j - 1] = swap;
    }
  for (int k = 0; k < plan->count; ++k) {
    const EmbeddedPicture& p = plan->pictures[k];
    if ((k > 0 && plan->pictures[k - 1].at + plan->pictures[k - 1].size > p.at) ||
        !starts_a_jpeg(fd, p.at)) {
      plan->count = 0;
      return;
    }
  }
}

// Reads the pictures the indexes name into `plan` (count 0: the trailer is carried as it
// is); the XMP segment's data is read into `xmp` (max_segment_data bytes).
bool plan_pictures(const TrailerContext& context, long long trailer_at, long long file_size,
                   unsigned char* xmp, EmbeddedPlan* plan) {
  plan->count = 0;
  const int fd = fileno(context.input);
  unsigned char record[4];
  if (file_size - trailer_at >= 12 && read_at(fd, record, 4, file_size - 12) &&
      std::memcmp(record, "AXS", 3) == 0 && (record[3] == '!' || record[3] == '*'))
    return true;
  SegmentPlace mpf, packet;
  if (!find_mpf(fd, &mpf) || !find_xmp(fd, &packet)) return false;
  if (mpf.count > 1) return true;
  EmbeddedPlan from_mpf{};
  if (mpf.count == 1) {
    unsigned char* data = xmp;  // the MPF segment first, in the same buffer
    if (!read_at(fd, data, mpf.data_length, mpf.data_at)) return false;
    if (!list_mpf_pictures(data, mpf, trailer_at, file_size, &from_mpf)) return true;
  }
  Container container{};
  if (packet.count > 0) {
    if (!read_at(fd, xmp, packet.data_length, packet.data_at)) return false;
    read_container(xmp, packet.data_length, &container);
    if (!container.understood) return true;
  }
  EmbeddedPlan from_container{};
  if (!list_container_pictures(container, trailer_at, file_size, &from_container) ||
      !indexes_agree(from_mpf, &from_container))
    return true;
  *plan = from_container.count > 0 ? from_container : from_mpf;
  order_pictures(fd, plan);
  return true;
}

// Copies [from, to) of the input to the output through the source's buffer.
void copy_range(const TrailerContext& context, long long from, long long to) {
  while (from < to) {
    const size_t n = to - from < static_cast<long long>(context.buffer_size)
                         ? static_cast<size_t>(to - from)
                         : context.buffer_size;
    if (!read_at(fileno(context.input), context.buffer, n, from))
      ERREXIT(context.dinfo, JERR_FILE_READ);
    if (std::fwrite(context.buffer, 1, n, context.output) != n)
      ERREXIT(context.cinfo, JERR_FILE_WRITE);
    from += static_cast<long long>(n);
  }
}

// Writes the trailer with each planned picture optimized where that makes it smaller, and
// the rest byte for byte; each picture's new size goes into the plan.
void carry_with_pictures(const TrailerContext& context, long long trailer_at, long long file_size,
                         EmbeddedPlan* plan) {
  long long at = trailer_at;
  for (int k = 0; k < plan->count; ++k) {
    EmbeddedPicture& p = plan->pictures[k];
    copy_range(context, at, p.at);
    at = p.at + p.size;
    auto* picture = static_cast<JOCTET*>(std::malloc(static_cast<size_t>(p.size)));
    if (!picture) {  // no memory for it: carried as it is
      copy_range(context, p.at, at);
      continue;
    }
    if (!read_at(fileno(context.input), picture, static_cast<size_t>(p.size), p.at)) {
      std::free(picture);
      ERREXIT(context.dinfo, JERR_FILE_READ);
    }
    const long long written = optimize_embedded(*context.settings, context.pool, picture,
                                                static_cast<size_t>(p.size), context.output);
    std::free(picture);
    if (written == -2) ERREXIT(context.cinfo, JERR_FILE_WRITE);
    if (written < 0)
      copy_range(context, p.at, at);
    else
      p.new_size = written;
  }
  copy_range(context, at, file_size);
}

// Writes the pictures' new lengths into the container directory of the result's XMP, in
// place: a number with fewer digits leaves its bytes to the packet's padding (the blanks
// before `<?xpacket end`), or, in a packet without one, to blanks after the value, so the
// segment keeps its size.
const char* rewrite_container(const TrailerContext& context, const EmbeddedPlan& plan,
                              unsigned char* xmp) {
  bool any = false;
  for (int k = 0; k < plan.count; ++k) any = any || plan.pictures[k].item >= 0;
  if (!any) return nullptr;
  SegmentPlace in, out;
  if (!find_xmp(fileno(context.input), &in)) ERREXIT(context.dinfo, JERR_FILE_READ);
  if (!find_xmp(fileno(context.output), &out)) ERREXIT(context.cinfo, JERR_FILE_WRITE);
  if (out.count == 0 || out.data_length != in.data_length) return "XMP container misplaced";
  if (!read_at(fileno(context.output), xmp, out.data_length, out.data_at))
    ERREXIT(context.cinfo, JERR_FILE_WRITE);
  Container container{};
  read_container(xmp, out.data_length, &container);
  if (!container.understood) return "XMP container misplaced";
  const char* text = reinterpret_cast<const char*>(xmp);
  const char* padding = nullptr;
  for (const char* at = find_text(text, text + out.data_length, "<?xpacket end"); at;
       at = find_text(at + 1, text + out.data_length, "<?xpacket end"))
    padding = at;
  // From the last item back, so that the spans still to change stay where they are.
  for (int k = plan.count - 1; k >= 0; --k) {
    const EmbeddedPicture& p = plan.pictures[k];
    if (p.item < 0 || p.item >= container.count) continue;
    const ContainerItem& item = container.items[p.item];
    if (item.length_value != p.size) return "XMP container misplaced";
    char digits[24];
    const size_t n = static_cast<size_t>(std::snprintf(digits, sizeof digits, "%lld", p.new_size));
    const size_t old_n = item.length.end - item.length.begin;
    if (n > old_n) return "XMP container misplaced";  // never: a picture only shrinks
    // The bytes between the value and where the blanks go move back by what it lost.
    const size_t blanks_at = padding && static_cast<size_t>(padding - text) > item.length.end
                                 ? static_cast<size_t>(padding - text)
                                 : item.length.end + 1;  // after the closing quote
    std::memcpy(xmp + item.length.begin, digits, n);
    std::memmove(xmp + item.length.begin + n, xmp + item.length.end, blanks_at - item.length.end);
    std::memset(xmp + blanks_at - (old_n - n), ' ', old_n - n);
  }
  if (pwrite(fileno(context.output), xmp, out.data_length, static_cast<off_t>(out.data_at)) !=
      static_cast<ssize_t>(out.data_length))
    ERREXIT(context.cinfo, JERR_FILE_WRITE);
  return nullptr;
}

// With --keep=multi, where the indexes name pictures after the primary: the trailer
// written with them optimized, the MPF index and the container directory rewritten for
// the new sizes. False (nothing read or written yet) where the trailer goes byte for byte.
bool carry_pictures(const TrailerContext& context, long long primary_size, TrailerEnd* end) {
  const int fd = fileno(context.input);
  // Where the decoder stopped: what the source has read of the file, less what it holds.
  const long long consumed = static_cast<long long>(ftello(context.input));
  const long long trailer_at = consumed -
                               static_cast<long long>(context.dinfo->src->bytes_in_buffer) -
                               static_cast<long long>(context.unhanded_count);
  struct stat st;
  if (consumed < 0 || fstat(fd, &st) != 0) ERREXIT(context.dinfo, JERR_FILE_READ);
  const long long file_size = static_cast<long long>(st.st_size);
  if (trailer_at >= file_size || !follows_eoi(fd, trailer_at)) return false;
  // In the decompressor's image pool, which the next attempt or the end of the file frees
  // on every road.
  auto* xmp = static_cast<unsigned char*>((*context.dinfo->mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(context.dinfo), JPOOL_IMAGE, max_segment_data));
  EmbeddedPlan plan;
  if (!plan_pictures(context, trailer_at, file_size, xmp, &plan))
    ERREXIT(context.dinfo, JERR_FILE_READ);
  if (plan.count == 0) return false;
  carry_with_pictures(context, trailer_at, file_size, &plan);
  // Everything written must be in the file before its segments are read back.
  if (std::fflush(context.output) != 0) ERREXIT(context.cinfo, JERR_FILE_WRITE);
  const char* reason = rewrite_mpf(context, primary_size, trailer_at, file_size, &plan);
  if (!reason) reason = rewrite_container(context, plan, xmp);
  // The pictures have moved: an index that could not follow them is never forced in.
  *end = TrailerEnd{reason, reason != nullptr, 0, 0};
  return true;
}

// The result's bytes up to its EOI, where a carried trailer goes behind them.
long long primary_size_of(const TrailerContext& context) {
  if (!context.carry) return 0;
  if (std::fflush(context.output) != 0) ERREXIT(context.cinfo, JERR_FILE_WRITE);
  return static_cast<long long>(ftello(context.output));
}

}  // namespace

TrailerEnd settle_trailer(const TrailerContext& context) {
  const long long primary_size = primary_size_of(context);
  if (context.carry && context.keep_multi && context.decoded_whole) {
    TrailerEnd end;
    if (carry_pictures(context, primary_size, &end)) return end;
  }
  const TrailerScan scan = stream_trailer(context);
  struct stat st;
  if (fstat(fileno(context.input), &st) != 0) ERREXIT(context.dinfo, JERR_FILE_READ);
  const long long file_size = static_cast<long long>(st.st_size);
  const long long trailer_at = file_size - scan.length;
  const bool padding = scan.length == 0 || scan.all_zero || scan.all_ff;
  // After lost data (the file ended inside the image, for one) the decoder may have
  // stopped at an EOI of its own making, and what it left would be carried to the wrong
  // place: such a file is left whole, also when forced.
  const bool after_eoi = follows_eoi(fileno(context.input), trailer_at);
  if (!after_eoi && (context.decoded_whole || (context.carry && !padding)))
    return {"end of the image not found", true, 0, 0};
  if (context.carry && padding && !context.keep_multi) {
    // Forced, not kept: padding goes as without -f.
    if (std::fflush(context.output) != 0 || ftruncate(fileno(context.output), primary_size) != 0 ||
        fseeko(context.output, primary_size, SEEK_SET) != 0)
      ERREXIT(context.cinfo, JERR_FILE_WRITE);
    return {nullptr, false, 0, 0};
  }
  if (context.carry) {
    // Everything written must be in the file before its MPF segment is read back.
    if (std::fflush(context.output) != 0) ERREXIT(context.cinfo, JERR_FILE_WRITE);
    if (!after_eoi) return {nullptr, false, 0, 0};  // nothing after the image points anywhere
    const char* reason = rewrite_mpf(context, primary_size, trailer_at, file_size, nullptr);
    if (!reason) reason = rewrite_afcp(context, primary_size, trailer_at, file_size);
    return {reason, false, 0, 0};
  }
  if (padding) return {nullptr, false, 0, 0};
  if (context.drop) return {nullptr, false, 0, scan.length};
  return {"data after the end of the image", false, scan.length, 0};
}
