// JPEG marker segments: one walker over a stream's segments, in memory or through a
// window over a descriptor, with one set of bounds checks, and the table-segment
// rewriting of --progressive built on it.
#include "segments.h"

#include <unistd.h>

#include <cstring>

bool is_restart_code(int code) { return code >= rst0_code && code <= rst7_code; }

bool stands_alone(int code) {
  return code == soi_code || code == eoi_code || code == tem_code || is_restart_code(code);
}

bool is_frame_code(int code) {
  return code >= sof0_code && code <= sof15_code && code != dht_code && code != jpg_code &&
         code != dac_code;
}

// SOF2, SOF6, SOF10 and SOF14: progressive, with Huffman or arithmetic coding,
// differential or not.
bool is_progressive_frame_code(int code) { return is_frame_code(code) && (code & 3) == 2; }

SegmentReader memory_segments(const unsigned char* data, size_t size, size_t from) {
  SegmentReader reader{};
  reader.fd = -1;
  reader.window = data;
  reader.window_length = size;
  reader.size = static_cast<long long>(size);
  reader.at = static_cast<long long>(from);
  return reader;
}

SegmentReader descriptor_segments(int fd, unsigned char* buffer, size_t buffer_size,
                                  long long from) {
  SegmentReader reader{};
  reader.fd = fd;
  reader.buffer = buffer;
  reader.buffer_size = buffer_size;
  reader.size = -1;
  reader.at = from;
  return reader;
}

namespace {

// The byte at `at`, the window moved there first where it lies outside: false at the
// end of the stream and on a read error (which marks the reader).
bool byte_at(SegmentReader* reader, long long at, int* byte) {
  if (at < reader->window_at ||
      at >= reader->window_at + static_cast<long long>(reader->window_length)) {
    if (reader->fd < 0 || at < 0) return false;
    const ssize_t n =
        pread(reader->fd, reader->buffer, reader->buffer_size, static_cast<off_t>(at));
    if (n < 0) reader->failed = true;
    if (n <= 0) return false;
    reader->window = reader->buffer;
    reader->window_at = at;
    reader->window_length = static_cast<size_t>(n);
  }
  *byte = reader->window[at - reader->window_at];
  return true;
}

SegmentStep stopped(const SegmentReader& reader, SegmentStep step) {
  return reader.failed ? SegmentStep::unread : step;
}

// The marker's code, *at moved to its 0xFF; the step that ends the walk otherwise.
SegmentStep find_marker(SegmentReader* reader, MarkerSearch search, long long* at, int* code) {
  int byte = 0;
  if (search == MarkerSearch::in_place) {
    if (!byte_at(reader, *at, &byte)) return stopped(*reader, SegmentStep::end);
    if (byte != 0xFF) return SegmentStep::not_marker;
    if (!byte_at(reader, *at + 1, code)) return stopped(*reader, SegmentStep::cut);
    return SegmentStep::segment;
  }
  // As libjpeg's next_marker: a zero after 0xFF is a stuffed byte, and the search
  // goes on after it.
  do {
    do {
      if (!byte_at(reader, (*at)++, &byte)) return stopped(*reader, SegmentStep::end);
    } while (byte != 0xFF);
    do {
      if (!byte_at(reader, (*at)++, code)) return stopped(*reader, SegmentStep::cut);
    } while (*code == 0xFF);
  } while (*code == 0);
  *at -= 2;
  return SegmentStep::segment;
}

}  // namespace

SegmentStep next_segment(SegmentReader* reader, MarkerSearch search, MarkerSegment* segment) {
  long long at = reader->at;
  int code = 0;
  const SegmentStep found = find_marker(reader, search, &at, &code);
  reader->at = at;  // in place, where it was
  if (found != SegmentStep::segment) return found;
  *segment = MarkerSegment{code, at, at + 2, 0};
  if (stands_alone(code)) {
    reader->at = segment->data_at;
    return SegmentStep::segment;
  }
  int high = 0, low = 0;
  if (!byte_at(reader, at + 2, &high) || !byte_at(reader, at + 3, &low))
    return stopped(*reader, SegmentStep::cut);
  const int length = high << 8 | low;
  if (length < 2) return SegmentStep::bad_length;
  segment->data_at = at + 4;
  segment->data_length = length - 2;
  if (reader->size >= 0 && segment->data_at + segment->data_length > reader->size)
    return SegmentStep::cut;
  reader->at = segment->data_at + segment->data_length;
  return SegmentStep::segment;
}

long long entropy_coded_end(SegmentReader* reader) {
  long long at = reader->at;
  int byte = 0, next = 0;
  while (byte_at(reader, at, &byte)) {
    // The rest of the window at once: only a 0xFF can begin a marker.
    const unsigned char* from = reader->window + (at - reader->window_at);
    const size_t left = reader->window_length - static_cast<size_t>(at - reader->window_at);
    const void* mark = std::memchr(from, 0xFF, left);
    if (!mark) {
      at += static_cast<long long>(left);
      continue;
    }
    at += static_cast<const unsigned char*>(mark) - from;
    if (!byte_at(reader, at + 1, &next) || (next != 0 && !is_restart_code(next))) break;
    at += 2;
  }
  reader->at = at;
  return at;
}

namespace {

// The merge's output is written over its input: `out` never passes the walk.
struct MergeOutput {
  unsigned char* data;
  size_t out;
};

void copy_down(MergeOutput* merge, long long from, long long count) {
  std::memmove(merge->data + merge->out, merge->data + from, static_cast<size_t>(count));
  merge->out += static_cast<size_t>(count);
}

}  // namespace

size_t merge_table_segments(unsigned char* data, size_t size) {
  if (size < 2) return size;
  MergeOutput merge{data, 2};  // SOI
  SegmentReader reader = memory_segments(data, size, 2);
  size_t open_at = 0;  // where the segment being merged starts in the output
  int open_code = 0;
  MarkerSegment segment;
  for (long long in = reader.at;; in = reader.at) {
    if (next_segment(&reader, MarkerSearch::in_place, &segment) != SegmentStep::segment ||
        stands_alone(segment.code)) {
      copy_down(&merge, in, static_cast<long long>(size) - in);
      return merge.out;
    }
    const int code = segment.code;
    const bool table = code == dqt_code || code == dht_code;
    const long long open_length =
        open_code ? (static_cast<long long>(data[open_at + 2]) << 8 | data[open_at + 3]) : 0;
    if (table && code == open_code && open_length + segment.data_length <= 0xFFFF) {
      copy_down(&merge, segment.data_at, segment.data_length);
      const long long merged = open_length + segment.data_length;
      data[open_at + 2] = static_cast<unsigned char>(merged >> 8);
      data[open_at + 3] = static_cast<unsigned char>(merged & 0xFF);
      continue;
    }
    open_code = table ? code : 0;
    open_at = merge.out;
    copy_down(&merge, in, reader.at - in);
    if (code != sos_code) continue;
    const long long scan_at = reader.at;
    copy_down(&merge, scan_at, entropy_coded_end(&reader) - scan_at);
    open_code = 0;
  }
}

size_t header_end(const unsigned char* data, size_t size) {
  SegmentReader reader = memory_segments(data, size, 2);
  MarkerSegment segment;
  while (next_segment(&reader, MarkerSearch::in_place, &segment) == SegmentStep::segment)
    if (segment.code == dht_code || segment.code == sos_code || stands_alone(segment.code))
      return static_cast<size_t>(segment.at);
  return reader.at < static_cast<long long>(size) ? static_cast<size_t>(reader.at) : size;
}

namespace {

// Whether the stream holds `expected` at `at`; false too where it ends first.
bool holds_bytes(SegmentReader* reader, long long at, const unsigned char* expected, size_t count) {
  int byte = 0;
  for (size_t k = 0; k < count; ++k)
    if (!byte_at(reader, at + static_cast<long long>(k), &byte) || byte != expected[k])
      return false;
  return true;
}

}  // namespace

bool find_segment(int fd, int code, const unsigned char* identifier, size_t size,
                  SegmentPlace* place) {
  *place = SegmentPlace{0, 0, 0};
  unsigned char window[4096];
  SegmentReader reader = descriptor_segments(fd, window, sizeof window, 0);
  MarkerSegment segment;
  if (next_segment(&reader, MarkerSearch::in_place, &segment) != SegmentStep::segment ||
      segment.code != soi_code)
    return !reader.failed;
  for (;;) {
    const SegmentStep step = next_segment(&reader, MarkerSearch::as_decoder, &segment);
    if (step != SegmentStep::segment) return step != SegmentStep::unread;
    if (segment.code == sos_code || segment.code == eoi_code) return true;
    if (segment.code != code || segment.data_length < static_cast<long long>(size)) continue;
    const bool found = holds_bytes(&reader, segment.data_at, identifier, size);
    if (reader.failed) return false;
    if (found && place->count++ == 0) {
      place->data_at = segment.data_at;
      place->data_length = static_cast<unsigned>(segment.data_length);
    }
  }
}
