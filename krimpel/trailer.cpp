// What follows the image's EOI in the input: nothing, padding, or data that belongs to
// the file (a motion photo's video, a gain map, a camera's own trailer). It is read in the
// steps of the source's buffer and never held whole; with --keep=multi or -f it is
// appended to the result byte for byte, and the MPF segment and AFCP trailer that point
// into it are rewritten for the new file, in the result's own bytes, once the result is
// complete.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <jerror.h>

#include "krimpel.h"

namespace {

constexpr int soi_code = 0xD8;
constexpr int sos_code = 0xDA;
constexpr int mpf_code = JPEG_APP0 + 2;
constexpr unsigned char mpf_identifier[4] = {'M', 'P', 'F', 0};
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

void take_piece(const TrailerJob& job, TrailerScan* scan, const JOCTET* bytes, size_t count) {
  if (count == 0) return;
  for (size_t k = 0; k < count && (scan->all_zero || scan->all_ff); ++k) {
    if (bytes[k] != 0x00) scan->all_zero = false;
    if (bytes[k] != 0xFF) scan->all_ff = false;
  }
  scan->length += static_cast<long long>(count);
  if (job.carry && std::fwrite(bytes, 1, count, job.output) != count)
    ERREXIT(job.cinfo, JERR_FILE_WRITE);
}

// What the source holds beyond the EOI the decoder stopped at (handed to the decoder or
// not yet), then the rest of the file.
TrailerScan stream_trailer(const TrailerJob& job) {
  TrailerScan scan{0, true, true};
  jpeg_source_mgr* src = job.dinfo->src;
  take_piece(job, &scan, src->next_input_byte, src->bytes_in_buffer);
  take_piece(job, &scan, job.unhanded, job.unhanded_count);
  // Taken, before the buffer they lie in is filled again.
  src->next_input_byte += src->bytes_in_buffer;
  src->bytes_in_buffer = 0;
  for (;;) {
    const size_t count = std::fread(job.buffer, 1, job.buffer_size, job.input);
    if (std::ferror(job.input)) ERREXIT(job.dinfo, JERR_FILE_READ);
    if (count == 0) return scan;
    take_piece(job, &scan, job.buffer, count);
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

// The two bytes in front of the trailer are the EOI marker: what was counted as the
// trailer begins where the decoder stopped. (A source that held back more than it
// handed the decoder would break this, and the file is then not replaced.)
bool follows_eoi(int fd, long long trailer_at) {
  unsigned char eoi[2];
  return trailer_at >= 2 && read_at(fd, eoi, 2, trailer_at - 2) && eoi[0] == 0xFF &&
         eoi[1] == JPEG_EOI;
}

// A forward walk over a file through pread, which leaves the file position (and the
// stream reading the same descriptor) alone.
struct FileWalk {
  int fd;
  long long at;
  long long window_at;
  size_t window_length;
  bool failed;
  unsigned char window[4096];
};

bool next_byte(FileWalk* walk, int* byte) {
  if (walk->at < walk->window_at ||
      walk->at >= walk->window_at + static_cast<long long>(walk->window_length)) {
    const ssize_t n =
        pread(walk->fd, walk->window, sizeof walk->window, static_cast<off_t>(walk->at));
    if (n < 0) walk->failed = true;
    if (n <= 0) return false;
    walk->window_at = walk->at;
    walk->window_length = static_cast<size_t>(n);
  }
  *byte = walk->window[walk->at - walk->window_at];
  ++walk->at;
  return true;
}

// Where the APP2 MPF segments stand among a file's marker segments, from SOI to the
// first SOS.
struct MpfPlace {
  int count;
  long long data_at;  // the first one's data, after its length word
  unsigned data_length;
};

// Walks the segments as libjpeg's marker reader finds them: bytes other than 0xFF
// are passed over, and so are fill bytes. False on a read error.
bool find_mpf(int fd, MpfPlace* place) {
  *place = MpfPlace{0, 0, 0};
  FileWalk walk{};
  walk.fd = fd;
  int byte = 0, code = 0;
  if (!next_byte(&walk, &byte) || !next_byte(&walk, &code) || byte != 0xFF || code != soi_code)
    return !walk.failed;
  for (;;) {
    do {
      if (!next_byte(&walk, &byte)) return !walk.failed;
    } while (byte != 0xFF);
    do {
      if (!next_byte(&walk, &code)) return !walk.failed;
    } while (code == 0xFF);
    if (code == 0 || code == 0x01 || (code >= JPEG_RST0 && code <= JPEG_RST0 + 7)) continue;
    if (code == sos_code || code == JPEG_EOI) return true;
    int high = 0, low = 0;
    if (!next_byte(&walk, &high) || !next_byte(&walk, &low)) return !walk.failed;
    const unsigned length = static_cast<unsigned>(high << 8 | low);
    if (length < 2) return true;
    const long long data_at = walk.at;
    unsigned char identifier[sizeof mpf_identifier];
    if (code == mpf_code && length - 2 >= sizeof identifier) {
      if (!read_at(fd, identifier, sizeof identifier, data_at)) return false;
      if (std::memcmp(identifier, mpf_identifier, sizeof identifier) == 0 && place->count++ == 0) {
        place->data_at = data_at;
        place->data_length = length - 2;
      }
    }
    walk.at = data_at + length - 2;
  }
}

unsigned get16(const unsigned char* p, bool little) {
  return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1];
}
unsigned long get32(const unsigned char* p, bool little) {
  return little ? get16(p, true) | static_cast<unsigned long>(get16(p + 2, true)) << 16
                : static_cast<unsigned long>(get16(p, false)) << 16 | get16(p + 2, false);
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

// With the trailer appended unchanged, every image an MP entry names lies at the same
// distance from the end of the primary image as before; its offset, which counts from
// the MPF segment's TIFF header, changes by as much as the primary's end and that
// header moved. The primary's own entry (offset 0) gets its new size. The segment is
// checked whole before a byte of the result is changed.
const char* rewrite_mpf(const TrailerJob& job, long long primary_size, long long trailer_at,
                        long long file_size) {
  MpfPlace in, out;
  if (!find_mpf(fileno(job.input), &in)) ERREXIT(job.dinfo, JERR_FILE_READ);
  if (!find_mpf(fileno(job.output), &out)) ERREXIT(job.cinfo, JERR_FILE_WRITE);
  // No MPF segment in the result (forced without --keep=multi): nothing points anywhere.
  if (out.count == 0) return nullptr;
  if (in.count > 1 || out.count > 1) return "more than one MPF segment";
  unsigned char data[max_segment_data], written[max_segment_data];
  if (in.count != out.count || in.data_length != out.data_length) return "MPF segment misplaced";
  if (!read_at(fileno(job.input), data, in.data_length, in.data_at))
    ERREXIT(job.dinfo, JERR_FILE_READ);
  if (!read_at(fileno(job.output), written, out.data_length, out.data_at))
    ERREXIT(job.cinfo, JERR_FILE_WRITE);
  if (std::memcmp(data, written, in.data_length) != 0) return "MPF segment misplaced";
  MpEntries entries;
  if (!parse_mpf(data, in.data_length, &entries)) return "MPF segment unreadable";
  const long long old_tiff = in.data_at + tiff_at, new_tiff = out.data_at + tiff_at;
  constexpr long long max_value = 0xFFFFFFFFll;
  if (primary_size > max_value) return "MPF image outside the file";
  for (unsigned long k = 0; k < entries.count; ++k) {
    unsigned char* entry = data + entries.table + mp_entry_size * k;
    const long long size = static_cast<long long>(get32(entry + 4, entries.little));
    const long long offset = static_cast<long long>(get32(entry + 8, entries.little));
    if (k == 0) {
      if (offset != 0) return "MPF first image is not this one";
      put32(entry + 4, static_cast<unsigned long>(primary_size), entries.little);
      continue;
    }
    const long long image_at = old_tiff + offset;
    if (image_at + size > file_size) return "MPF image outside the file";
    if (image_at < trailer_at) return "MPF image not after the end of the image";
    const long long moved = primary_size + (image_at - trailer_at) - new_tiff;
    if (moved < 0 || moved > max_value) return "MPF image outside the file";
    put32(entry + 8, static_cast<unsigned long>(moved), entries.little);
  }
  if (pwrite(fileno(job.output), data, out.data_length, static_cast<off_t>(out.data_at)) !=
      static_cast<ssize_t>(out.data_length))
    ERREXIT(job.cinfo, JERR_FILE_WRITE);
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

const char* rewrite_afcp(const TrailerJob& job, long long primary_size, long long trailer_at,
                         long long file_size) {
  if (file_size - trailer_at < 2 * afcp_record_size) return nullptr;
  const int in = fileno(job.input), out = fileno(job.output);
  unsigned char record[afcp_record_size], header[afcp_record_size];
  if (!read_at(in, record, sizeof record, file_size - afcp_record_size))
    ERREXIT(job.dinfo, JERR_FILE_READ);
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
  constexpr long long max_value = 0xFFFFFFFFll;
  if (start + moved > max_value) return "AFCP entry outside the trailer";
  // Read twice: checked whole first, then rewritten, a buffer's worth at a time.
  unsigned char entries[afcp_entry_size * 340];
  constexpr long long per_read = sizeof entries / afcp_entry_size;
  for (int pass = 0; pass < 2; ++pass) {
    for (long long first = 0; first < count; first += per_read) {
      const long long n = count - first < per_read ? count - first : per_read;
      const long long at = directory + first * afcp_entry_size;
      if (!read_at(in, entries, static_cast<size_t>(n * afcp_entry_size), at))
        ERREXIT(job.dinfo, JERR_FILE_READ);
      for (long long k = 0; k < n; ++k) {
        unsigned char* entry = entries + k * afcp_entry_size;
        const long long size = static_cast<long long>(get32(entry + 4, little));
        const long long offset = static_cast<long long>(get32(entry + 8, little));
        if (offset < trailer_at || offset + size > file_size || offset + moved > max_value)
          return "AFCP entry outside the trailer";
        put32(entry + 8, static_cast<unsigned long>(offset + moved), little);
      }
      if (pass == 1 && pwrite(out, entries, static_cast<size_t>(n * afcp_entry_size),
                              static_cast<off_t>(at + moved)) != n * afcp_entry_size)
        ERREXIT(job.cinfo, JERR_FILE_WRITE);
    }
  }
  put32(record + 4, static_cast<unsigned long>(start + moved), little);
  if (pwrite(out, record, sizeof record,
             static_cast<off_t>(file_size - afcp_record_size + moved)) !=
      static_cast<ssize_t>(sizeof record))
    ERREXIT(job.cinfo, JERR_FILE_WRITE);
  return nullptr;
}

}  // namespace

TrailerEnd settle_trailer(const TrailerJob& job) {
  // The result's bytes up to its EOI; the trailer goes behind them.
  long long primary_size = 0;
  if (job.carry) {
    if (std::fflush(job.output) != 0) ERREXIT(job.cinfo, JERR_FILE_WRITE);
    primary_size = static_cast<long long>(ftello(job.output));
  }
  const TrailerScan scan = stream_trailer(job);
  struct stat st;
  if (fstat(fileno(job.input), &st) != 0) ERREXIT(job.dinfo, JERR_FILE_READ);
  const long long file_size = static_cast<long long>(st.st_size);
  const long long trailer_at = file_size - scan.length;
  const bool padding = scan.length == 0 || scan.all_zero || scan.all_ff;
  // After lost data (the file ended inside the image, for one) the decoder may have
  // stopped at an EOI of its own making, and what it left would be carried to the wrong
  // place: such a file is left whole, also when forced.
  const bool after_eoi = follows_eoi(fileno(job.input), trailer_at);
  if (!after_eoi && (job.decoded_whole || (job.carry && !padding)))
    return {"end of the image not found", true, 0, 0};
  if (job.carry && padding && !job.carry_padding) {
    // Forced, not kept: padding goes as without -f.
    if (std::fflush(job.output) != 0 || ftruncate(fileno(job.output), primary_size) != 0 ||
        fseeko(job.output, primary_size, SEEK_SET) != 0)
      ERREXIT(job.cinfo, JERR_FILE_WRITE);
    return {nullptr, false, 0, 0};
  }
  if (job.carry) {
    // Everything written must be in the file before its MPF segment is read back.
    if (std::fflush(job.output) != 0) ERREXIT(job.cinfo, JERR_FILE_WRITE);
    if (!after_eoi) return {nullptr, false, 0, 0};  // nothing after the image points anywhere
    const char* reason = rewrite_mpf(job, primary_size, trailer_at, file_size);
    if (!reason) reason = rewrite_afcp(job, primary_size, trailer_at, file_size);
    return {reason, false, 0, 0};
  }
  if (padding) return {nullptr, false, 0, 0};
  if (job.drop) return {nullptr, false, 0, scan.length};
  return {"data after the end of the image", false, scan.length, 0};
}
