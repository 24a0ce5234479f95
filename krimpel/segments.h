// JPEG marker segments: the marker codes by name, one walker over a stream's
// segments (from memory, or through a window over a descriptor) with the bounds
// checks every walk shares, and the rewriting of table segments that
// --progressive does on libjpeg's output.
#pragma once

#include <cstddef>

// The marker codes: the byte after 0xFF.
constexpr int tem_code = 0x01;
constexpr int sof0_code = 0xC0;  // SOFn is sof0_code + n, but for DHT, JPG and DAC
constexpr int dht_code = 0xC4;
constexpr int jpg_code = 0xC8;
constexpr int dac_code = 0xCC;
constexpr int sof15_code = 0xCF;
constexpr int rst0_code = 0xD0;  // RSTn is rst0_code + n
constexpr int rst7_code = 0xD7;
constexpr int soi_code = 0xD8;
constexpr int eoi_code = 0xD9;
constexpr int sos_code = 0xDA;
constexpr int dqt_code = 0xDB;
constexpr int app0_code = 0xE0;  // APPn is app0_code + n
constexpr int com_code = 0xFE;

bool is_restart_code(int code);
// SOI, EOI, RSTn and TEM: no length word follows the code.
bool stands_alone(int code);
// A frame header (SOFn), and one of a progressive coding.
bool is_frame_code(int code);
bool is_progressive_frame_code(int code);

// Where a walk reads: a stream in memory (one window over all of it), or a
// descriptor read by pread into a caller's buffer, which leaves the file
// position (and a stream on the same descriptor) alone. Trivially destructible,
// so a walk may run inside a libjpeg recovery window.
struct SegmentReader {
  int fd;                       // -1: the whole stream is in memory
  const unsigned char* window;  // the stream's bytes from window_at on
  long long window_at;
  size_t window_length;
  unsigned char* buffer;  // a descriptor's window is read into it
  size_t buffer_size;
  long long size;  // -1 where unknown (a descriptor: its end is found by reading)
  long long at;    // where the walk goes on; after a step that found no segment,
                   // where it stopped
  bool failed;     // a read error
};
SegmentReader memory_segments(const unsigned char* data, size_t size, size_t from);
SegmentReader descriptor_segments(int fd, unsigned char* buffer, size_t buffer_size,
                                  long long from);

// How the next marker is found.
enum class MarkerSearch {
  // It starts where the walk stands: the streams this program and libjpeg write
  // have nothing between segments.
  in_place,
  // As libjpeg's marker reader finds it: bytes other than 0xFF are passed over,
  // so are fill bytes (0xFF runs) and stuffed zeros (0xFF 0x00).
  as_decoder,
};

struct MarkerSegment {
  int code;
  long long at;           // its 0xFF
  long long data_at;      // after the code and the length word
  long long data_length;  // the length word less its own two bytes; 0 where there is none
};

enum class SegmentStep {
  segment,     // *segment is the next one, and the walk stands after it
  end,         // the stream ends where a marker would begin
  cut,         // it ends inside a marker or its length word, or (where its size is
               // known) inside the data the length word counts
  not_marker,  // in place: the byte where a segment would begin is not 0xFF
  bad_length,  // a length word under 2, which cannot count itself
  unread,      // a read error
};

// The next segment, or why there is none: the walk then stands where the segment
// would begin (as the decoder: at the marker it could not read, or at the end).
SegmentStep next_segment(SegmentReader* reader, MarkerSearch search, MarkerSegment* segment);

// The end of the entropy-coded data the walk stands in (after an SOS segment):
// the next marker other than RSTn, or the end of the stream. The walk goes on
// from there.
long long entropy_coded_end(SegmentReader* reader);

// Rewrites a JPEG stream in place with every run of adjacent DQT segments, and
// of adjacent DHT segments, as one segment (while its length word stays within
// 0xFFFF): the same tables for 4 bytes less per segment. Entropy-coded data and
// whatever follows a byte the walk cannot read as a segment are copied as they
// are. Returns the new size.
size_t merge_table_segments(unsigned char* data, size_t size);

// Where the first DHT or SOS segment, or marker that stands alone (EOI), starts:
// the header of a stream ends there. Without one, where the segments end (the
// stream's size, or the first byte that does not begin a whole segment).
size_t header_end(const unsigned char* data, size_t size);

// Where the segments of one code that begin with an identifier stand in a file,
// from SOI to the first SOS or EOI, found as libjpeg's marker reader finds them.
struct SegmentPlace {
  int count;
  long long data_at;  // the first one's data, after its length word
  unsigned data_length;
};
// False on a read error; a file that ends or whose segments stop making sense
// before SOS holds what was found till there.
bool find_segment(int fd, int code, const unsigned char* identifier, size_t size,
                  SegmentPlace* place);
