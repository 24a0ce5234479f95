// The walker over JPEG marker segments, from memory and through a small window over a
// descriptor: where it stops on truncated, oversized and odd segments, how it passes over
// fill bytes, stuffed zeros and restart markers; and what its callers make of them: the
// table merge, the header's end, the output's coding check and the search for a segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "krimpel.h"
#include "segments.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hex(const char* text) {
  Bytes bytes;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A whole segment: marker, length word, data.
Bytes segment(int code, const Bytes& data) {
  const size_t length = data.size() + 2;
  return Bytes{0xFF, static_cast<unsigned char>(code), static_cast<unsigned char>(length >> 8),
               static_cast<unsigned char>(length & 0xFF)} +
         data;
}

Bytes filled(size_t count, unsigned char value) { return Bytes(count, value); }

// The bytes in an unnamed file, for the walks that read a descriptor.
struct StreamFile {
  explicit StreamFile(const Bytes& bytes) : file(std::tmpfile()) {
    if (!file ||
        (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) ||
        std::fflush(file) != 0)
      ADD_FAILURE() << "cannot write the stream to a temporary file";
  }
  ~StreamFile() {
    if (file) std::fclose(file);
  }
  int fd() const { return fileno(file); }
  FILE* file;
};

const char* step_name(SegmentStep step) {
  switch (step) {
    case SegmentStep::segment: return "segment";
    case SegmentStep::end: return "end";
    case SegmentStep::cut: return "cut";
    case SegmentStep::not_marker: return "not_marker";
    case SegmentStep::bad_length: return "bad_length";
    case SegmentStep::unread: return "unread";
  }
  return "?";
}

// The walk written out: each segment as code@where (+data length where it has a length
// word), then the step that ended it.
std::string describe_walk(SegmentReader reader, MarkerSearch search) {
  std::string walk;
  MarkerSegment s;
  for (;;) {
    const SegmentStep step = next_segment(&reader, search, &s);
    if (step != SegmentStep::segment) return walk + step_name(step);
    char text[40];
    if (stands_alone(s.code))
      std::snprintf(text, sizeof text, "%02X@%lld ", s.code, s.at);
    else
      std::snprintf(text, sizeof text, "%02X@%lld+%lld ", s.code, s.at, s.data_length);
    walk += text;
  }
}

struct WalkCase {
  const char* name;
  const char* bytes;
  MarkerSearch search;
  const char* walk;
  const char* descriptor_walk;  // where it differs: a descriptor's size is found by reading
};

TEST(SegmentWalker, StopsWhereTheSegmentsEndOrStopMakingSense) {
  constexpr auto in_place = MarkerSearch::in_place;
  constexpr auto as_decoder = MarkerSearch::as_decoder;
  const WalkCase cases[] = {
      {"whole", "FFD8 FFE1 0004 AABB FFD9", in_place, "D8@0 E1@2+2 D9@8 end", nullptr},
      {"empty", "", in_place, "end", nullptr},
      {"cut in the marker", "FFD8 FF", in_place, "D8@0 cut", nullptr},
      {"cut in the length word", "FFD8 FFE1 00", in_place, "D8@0 cut", nullptr},
      {"cut in the data", "FFD8 FFE1 0006 AABB", in_place, "D8@0 cut", "D8@0 E1@2+4 end"},
      {"length over the data left", "FFD8 FFE1 0008 AABB FFD9", in_place, "D8@0 cut",
       "D8@0 E1@2+6 end"},
      {"length 0", "FFD8 FFFE 0000 FFD9", in_place, "D8@0 bad_length", nullptr},
      {"length 1", "FFD8 FFFE 0001 FFD9", in_place, "D8@0 bad_length", nullptr},
      {"length 2", "FFD8 FFFE 0002 FFD9", in_place, "D8@0 FE@2+0 D9@6 end", nullptr},
      {"as the decoder: length 0", "FFD8 FFFE 0000 FFD9", as_decoder, "D8@0 bad_length", nullptr},
      {"other bytes in place", "FFD8 00 FFD9", in_place, "D8@0 not_marker", nullptr},
      {"other bytes as the decoder", "FFD8 0011 FFD9", as_decoder, "D8@0 D9@4 end", nullptr},
      // Written by this program and libjpeg, a stream has no fill bytes: in place, the
      // second 0xFF is a code.
      {"fill bytes in place", "FFD8 FFFF FFE1 0002", in_place, "D8@0 cut", "D8@0 FF@2+65503 end"},
      {"fill bytes as the decoder", "FFD8 FFFF FFE1 0002 FFD9", as_decoder, "D8@0 E1@4+0 D9@8 end",
       nullptr},
      {"fill bytes to the end", "FFD8 FFFF FF", as_decoder, "D8@0 cut", nullptr},
      {"stuffed zeros and RSTn", "FFD8 FFDA 0002 12FF 0034 FFD3 56FF 00FF D9", as_decoder,
       "D8@0 DA@2+0 D3@10 D9@15 end", nullptr},
      {"TEM", "FFD8 FF01 FFD9", in_place, "D8@0 01@2 D9@4 end", nullptr},
  };
  for (const WalkCase& c : cases) {
    const Bytes bytes = hex(c.bytes);
    EXPECT_EQ(describe_walk(memory_segments(bytes.data(), bytes.size(), 0), c.search), c.walk)
        << c.name;
    const StreamFile file(bytes);
    const char* const expected = c.descriptor_walk ? c.descriptor_walk : c.walk;
    // A window of three bytes moves inside every marker and length word.
    for (size_t window_size : {size_t{3}, size_t{4096}}) {
      unsigned char window[4096];
      EXPECT_EQ(describe_walk(descriptor_segments(file.fd(), window, window_size, 0), c.search),
                expected)
          << c.name << ", window " << window_size;
    }
  }
}

TEST(SegmentWalker, ReportsAReadError) {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  unsigned char window[16];
  SegmentReader reader = descriptor_segments(directory, window, sizeof window, 0);
  MarkerSegment s;
  EXPECT_EQ(next_segment(&reader, MarkerSearch::as_decoder, &s), SegmentStep::unread);
  close(directory);
}

TEST(SegmentWalker, EntropyCodedDataEndsAtTheNextMarkerOtherThanRestart) {
  const struct {
    const char* bytes;
    long long end;
  } cases[] = {
      {"12FF 0034 FFD0 56FF D9", 7},  // stuffed zero and RST0 passed over
      {"FFD7 FF00 FFDA", 4},          // RST7, then the next scan
      {"1234", 2},                    // no marker: the end of the stream
      {"12FF", 1},                    // a 0xFF that nothing follows
      {"FFFF D9", 0},                 // the marker begins at its fill byte
      {"", 0},
  };
  for (const auto& c : cases) {
    const Bytes bytes = hex(c.bytes);
    SegmentReader reader = memory_segments(bytes.data(), bytes.size(), 0);
    EXPECT_EQ(entropy_coded_end(&reader), c.end) << c.bytes;
    EXPECT_EQ(reader.at, c.end) << c.bytes;
  }
  // Over windows of a descriptor: the marker's 0xFF the last byte of one.
  const Bytes long_scan = filled(8191, 0x55) + hex("FF00 FFD1") + filled(4000, 0x55) + hex("FFD9");
  const StreamFile file(long_scan);
  for (size_t window_size : {size_t{3}, size_t{4096}}) {
    unsigned char window[4096];
    SegmentReader reader = descriptor_segments(file.fd(), window, window_size, 0);
    EXPECT_EQ(entropy_coded_end(&reader), 8191 + 4 + 4000) << "window " << window_size;
  }
}

TEST(SegmentCodes, FrameHeadersAreTheSofCodesButDhtJpgAndDac) {
  // C0 .. CF: '-' not a frame (DHT, JPG, DAC), 's' sequential, 'p' progressive.
  const char kinds[] = "ssps-sps-sps-sps";
  for (int code = 0xC0; code <= 0xCF; ++code) {
    const char kind = kinds[code - 0xC0];
    EXPECT_EQ(is_frame_code(code), kind != '-') << std::hex << code;
    EXPECT_EQ(is_progressive_frame_code(code), kind == 'p') << std::hex << code;
  }
  for (int code : {0x00, 0x01, 0xBF, 0xD0, 0xD8, 0xDA, 0xE0, 0xFE, 0xFF})
    EXPECT_FALSE(is_frame_code(code)) << std::hex << code;
  for (int code = 0; code <= 0xFF; ++code)
    EXPECT_EQ(stands_alone(code), code == 0x01 || (code >= 0xD0 && code <= 0xD9)) << code;
}

// ---- the callers --------------------------------------------------------------------

Bytes table(size_t size, unsigned char first) {
  Bytes data = filled(size, 0x11);
  if (size > 0) data[0] = first;
  return data;
}

Bytes merged(const Bytes& input) {
  Bytes bytes = input;
  bytes.resize(merge_table_segments(bytes.data(), bytes.size()));
  return bytes;
}

TEST(MergeTableSegments, MergesAdjacentTablesAndCopiesScansAsTheyAre) {
  const Bytes soi = hex("FFD8"), eoi = hex("FFD9");
  const Bytes q0 = table(65, 0x00), q1 = table(65, 0x01), h0 = table(20, 0x00),
              h1 = table(20, 0x10), h2 = table(18, 0x01), h3 = table(18, 0x11);
  const Bytes sof = segment(0xC2, table(11, 8)), sos = segment(0xDA, table(8, 1));
  // Inside the scans, bytes that would read as table segments after a stuffed zero or
  // a restart marker: the walk must pass over them.
  const Bytes scan1 = hex("12FF 00DB 0004 FFD0 C400 0611");
  const Bytes scan2 = hex("FF00 FFD7 22");
  const Bytes input = soi + segment(0xDB, q0) + segment(0xDB, q1) + sof + segment(0xC4, h0) +
                      segment(0xC4, h1) + sos + scan1 + segment(0xC4, h2) + segment(0xC4, h3) +
                      sos + scan2 + eoi;
  const Bytes expected = soi + segment(0xDB, q0 + q1) + sof + segment(0xC4, h0 + h1) + sos + scan1 +
                         segment(0xC4, h2 + h3) + sos + scan2 + eoi;
  EXPECT_EQ(merged(input), expected);
  // DQT and DHT are never merged with each other, nor across another segment.
  const Bytes apart = soi + segment(0xDB, q0) + segment(0xC4, h0) + segment(0xDB, q1) +
                      segment(0xFE, table(3, 0)) + segment(0xDB, q0) + eoi;
  EXPECT_EQ(merged(apart), apart);
}

TEST(MergeTableSegments, KeepsEveryLengthWordWithin0xFFFF) {
  const Bytes soi = hex("FFD8"), eoi = hex("FFD9");
  // Data lengths: the first segment's length word plus the next one's data, at most 0xFFFF.
  const struct {
    size_t first, second, third;
    std::vector<std::vector<size_t>> segments;  // the data lengths of each merged segment
  } cases[] = {
      {0xFFFD - 100, 100, 0, {{0xFFFD - 100, 100}}},  // exactly 0xFFFF
      {0xFFFD - 100, 101, 0, {{0xFFFD - 100}, {101}}},
      {0x7FFD, 0x7FFD, 0x10, {{0x7FFD, 0x7FFD}, {0x10}}},
      {0x10, 0xFFFD, 0x10, {{0x10}, {0xFFFD}, {0x10}}},
  };
  for (const auto& c : cases) {
    Bytes input = soi;
    Bytes expected = soi;
    unsigned char first = 0;
    std::vector<Bytes> pieces;
    for (size_t size : {c.first, c.second, c.third})
      if (size > 0) {
        pieces.push_back(table(size, first++));
        input = input + segment(0xC4, pieces.back());
      }
    size_t piece = 0;
    for (const auto& group : c.segments) {
      Bytes data;
      for (size_t k = 0; k < group.size(); ++k) data = data + pieces[piece++];
      expected = expected + segment(0xC4, data);
    }
    EXPECT_EQ(merged(input + eoi), expected + eoi) << c.first << " " << c.second << " " << c.third;
  }
}

TEST(MergeTableSegments, CopiesWhatIsNotAWholeSegmentAsItIs) {
  const Bytes soi = hex("FFD8");
  const Bytes q0 = table(5, 0), q1 = table(5, 1);
  const Bytes tables = soi + segment(0xDB, q0) + segment(0xDB, q1);
  const Bytes merged_tables = soi + segment(0xDB, q0 + q1);
  const Bytes rests[] = {
      hex("FF"),                                  // cut in the marker
      hex("FFDB 00"),                             // cut in the length word
      hex("FFDB 0010 0102"),                      // a length over the data left
      hex("FFDB 0000") + segment(0xDB, q0),       // length 0
      hex("FFDB 0001") + segment(0xDB, q0),       // length 1
      hex("00") + segment(0xDB, q0),              // not a marker
      hex("FFD9") + segment(0xDB, q0),            // after EOI
      hex("FFD0") + segment(0xDB, q0),            // a marker that stands alone
      segment(0xDA, table(2, 0)) + hex("12 FF"),  // a scan whose data ends the stream
  };
  for (const Bytes& rest : rests) EXPECT_EQ(merged(tables + rest), merged_tables + rest);
  for (const char* tiny : {"", "FF", "FFD8"}) EXPECT_EQ(merged(hex(tiny)), hex(tiny)) << tiny;
}

TEST(HeaderEnd, IsTheFirstDhtOrSosOrWhereTheSegmentsEnd) {
  const Bytes start = hex("FFD8") + segment(0xDB, table(65, 0)) + segment(0xC2, table(11, 8));
  const long long after = static_cast<long long>(start.size());
  const struct {
    Bytes rest;
    long long end;  // from the end of `start`
  } cases[] = {
      {segment(0xC4, table(20, 0)) + segment(0xDA, table(8, 1)), 0},
      {segment(0xFE, table(3, 0)) + segment(0xDA, table(8, 1)), 7},
      {hex("FFD9") + segment(0xC4, table(20, 0)), 0},
      {Bytes{}, 0},
      {hex("FFC4 0020 00"), 0},  // a cut segment: the header ends where it begins
      {hex("FFE1 0020 00"), 0},
      {hex("FFE1 0000") + segment(0xC4, table(20, 0)), 0},
      {hex("FFE1"), 0},
  };
  for (const auto& c : cases) {
    const Bytes bytes = start + c.rest;
    EXPECT_EQ(static_cast<long long>(header_end(bytes.data(), bytes.size())), after + c.end);
  }
  for (const char* tiny : {"", "FF", "FFD8"}) {
    const Bytes bytes = hex(tiny);
    EXPECT_EQ(header_end(bytes.data(), bytes.size()), bytes.size()) << tiny;
  }
}

bool progressive_output(const Bytes& bytes) {
  const StreamFile file(bytes);
  auto output = std::make_unique<TempOutput>();  // not claimed: the stream's own descriptor
  output->stream = file.file;
  return output_is_progressive(*output);
}

TEST(OutputIsProgressive, ReadsTheFirstFrameHeader) {
  const Bytes soi = hex("FFD8"), frame = table(11, 8);
  const struct {
    const char* name;
    Bytes bytes;
    bool progressive;
  } cases[] = {
      {"SOF0", soi + segment(0xC0, frame), false},
      {"SOF2", soi + segment(0xC2, frame), true},
      {"SOF10", soi + segment(0xCA, frame), true},
      {"SOF9", soi + segment(0xC9, frame), false},
      {"DHT before SOF2", soi + segment(0xC4, table(20, 0)) + segment(0xC2, frame), true},
      {"JPG before SOF2", soi + segment(0xC8, table(2, 0)) + segment(0xC2, frame), true},
      {"DAC before SOF14", soi + segment(0xCC, table(2, 0)) + segment(0xCE, frame), true},
      {"the first frame only", soi + segment(0xC1, frame) + segment(0xC2, frame), false},
      {"past a segment larger than the window",
       soi + segment(0xE2, table(60000, 0)) + segment(0xC2, frame), true},
      {"no frame", soi + segment(0xDB, table(65, 0)), false},
      {"a cut segment before the frame", soi + hex("FFE1 00"), false},
      {"only SOI", soi, false},
  };
  for (const auto& c : cases) EXPECT_EQ(progressive_output(c.bytes), c.progressive) << c.name;
}

TEST(OutputIsProgressive, FindsTheFrameAfterAnyNumberOfSegments) {
  // The walk ends where the file does, not after a count of segments (the program keeps
  // far fewer, but nothing in the walk depends on that).
  Bytes bytes = hex("FFD8");
  const Bytes comment = hex("FFFE 0002");
  for (int k = 0; k < 100001; ++k) bytes.insert(bytes.end(), comment.begin(), comment.end());
  EXPECT_TRUE(progressive_output(bytes + segment(0xC2, table(11, 8))));
}

// ---- the search for a segment by code and identifier ---------------------------------

const Bytes mpf_identifier = {'M', 'P', 'F', 0};

Bytes mpf_segment(size_t extra) { return segment(0xE2, mpf_identifier + filled(extra, 0x2A)); }

TEST(FindSegment, FindsSegmentsAsTheDecoderDoesUpToTheScan) {
  const Bytes soi = hex("FFD8"), exif = segment(0xE1, table(30, 'E'));
  const Bytes icc = segment(0xE2, Bytes{'I', 'C', 'C', '_'} + filled(20, 1));
  const Bytes sos = segment(0xDA, table(8, 1));
  const long long first = 2 + 34 + 4;  // the MPF data after SOI and the Exif segment
  const struct {
    const char* name;
    Bytes bytes;
    int count;
    long long data_at;
  } cases[] = {
      {"after Exif", soi + exif + mpf_segment(10) + sos, 1, first},
      {"fill bytes before it", soi + exif + hex("FFFF") + mpf_segment(10), 1, first + 2},
      {"other bytes before it", soi + exif + hex("0012") + mpf_segment(10), 1, first + 2},
      {"RSTn and TEM before it", soi + exif + hex("FFD3 FF01") + mpf_segment(10), 1, first + 4},
      {"another APP2 before it", soi + icc + exif + mpf_segment(10), 1, first + 28},
      {"two", soi + exif + mpf_segment(10) + mpf_segment(3), 2, first},
      {"after the scan", soi + exif + sos + mpf_segment(10), 0, 0},
      {"after EOI", soi + exif + hex("FFD9") + mpf_segment(10), 0, 0},
      {"after a length 0", soi + hex("FFE1 0000") + mpf_segment(10), 0, 0},
      {"too short for the identifier", soi + segment(0xE2, Bytes{'M', 'P', 'F'}), 0, 0},
      {"its identifier cut by the end", soi + hex("FFE2 0010 4D50"), 0, 0},
      {"past a segment larger than the window",
       soi + segment(0xE1, table(6000, 'E')) + mpf_segment(10), 1, 2 + 6004 + 4},
      {"no SOI", exif + mpf_segment(10), 0, 0},
  };
  for (const auto& c : cases) {
    const StreamFile file(c.bytes);
    SegmentPlace place;
    EXPECT_TRUE(find_segment(file.fd(), 0xE2, mpf_identifier.data(), mpf_identifier.size(), &place))
        << c.name;
    EXPECT_EQ(place.count, c.count) << c.name;
    if (c.count == 0) continue;
    EXPECT_EQ(place.data_at, c.data_at) << c.name;
    EXPECT_EQ(place.data_length, 14u) << c.name;
  }
}

TEST(FindSegment, FailsOnAReadErrorOnly) {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  SegmentPlace place;
  EXPECT_FALSE(find_segment(directory, 0xE2, mpf_identifier.data(), mpf_identifier.size(), &place));
  close(directory);
}

}  // namespace
