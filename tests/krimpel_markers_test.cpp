// End-to-end tests of krimpel's metadata segments: which COM, APP1 and APP13 segments reach
// the output (byte for byte, in input order, right after the output's own JFIF or Adobe
// segment), the marker label of the result line, and the same through -m and its lossless retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "krimpel_cli.h"
#include "support.h"

namespace {

// Deterministic bytes of any value, for segments whose content must not matter.
Bytes noise_bytes(size_t size, unsigned seed) {
  Bytes out(size);
  unsigned state = seed * 2654435761u + 1;
  for (unsigned char& b : out) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 23);
  }
  return out;
}

// Short readable names for failure messages: "0xE1(106)".
std::string describe(const std::vector<Segment>& segments) {
  std::string text = "[";
  for (const Segment& s : segments) {
    char piece[32];
    std::snprintf(piece, sizeof piece, "%s0x%02X(%zu)", text.size() > 1 ? " " : "", s.code,
                  s.data.size());
    text += piece;
  }
  return text + "]";
}

bool starts_with(const Bytes& data, const char* prefix, size_t n) {
  return data.size() >= n && std::equal(prefix, prefix + n, data.begin());
}

// The segment libjpeg writes itself ahead of ours: JFIF APP0 for gray and YCbCr output, Adobe
// APP14 for CMYK. Exactly one of them, and it must be the first segment after SOI.
void expect_own_header_first(const Bytes& output, int components) {
  std::vector<Segment> all = list_segments(output);
  ASSERT_FALSE(all.empty()) << "output has no segments";
  ASSERT_TRUE(output.size() >= 2 && output[0] == 0xFF && output[1] == 0xD8) << "output lacks SOI";
  if (components == 4) {
    EXPECT_EQ(all[0].code, 0xEE);
    EXPECT_TRUE(starts_with(all[0].data, "Adobe", 5)) << "first segment is not Adobe APP14";
  } else {
    EXPECT_EQ(all[0].code, 0xE0);
    EXPECT_TRUE(starts_with(all[0].data, "JFIF\0", 5)) << "first segment is not JFIF APP0";
  }
}

// The output's metadata must be its own header segment followed directly by `expected`, and
// nothing else: no dropped kind, no duplicate, no segment moved behind the tables.
void expect_metadata(const Bytes& output, int components, const std::vector<Segment>& expected) {
  expect_own_header_first(output, components);
  std::vector<Segment> all = list_segments(output);
  std::vector<Segment> meta = metadata_segments(output);
  ASSERT_FALSE(meta.empty());
  std::vector<Segment> kept(meta.begin() + 1, meta.end());
  EXPECT_TRUE(same_segments(kept, expected))
      << "output metadata after its own header: " << describe(kept)
      << "\nexpected: " << describe(expected);
  // Contiguous: the first 1 + n segments of the whole list are exactly the metadata ones.
  ASSERT_GE(all.size(), meta.size());
  std::vector<Segment> head(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(meta.size()));
  EXPECT_TRUE(same_segments(head, meta))
      << "metadata not directly after the own header: " << describe(all);
}

// The whole result line of one forced file: name, header, label and status pieces, `retry` (the
// retry notice or nothing), then the sizes and the verdict, with the sizes the files really have.
std::string result_line(const std::string& name, const ImageSpec& image, const std::string& label,
                        size_t input_size, size_t output_size, const std::string& retry = "",
                        const std::string& dropped = "") {
  const long in = static_cast<long>(input_size), out = static_cast<long>(output_size);
  char sizes[128];
  std::snprintf(sizes, sizeof sizes, "%ld --> %ld bytes (%0.2f%%), ", in, out,
                (in - out) * 100.0 / in);
  return name + " " + std::to_string(image.width) + "x" + std::to_string(image.height) + " " +
         std::to_string(image.components * 8) + "bit " + label + " [OK] " + retry + dropped +
         sizes + "optimized.\n";
}

// The scratch fixture with krimpel run in it (or in a directory below it); -f is always given
// so that every output is kept, whether or not it shrank.
class MarkerRun : public Krimpel {
 protected:
  ProcessResult run_krimpel(const std::vector<std::string>& options,
                            const std::vector<std::string>& files, const std::string& cwd = "") {
    std::vector<std::string> argv{krimpel_path, "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), files.begin(), files.end());
    return run_program(argv, cwd.empty() ? dir_ : cwd);
  }
};

ImageSpec picture(int width, int height, int components = 3) {
  ImageSpec recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.components = components;
  return recipe;
}

ImageSpec without_jfif(ImageSpec recipe) {
  recipe.jfif = false;
  return recipe;
}

// ---- the case table --------------------------------------------------------------------
struct MarkerCase {
  std::string name;
  ImageSpec image;
  std::vector<Segment> segments;  // inserted right after SOI and the picture's own APP0/APP14
  std::vector<std::string> options;
  std::string label;
  std::vector<int> kept;  // indices into `segments` of what the output must hold, in order
  Bytes tail = {};        // bytes after EOI, as cameras append a preview image
};

const Segment comment_first{0xFE, text_bytes("first comment")};
const Segment comment_second{0xFE, text_bytes("second comment, between Exif and IPTC")};

std::vector<Segment> four_segments() {
  return {
      comment_first, {0xE1, exif_payload(300, 1)}, comment_second, {0xED, iptc_payload(120, 2)}};
}

std::vector<MarkerCase> marker_cases() {
  const ImageSpec plain = picture(64, 48);
  const Bytes identifier = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<MarkerCase> cases = {
      // COM, Exif, COM, IPTC: kinds are not grouped, and each strip option removes its kind only.
      {"four_segments_default", plain, four_segments(), {}, "Exif/IPTC ", {0, 1, 2, 3}},
      {"four_segments_strip_com", plain, four_segments(), {"--strip-com"}, "Exif/IPTC ", {1, 3}},
      {"four_segments_strip_exif", plain, four_segments(), {"--strip-exif"}, "IPTC ", {0, 2, 3}},
      {"four_segments_strip_iptc", plain, four_segments(), {"--strip-iptc"}, "Exif ", {0, 1, 2}},
      {"four_segments_strip_all", plain, four_segments(), {"--strip-all"}, "JFIF ", {}},
      {"four_segments_strip_com_and_iptc",
       plain,
       four_segments(),
       {"--strip-com", "--strip-iptc"},
       "Exif ",
       {1}},
      // The label falls through to the library's own view of APP0/APP14 once Exif is stripped.
      {"exif_only_segment", without_jfif(plain), {{0xE1, exif_payload(200, 3)}}, {}, "Exif ", {0}},
      {"exif_only_segment_strip_exif",
       without_jfif(plain),
       {{0xE1, exif_payload(200, 3)}},
       {"--strip-exif"},
       "Unknown ",
       {}},
      {"no_segments_no_jfif", without_jfif(plain), {}, {}, "Unknown ", {}},
      {"grayscale_jfif", picture(40, 40, 1), {{0xFE, text_bytes("gray")}}, {}, "JFIF ", {0}},
      {"cmyk_adobe", picture(48, 32, 4), {{0xE1, exif_payload(100, 4)}}, {}, "Exif ", {0}},
      {"cmyk_adobe_strip_exif",
       picture(48, 32, 4),
       {{0xE1, exif_payload(100, 4)}},
       {"--strip-exif"},
       "Adobe ",
       {}},
      // A comment does not make a label.
      {"comment_only", plain, {{0xFE, text_bytes("just a comment")}}, {}, "JFIF ", {0}},
      // APP1 segments that are not Exif: XMP, near misses of the identifier, too short ones.
      {"xmp_app1_dropped", plain, {{0xE1, xmp_payload(400)}}, {}, "JFIF ", {}},
      {"app1_identifier_only", plain, {{0xE1, identifier}}, {}, "Exif ", {0}},
      {"app1_five_bytes",
       plain,
       {{0xE1, Bytes(identifier.begin(), identifier.begin() + 5)}},
       {},
       "JFIF ",
       {}},
      {"app1_empty", plain, {{0xE1, {}}}, {}, "JFIF ", {}},
      {"app1_near_miss_identifiers",
       plain,
       {{0xE1, text_bytes(std::string("Exif\0\1rest", 10))},
        {0xE1, text_bytes(std::string("exif\0\0rest", 10))},
        {0xE1, text_bytes(std::string("Exif  rest", 10))}},
       {},
       "JFIF ",
       {}},
      {"short_app1_before_exif",
       plain,
       {{0xE1, text_bytes("Exi")}, {0xE1, exif_payload(64, 5)}},
       {},
       "Exif ",
       {1}},
      // Several Exif segments are all copied, a comment between them stays between them.
      {"two_exif",
       plain,
       {{0xE1, exif_payload(90, 6)}, {0xFE, text_bytes("between")}, {0xE1, exif_payload(70, 7)}},
       {},
       "Exif ",
       {0, 1, 2}},
      {"two_exif_strip_exif",
       plain,
       {{0xE1, exif_payload(90, 6)}, {0xFE, text_bytes("between")}, {0xE1, exif_payload(70, 7)}},
       {"--strip-exif"},
       "JFIF ",
       {1}},
      // APP13 counts as IPTC whatever it holds, also with no data at all.
      {"app13_arbitrary_content", plain, {{0xED, noise_bytes(77, 8)}}, {}, "IPTC ", {0}},
      {"app13_empty", plain, {{0xED, {}}}, {}, "IPTC ", {0}},
      {"app13_strip_iptc", plain, {{0xED, noise_bytes(77, 8)}}, {"--strip-iptc"}, "JFIF ", {}},
      {"app13_and_exif_label",
       plain,
       {{0xED, iptc_payload(60, 9)}, {0xE1, exif_payload(60, 9)}},
       {},
       "Exif/IPTC ",
       {0, 1}},
      {"empty_comment", plain, {{0xFE, {}}}, {}, "JFIF ", {0}},
      // The largest payload a segment can have, for each kept kind.
      {"largest_comment", plain, {{0xFE, noise_bytes(65533, 10)}}, {}, "JFIF ", {0}},
      {"largest_exif", plain, {{0xE1, exif_payload(65533, 11)}}, {}, "Exif ", {0}},
      {"largest_app13", plain, {{0xED, iptc_payload(65533, 12)}}, {}, "IPTC ", {0}},
      {"largest_of_each_kind",
       plain,
       {{0xE1, exif_payload(65533, 13)},
        {0xFE, noise_bytes(65533, 14)},
        {0xED, iptc_payload(65533, 15)}},
       {},
       "Exif/IPTC ",
       {0, 1, 2}},
      // Every other application segment is dropped, wherever it stands among the kept ones.
      {"other_application_segments_dropped",
       plain,
       {{0xE2, icc_payload(500, 16)},
        {0xFE, text_bytes("kept 1")},
        {0xE0, text_bytes(std::string("AVI1\0\0\0\0", 8))},
        {0xE3, noise_bytes(20, 17)},
        {0xE1, exif_payload(80, 18)},
        {0xE4, noise_bytes(1, 19)},
        {0xE5, {}},
        {0xE6, noise_bytes(30, 20)},
        {0xE7, noise_bytes(30, 21)},
        {0xE8, noise_bytes(30, 22)},
        {0xE9, noise_bytes(30, 23)},
        {0xEA, noise_bytes(30, 24)},
        {0xEB, noise_bytes(30, 25)},
        {0xED, iptc_payload(50, 26)},
        {0xEC, text_bytes(std::string("Ducky\0\1\0\4\0\0\0\x50\0\0", 15))},
        {0xEE, text_bytes("NotAdobeAtAll")},
        {0xEF, noise_bytes(30, 27)},
        {0xFE, text_bytes("kept 2")}},
       {},
       "Exif/IPTC ",
       {1, 4, 13, 17}},
      {"jfif_and_adobe",
       [] {
         ImageSpec s = picture(64, 48);
         s.adobe = true;
         return s;
       }(),
       {},
       {},
       "Adobe ",
       {}},
      {"jfif_and_adobe_with_comment",
       [] {
         ImageSpec s = picture(64, 48);
         s.adobe = true;
         return s;
       }(),
       {{0xFE, text_bytes("c")}},
       {},
       "Adobe ",
       {0}},
  };

  // Files as cameras and photo tools write them: larger pictures, restart intervals,
  // progressive coding, an Exif block with IFDs, a several-KB MakerNote and an embedded JPEG
  // thumbnail (its own SOI, COM and EOI inside the APP1 data), XMP and ICC beside it, and a
  // preview image after EOI.
  ImageSpec camera = picture(320, 240);
  camera.quality = 92;
  ImageSpec camera_422 = camera;
  camera_422.h_samp = 2;
  camera_422.v_samp = 1;
  camera_422.restart_interval = 4;
  camera_422.jfif = false;
  ImageSpec edited = picture(200, 150);
  edited.progressive = true;
  edited.h_samp = edited.v_samp = 1;
  const Bytes preview = make_jpeg(picture(32, 24));
  cases.push_back({"camera_exif_thumbnail_then_icc",
                   camera,
                   {{0xE1, exif_camera_payload(9000)}, {0xE2, icc_payload(3144, 30)}},
                   {},
                   "Exif ",
                   {0}});
  cases.push_back({"camera_exif_largest_thumbnail",
                   without_jfif(camera),
                   {{0xE1, exif_camera_payload(59000)},
                    {0xE1, xmp_payload(5000)},
                    {0xE2, icc_payload(560, 31)}},
                   {},
                   "Exif ",
                   {0}});
  cases.push_back({"camera_restarts_mpf_and_preview",
                   camera_422,
                   {{0xE1, exif_camera_payload(4000)},
                    {0xE2, text_bytes(std::string("MPF\0MM\0\x2a\0\0\0\x08", 12))},
                    {0xED, iptc_payload(2000, 32)}},
                   {},
                   "Exif/IPTC ",
                   {0, 2},
                   preview});
  cases.push_back({"edited_progressive_all_kinds",
                   edited,
                   {{0xE1, exif_camera_payload(12000)},
                    {0xE1, xmp_payload(9000)},
                    {0xE2, icc_payload(60000, 33)},
                    {0xED, iptc_payload(8000, 34)},
                    {0xEE, text_bytes(std::string("Ducky\0\0\0", 8))},
                    {0xFE, text_bytes("edited")}},
                   {},
                   "Exif/IPTC ",
                   {0, 3, 5}});
  cases.push_back({"edited_progressive_strip_exif",
                   edited,
                   {{0xE1, exif_camera_payload(12000)},
                    {0xE2, icc_payload(60000, 33)},
                    {0xFE, text_bytes("x")}},
                   {"--strip-exif"},
                   "JFIF ",
                   {2}});
  return cases;
}

// gtest names a failing row by this instead of a dump of its bytes.
void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.name; }

std::vector<Segment> expected_segments(const MarkerCase& c) {
  std::vector<Segment> expected;
  for (int k : c.kept) expected.push_back(c.segments[static_cast<size_t>(k)]);
  return expected;
}

// The -v note of the segments the case does not keep.
std::string dropped_note_of(const MarkerCase& c) {
  std::vector<Segment> dropped;
  for (size_t k = 0; k < c.segments.size(); ++k)
    if (std::find(c.kept.begin(), c.kept.end(), static_cast<int>(k)) == c.kept.end())
      dropped.push_back(c.segments[k]);
  return dropped_note(dropped_tally(dropped));
}

Bytes input_of(const MarkerCase& c) {
  return append_bytes(insert_segments(make_jpeg(c.image), c.segments), c.tail);
}

std::string case_name(const testing::TestParamInfo<MarkerCase>& info) { return info.param.name; }

// ---- lossless: segments, label, coefficients and pixels ---------------------------------
class LosslessMarkers : public MarkerRun, public testing::WithParamInterface<MarkerCase> {};

TEST_P(LosslessMarkers, KeptSegmentsLabelAndPixels) {
  const MarkerCase& c = GetParam();
  const Bytes input = input_of(c);
  put("in.jpg", input);

  ProcessResult run = run_krimpel(c.options, {"in.jpg"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Bytes output = read_file(at("in.jpg"));
  EXPECT_EQ(run.out, result_line("in.jpg", c.image, c.label, input.size(), output.size()));
  expect_metadata(output, c.image.components, expected_segments(c));
  EXPECT_TRUE(same_coefficients(input, output));
  const Pixels before = decode_pixels(input), after = decode_pixels(output);
  ASSERT_GT(after.components, 0) << "output does not decode";
  EXPECT_EQ(after.width, before.width);
  EXPECT_EQ(after.height, before.height);
  EXPECT_TRUE(after.samples == before.samples) << "pixels changed";
}

INSTANTIATE_TEST_SUITE_P(Table, LosslessMarkers, testing::ValuesIn(marker_cases()), case_name);

// ---- lossy: the same copy after the encoder's own header --------------------------------
// Inputs at quality 98 so that -m 90 surely shrinks them and no retry happens.
class LossyMarkers : public MarkerRun, public testing::WithParamInterface<MarkerCase> {};

TEST_P(LossyMarkers, KeptSegmentsAndLabel) {
  MarkerCase c = GetParam();
  c.image.quality = 98;
  const Bytes input = input_of(c);
  put("in.jpg", input);

  std::vector<std::string> options = c.options;
  options.insert(options.begin(), {"-m90", "-v"});
  ProcessResult run = run_krimpel(options, {"in.jpg"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Bytes output = read_file(at("in.jpg"));
  // Forced, a file with data after its end is replaced with that data carried over.
  EXPECT_EQ(run.out, result_line("in.jpg", c.image, c.label, input.size(), output.size(), "",
                                 dropped_note_of(c)));
  expect_metadata(output, c.image.components, expected_segments(c));
  EXPECT_EQ(bytes_after_eoi(output), c.tail.size());
  EXPECT_TRUE(Bytes(output.end() - static_cast<std::ptrdiff_t>(c.tail.size()), output.end()) ==
              c.tail);
  EXPECT_FALSE(same_coefficients(input, output)) << "the output was not recompressed";
  const Pixels after = decode_pixels(output);
  ASSERT_GT(after.components, 0) << "output does not decode";
  EXPECT_EQ(after.width, c.image.width);
  EXPECT_EQ(after.height, c.image.height);
}

std::vector<MarkerCase> lossy_cases() {
  std::vector<MarkerCase> picked;
  for (const MarkerCase& c : marker_cases())
    for (const char* name :
         {"four_segments_default", "four_segments_strip_exif", "four_segments_strip_all",
          "exif_only_segment_strip_exif", "cmyk_adobe", "cmyk_adobe_strip_exif", "app1_five_bytes",
          "largest_of_each_kind", "other_application_segments_dropped", "jfif_and_adobe",
          "camera_exif_thumbnail_then_icc", "camera_restarts_mpf_and_preview"})
      if (c.name == name) picked.push_back(c);
  return picked;
}

INSTANTIATE_TEST_SUITE_P(Table, LossyMarkers, testing::ValuesIn(lossy_cases()), case_name);

// ---- lossy pass that does not shrink, then the lossless retry ---------------------------
// -m 100 from a quality-75 input grows the image data, so the file goes round again: the line
// shows one label and the retry notice, and the final output holds each segment once.
class RetryMarkers : public MarkerRun, public testing::WithParamInterface<MarkerCase> {};

TEST_P(RetryMarkers, LabelOnceSegmentsOnce) {
  MarkerCase c = GetParam();
  c.image.quality = 75;
  const Bytes input = input_of(c);
  put("in.jpg", input);

  std::vector<std::string> options = c.options;
  options.insert(options.begin(), {"-m100", "-v"});
  ProcessResult run = run_krimpel(options, {"in.jpg"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Bytes output = read_file(at("in.jpg"));
  EXPECT_EQ(run.out, result_line("in.jpg", c.image, c.label, input.size(), output.size(),
                                 "(retry w/lossless) ", dropped_note_of(c)));
  expect_metadata(output, c.image.components, expected_segments(c));
  EXPECT_TRUE(same_coefficients(input, output)) << "the final output is not the lossless one";
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"in.jpg"}) << "a temporary output was left";
}

std::vector<MarkerCase> retry_cases() {
  std::vector<MarkerCase> picked;
  for (const MarkerCase& c : marker_cases())
    for (const char* name :
         {"four_segments_default", "four_segments_strip_com", "largest_of_each_kind", "cmyk_adobe",
          "camera_exif_thumbnail_then_icc"})
      if (c.name == name) picked.push_back(c);
  return picked;
}

INSTANTIATE_TEST_SUITE_P(Table, RetryMarkers, testing::ValuesIn(retry_cases()), case_name);

// ---- several files in one run ----------------------------------------------------------
// What one file's markers said must not colour the next file's label or output, and the strip
// flags hold for every file of the run.
class MarkersAcrossFiles : public MarkerRun {};

TEST_F(MarkersAcrossFiles, EachFileLabelledAndCopiedOnItsOwn) {
  const ImageSpec plain = picture(64, 48);
  const std::vector<Segment> rich = four_segments();
  const Bytes with_all = insert_segments(make_jpeg(plain), rich);
  const Bytes bare = make_jpeg(without_jfif(plain));
  const Bytes iptc_only = insert_segments(make_jpeg(plain), {{0xED, iptc_payload(40, 3)}});
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--strip-com"}}) {
    SCOPED_TRACE(options.empty() ? "default" : options[0]);
    // A directory of its own for each run.
    const std::string run_dir = make_dir(options.empty() ? "default" : "strip-com");
    write_file(run_dir + "/a.jpg", with_all);
    write_file(run_dir + "/b.jpg", bare);
    write_file(run_dir + "/c.jpg", iptc_only);
    write_file(run_dir + "/d.jpg", with_all);
    ProcessResult run = run_krimpel(options, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, run_dir);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Bytes a = read_file(run_dir + "/a.jpg"), b = read_file(run_dir + "/b.jpg"),
                c = read_file(run_dir + "/c.jpg"), d = read_file(run_dir + "/d.jpg");
    EXPECT_EQ(run.out, result_line("a.jpg", plain, "Exif/IPTC ", with_all.size(), a.size()) +
                           result_line("b.jpg", plain, "Unknown ", bare.size(), b.size()) +
                           result_line("c.jpg", plain, "IPTC ", iptc_only.size(), c.size()) +
                           result_line("d.jpg", plain, "Exif/IPTC ", with_all.size(), d.size()));
    std::vector<Segment> rich_kept =
        options.empty() ? rich : std::vector<Segment>{rich[1], rich[3]};
    expect_metadata(a, 3, rich_kept);
    expect_metadata(b, 3, {});
    expect_metadata(c, 3, {{0xED, iptc_payload(40, 3)}});
    expect_metadata(d, 3, rich_kept);
  }
}

// ---- segments between the scans of a progressive file -----------------------------------
// The copy runs after the image data has been read, so a comment or Exif segment that stands
// between two scans is copied too, behind the ones of the header; it takes no part in the
// label, which is printed before the scans are read.
class MarkersBetweenScans : public MarkerRun {};

TEST_F(MarkersBetweenScans, CopiedAfterTheHeaderOnesWithoutChangingTheLabel) {
  ImageSpec recipe = picture(64, 48);
  recipe.progressive = true;
  const Segment header_comment{0xFE, text_bytes("in the header")};
  const Segment scan_comment{0xFE, text_bytes("between scans")};
  const Segment scan_exif{0xE1, exif_payload(50, 40)};
  const Segment scan_xmp{0xE1, xmp_payload(200)};
  const Bytes input = insert_before_scan(insert_segments(make_jpeg(recipe), {header_comment}), 1,
                                         {scan_comment, scan_xmp, scan_exif});
  const std::vector<Segment> input_header = metadata_segments(input);
  ASSERT_EQ(input_header.size(), 2u)
      << "fixture: the scan segments must stand behind the first scan";
  ASSERT_TRUE(same_segments({input_header[1]}, {header_comment}));

  put("in.jpg", input);
  ProcessResult run = run_krimpel({}, {"in.jpg"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Bytes output = read_file(at("in.jpg"));
  EXPECT_EQ(run.out, result_line("in.jpg", recipe, "JFIF ", input.size(), output.size()));
  expect_metadata(output, 3, {header_comment, scan_comment, scan_exif});
  EXPECT_TRUE(same_coefficients(input, output));
}

// ---- --keep=orientation -----------------------------------------------------------------
// Under a strip option that drops Exif, the result holds one Exif segment with the input's
// Orientation and nothing else, when that is not 1; without one, Exif is kept whole.
Bytes camera_exif_with_orientation(unsigned orientation) {
  Bytes exif = exif_camera_payload(2000);
  const Bytes entry = {0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00};  // 0x0112, SHORT, 1
  const auto at = std::search(exif.begin(), exif.end(), entry.begin(), entry.end());
  if (at == exif.end()) throw std::logic_error("fixture: no Orientation entry");
  at[8] = static_cast<unsigned char>(orientation);
  return exif;
}

// Big endian, the Orientation after a Make entry; `orientation` 0: no Orientation entry.
Bytes big_endian_exif(unsigned orientation) {
  Bytes exif = text_bytes(std::string("Exif\0\0MM\0*\0\0\0\x08", 14));
  const unsigned char count = orientation ? 2 : 1;
  for (unsigned char b :
       {static_cast<unsigned char>(0), count, static_cast<unsigned char>(0x01),
        static_cast<unsigned char>(0x0F), static_cast<unsigned char>(0),
        static_cast<unsigned char>(2), static_cast<unsigned char>(0), static_cast<unsigned char>(0),
        static_cast<unsigned char>(0), static_cast<unsigned char>(4),
        static_cast<unsigned char>('C'), static_cast<unsigned char>('a'),
        static_cast<unsigned char>('m'), static_cast<unsigned char>(0)})
    exif.push_back(b);
  if (orientation) {
    const Bytes entry = {0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<unsigned char>(orientation),
                         0,    0};
    exif.insert(exif.end(), entry.begin(), entry.end());
  }
  exif.insert(exif.end(), 4, 0);
  return exif;
}

// The Orientation of an Exif segment that holds it and nothing else, or -1.
int orientation_alone(const Bytes& exif) {
  if (exif.size() < 14 + 2 + 12 + 4 || std::memcmp(exif.data(), "Exif\0\0", 6) != 0) return -1;
  const bool little = exif[6] == 'I';
  auto get16 = [&](size_t at) {
    return little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1];
  };
  const size_t ifd = 6 + static_cast<size_t>(get16(little ? 10 : 12));
  if (ifd + 2 + 12 + 4 > exif.size() || get16(ifd) != 1 || get16(ifd + 2) != 0x0112 ||
      get16(ifd + 4) != 3)
    return -1;
  for (size_t k = ifd + 14; k < ifd + 18; ++k)
    if (exif[k] != 0) return -1;  // a next IFD (the thumbnail's)
  return get16(ifd + 10);
}

struct OrientationCase {
  const char* name;
  Bytes exif;
  std::vector<std::string> options;
  int written;  // the Orientation of the lone Exif segment written; 0: none; -1: Exif kept whole
};
void PrintTo(const OrientationCase& c, std::ostream* out) { *out << c.name; }

class KeepOrientation : public MarkerRun, public testing::WithParamInterface<OrientationCase> {};

TEST_P(KeepOrientation, UprightUnderAStripOptionAndNothingElseOfExif) {
  const OrientationCase& c = GetParam();
  const Segment exif{0xE1, c.exif}, icc{0xE2, icc_payload(500)}, note{0xFE, text_bytes("note")};
  const Bytes input = insert_segments(make_jpeg(picture(64, 48)), {exif, icc, note});
  for (const char* mode : {"", "-m80", "--progressive"}) {
    SCOPED_TRACE(mode);
    put("in.jpg", input);
    std::vector<std::string> options = c.options;
    if (*mode) options.push_back(mode);
    ASSERT_EQ(run_krimpel(options, {"in.jpg"}).exit_status, 0);
    const Bytes output = read_file(at("in.jpg"));
    std::vector<Segment> exifs;
    for (const Segment& s : metadata_segments(output))
      if (s.code == 0xE1 && s.data.size() >= 6 && std::memcmp(s.data.data(), "Exif\0\0", 6) == 0)
        exifs.push_back(s);
    if (c.written < 0) {
      ASSERT_EQ(exifs.size(), 1u);
      EXPECT_TRUE(exifs[0].data == c.exif) << "Exif not kept whole";
      continue;
    }
    ASSERT_EQ(exifs.size(), c.written ? 1u : 0u);
    if (c.written == 0) continue;
    EXPECT_EQ(orientation_alone(exifs[0].data), c.written);
    if (find_program("exiftool").empty()) continue;  // the reader above stays the oracle
    const ProcessResult read = run_program({"exiftool", "-s", "-n", "-EXIF:all", at("in.jpg")});
    EXPECT_EQ(read.out, "Orientation                     : " + std::to_string(c.written) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeepOrientation,
    testing::Values(
        OrientationCase{"portrait_strip_all",
                        camera_exif_with_orientation(6),
                        {"--strip-all", "--keep=icc,orientation"},
                        6},
        OrientationCase{
            "big_endian_strip_exif", big_endian_exif(8), {"--strip-exif", "--keep=orientation"}, 8},
        OrientationCase{"upright_writes_nothing",
                        camera_exif_with_orientation(1),
                        {"--strip-all", "--keep=orientation"},
                        0},
        OrientationCase{
            "no_orientation_tag", big_endian_exif(0), {"--strip-all", "--keep=orientation"}, 0},
        OrientationCase{
            "out_of_range_value", big_endian_exif(9), {"--strip-all", "--keep=orientation"}, 0},
        OrientationCase{
            "without_a_strip_option", camera_exif_with_orientation(6), {"--keep=orientation"}, -1}),
    [](const testing::TestParamInfo<OrientationCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
