// End-to-end tests of --progressive: for each kind of picture the output keeps the input's
// coefficients and kept segments (in place), is progressive or, where that was smaller,
// exactly today's sequential output, and is never larger than libjpeg's own progressive
// transcoding; without the option the output stays today's byte for byte. Then the lossy
// path, the lossless retry and the option's prefixes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string krimpel_path = KRIMPEL_PATH;

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool on_path(const std::string& program) {
  return run_program({"sh", "-c", "command -v " + program}).exit_status == 0;
}

struct Scratch {
  std::string dir = make_scratch_dir();
  ~Scratch() { remove_tree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Runs krimpel -f (every output kept, smaller or not) in the scratch directory.
ProcessResult run_krimpel(const Scratch& scratch, const std::vector<std::string>& options,
                          const std::string& file) {
  std::vector<std::string> argv{krimpel_path, "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(file);
  return run_program(argv, scratch.dir);
}

// The bytes a jpegtran run writes on standard output for `input`.
Bytes jpegtran(const Scratch& scratch, const std::vector<std::string>& options,
               const Bytes& input) {
  write_file(scratch.path("jpegtran-in.jpg"), input);
  std::vector<std::string> argv{"jpegtran"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(scratch.path("jpegtran-in.jpg"));
  ProcessResult r = run_program(argv);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return Bytes(r.out.begin(), r.out.end());
}

size_t kept_bytes(const std::vector<Segment>& segments) {
  size_t total = 0;
  for (const Segment& s : segments) total += 4 + s.data.size();
  return total;
}

bool same_segments(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].code != b[k].code || a[k].data != b[k].data) return false;
  return true;
}

// The output's metadata: its own JFIF or Adobe segment first, then exactly `kept`, in order,
// before any table.
void expect_kept_in_place(const Bytes& output, const std::vector<Segment>& kept) {
  std::vector<Segment> all = list_segments(output);
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all[0].code == 0xE0 || all[0].code == 0xEE) << "own header segment not first";
  std::vector<Segment> after(all.begin() + 1, all.end());
  ASSERT_GE(after.size(), kept.size());
  after.resize(kept.size());
  EXPECT_TRUE(same_segments(after, kept)) << "kept segments differ or moved";
  EXPECT_EQ(metadata_segments(output).size(), kept.size() + 1) << "an extra metadata segment";
}

// A JPEG stream's table segments and scans, walked marker by marker.
struct Structure {
  int dqt_segments = 0;
  std::vector<int> dht_segments_per_scan;  // DHT segments right before each SOS
  std::vector<Bytes> scan_headers;         // each SOS segment's body
  std::vector<Bytes> scan_data;            // each scan's entropy-coded data
  std::vector<Bytes> scan_tables;          // each scan's DHT bodies, concatenated
};

Structure read_structure(const Bytes& jpeg) {
  Structure s;
  size_t at = 2;
  int dht = 0;
  Bytes tables;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xD9) {
    const int code = jpeg[at + 1];
    const size_t length = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    const Bytes body(jpeg.begin() + at + 4, jpeg.begin() + at + 2 + length);
    at += 2 + length;
    if (code == 0xDB) ++s.dqt_segments;
    if (code == 0xC4) {
      ++dht;
      tables.insert(tables.end(), body.begin(), body.end());
    }
    if (code != 0xDA) continue;
    size_t end = at;
    while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 &&
                                      (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
      ++end;
    s.dht_segments_per_scan.push_back(dht);
    s.scan_headers.push_back(body);
    s.scan_data.emplace_back(jpeg.begin() + at, jpeg.begin() + end);
    s.scan_tables.push_back(tables);
    dht = 0;
    tables.clear();
    at = end;
  }
  return s;
}

ImageSpec picture(int width, int height, int components, int h_samp, int v_samp) {
  ImageSpec recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.components = components;
  recipe.h_samp = h_samp;
  recipe.v_samp = v_samp;
  return recipe;
}

ImageSpec with(ImageSpec recipe, bool progressive, int restart_interval, int quality = 90) {
  recipe.progressive = progressive;
  recipe.restart_interval = restart_interval;
  recipe.quality = quality;
  return recipe;
}

struct ProgressiveCase {
  std::string name;
  ImageSpec image;
  std::vector<Segment> segments;  // inserted after SOI and the picture's own APP0/APP14
};
void PrintTo(const ProgressiveCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ProgressiveCase> cases = {
    {"gray", picture(203, 151, 1, 1, 1), {}},
    {"ycc_420", picture(250, 170, 3, 2, 2), {}},
    {"ycc_422", picture(250, 170, 3, 2, 1), {}},
    {"ycc_444", picture(250, 170, 3, 1, 1), {}},
    {"cmyk", picture(150, 110, 4, 1, 1), {}},
    {"restart_markers", with(picture(240, 160, 3, 2, 2), false, 3), {}},
    {"progressive_input", with(picture(260, 180, 3, 2, 2), true, 0, 85), {}},
    // Over 65,536 luma blocks: the search measures the standard progression in part.
    {"large_420", picture(2104, 2000, 3, 2, 2), {}},
    {"tiny", picture(8, 8, 3, 2, 2), {}},
    {"tiny_gray", picture(5, 3, 1, 1, 1), {}},
    {"kept_segments",
     picture(230, 150, 3, 2, 2),
     {{0xFE, text_bytes("a comment that stays")},
      {0xE1, exif_payload(900, 3)},
      {0xED, iptc_payload(400, 4)},
      {0xFE, text_bytes("and a second one")}}},
};

class Progressive : public ::testing::TestWithParam<ProgressiveCase> {};

TEST_P(Progressive, SameCoefficientsKeptSegmentsNeverLarger) {
  if (!on_path("jpegtran")) GTEST_SKIP() << "jpegtran is not installed";
  const ProgressiveCase& c = GetParam();
  Scratch scratch;
  const Bytes input = insert_segments(make_jpeg(c.image), c.segments);
  write_file(scratch.path("a.jpg"), input);
  write_file(scratch.path("b.jpg"), input);

  const ProcessResult with_option = run_krimpel(scratch, {"--progressive"}, "a.jpg");
  const ProcessResult without = run_krimpel(scratch, {}, "b.jpg");
  ASSERT_EQ(with_option.exit_status, 0) << with_option.err;
  ASSERT_EQ(without.exit_status, 0) << without.err;
  EXPECT_EQ(with_option.err, "");
  const Bytes output = read_file(scratch.path("a.jpg"));
  const Bytes today = read_file(scratch.path("b.jpg"));

  // Without the option: exactly libjpeg's optimized sequential transcoding plus the kept
  // segments, as before --progressive existed.
  EXPECT_EQ(today,
            insert_segments(jpegtran(scratch, {"-optimize", "-copy", "none"}, input), c.segments));

  EXPECT_TRUE(same_coefficients(input, output)) << "coefficients changed";
  EXPECT_EQ(decode_pixels(output).samples, decode_pixels(input).samples);
  EXPECT_EQ(warning_count_of(output), 0);
  expect_kept_in_place(output, c.segments);
  EXPECT_EQ(bytes_after_eoi(output), 0u);
  // The tables in the smallest valid form: one DQT segment, one DHT segment per scan.
  const Structure structure = read_structure(output);
  EXPECT_EQ(structure.dqt_segments, 1);
  for (int dht : structure.dht_segments_per_scan) EXPECT_LE(dht, 1);
  if (is_progressive(output)) {
    EXPECT_EQ(sof_marker(output), 0xC2);
  } else {
    // Today's sequential coding with its tables merged: the same scan data, 4 bytes less per
    // segment merged away.
    const Structure old = read_structure(today);
    EXPECT_EQ(structure.scan_data, old.scan_data) << "a sequential result must be today's";
    int merged_away = old.dqt_segments - 1;
    for (int dht : old.dht_segments_per_scan) merged_away += dht - 1;
    EXPECT_EQ(output.size() + 4 * merged_away, today.size());
  }
  EXPECT_LE(output.size(), today.size());
  EXPECT_EQ(run_program({"djpeg", "-outfile", "/dev/null", scratch.path("a.jpg")}).err, "");
  const Bytes peer = jpegtran(scratch, {"-progressive", "-copy", "none"}, input);
  EXPECT_LE(output.size(), peer.size() + kept_bytes(c.segments));
  // The line is the one of every run: only the sizes differ.
  const std::string sizes_at = " bytes (";
  EXPECT_EQ(with_option.out.substr(0, with_option.out.find(" --> ")),
            "a.jpg" + without.out.substr(5, without.out.find(" --> ") - 5));
  EXPECT_NE(with_option.out.find(std::to_string(output.size()) + sizes_at), std::string::npos)
      << with_option.out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Progressive, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

// A photo of some size comes out progressive: the sequential coding is not what wins there.
TEST(ProgressiveOutput, PhotoBecomesProgressiveAndSmaller) {
  Scratch scratch;
  const Bytes input = make_jpeg(picture(640, 480, 3, 2, 2));
  write_file(scratch.path("a.jpg"), input);
  write_file(scratch.path("b.jpg"), input);
  ASSERT_EQ(run_krimpel(scratch, {"--progressive"}, "a.jpg").exit_status, 0);
  ASSERT_EQ(run_krimpel(scratch, {}, "b.jpg").exit_status, 0);
  const Bytes output = read_file(scratch.path("a.jpg"));
  EXPECT_TRUE(is_progressive(output));
  EXPECT_TRUE(same_coefficients(input, output));
  EXPECT_LT(output.size(), read_file(scratch.path("b.jpg")).size());
}

// A dry run reports the same sizes as a real run and leaves the file alone.
TEST(ProgressiveOutput, DryRunReportsTheSameResult) {
  Scratch scratch;
  const Bytes input = make_jpeg(picture(320, 240, 3, 2, 2));
  write_file(scratch.path("a.jpg"), input);
  const ProcessResult dry = run_krimpel(scratch, {"-n", "--progressive"}, "a.jpg");
  EXPECT_EQ(read_file(scratch.path("a.jpg")), input);
  const ProcessResult real = run_krimpel(scratch, {"--progressive"}, "a.jpg");
  EXPECT_EQ(dry.out, real.out);
  EXPECT_EQ(list_dir(scratch.dir), std::vector<std::string>{"a.jpg"});
}

// Lossy: the result is the lossy sequential result's coefficients in a progressive layout (or
// that result itself), never larger, with the kept segments in place; one run over several
// files, so each file's pass leaves the codec objects fit for the next.
TEST(ProgressiveOutput, LossyKeepsTheLossyCoefficients) {
  Scratch scratch;
  const std::vector<Segment> kept = {{0xE1, exif_payload(600, 9)},
                                     {0xFE, text_bytes("lossy comment")}};
  const std::vector<int> kinds = {1, 3, 4};
  std::vector<std::string> with_option{krimpel_path, "-f", "-m70", "--progressive"};
  std::vector<std::string> without{krimpel_path, "-f", "-m70"};
  for (int components : kinds) {
    const Bytes input =
        insert_segments(make_jpeg(with(picture(300, 200, components, 2, 2), false, 0, 95)), kept);
    write_file(scratch.path("a" + std::to_string(components) + ".jpg"), input);
    write_file(scratch.path("b" + std::to_string(components) + ".jpg"), input);
    with_option.push_back("a" + std::to_string(components) + ".jpg");
    without.push_back("b" + std::to_string(components) + ".jpg");
  }
  const ProcessResult r = run_program(with_option, scratch.dir);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  ASSERT_EQ(run_program(without, scratch.dir).exit_status, 0);
  for (int components : kinds) {
    SCOPED_TRACE(components);
    const Bytes output = read_file(scratch.path("a" + std::to_string(components) + ".jpg"));
    const Bytes sequential = read_file(scratch.path("b" + std::to_string(components) + ".jpg"));
    EXPECT_TRUE(same_coefficients(sequential, output));
    EXPECT_TRUE(is_progressive(output) || output == sequential);
    EXPECT_LE(output.size(), sequential.size());
    expect_kept_in_place(output, kept);
  }
  EXPECT_TRUE(is_progressive(read_file(scratch.path("a3.jpg"))));
}

// -m whose lossy result does not shrink the file: the lossless retry writes the input's
// coefficients, progressive too; the next file of the run is optimized normally.
TEST(ProgressiveOutput, LosslessRetryIsProgressive) {
  Scratch scratch;
  const Bytes input = make_jpeg(with(picture(400, 300, 3, 2, 2), false, 0, 50));
  write_file(scratch.path("a.jpg"), input);
  write_file(scratch.path("b.jpg"), input);
  const ProcessResult r = run_program(
      {krimpel_path, "-f", "-v", "-m100", "--progressive", "a.jpg", "b.jpg"}, scratch.dir);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes output = read_file(scratch.path(name));
    EXPECT_TRUE(same_coefficients(input, output));
    EXPECT_TRUE(is_progressive(output));
    EXPECT_LT(output.size(), input.size());
  }
  EXPECT_NE(r.out.find("(retry w/lossless) "), std::string::npos) << r.out;
}

// The trials run in threads; squeezed onto one processor they end in another order, and the
// result must be the same bytes.
TEST(ProgressiveOutput, ResultDoesNotDependOnTiming) {
  if (!on_path("taskset")) GTEST_SKIP() << "taskset is not installed";
  Scratch scratch;
  std::vector<std::string> names;
  for (const ProgressiveCase& c : cases) {
    names.push_back(c.name + ".jpg");
    write_file(scratch.path(names.back()), insert_segments(make_jpeg(c.image), c.segments));
  }
  run_program({"mkdir", "free", "one"}, scratch.dir);
  std::vector<std::string> free_run{krimpel_path, "-f", "--progressive", "-dfree"};
  free_run.insert(free_run.end(), names.begin(), names.end());
  std::vector<std::string> one_processor{"taskset",       "-c",   "0", krimpel_path, "-f",
                                         "--progressive", "-done"};
  one_processor.insert(one_processor.end(), names.begin(), names.end());
  ASSERT_EQ(run_program(free_run, scratch.dir).exit_status, 0);
  const ProcessResult r = run_program(one_processor, scratch.dir);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const std::string& name : names)
    EXPECT_EQ(read_file(scratch.path("free/" + name)), read_file(scratch.path("one/" + name)))
        << name;
}

// --p and --pr begin both --preserve and --progressive: the parser reports them and the run
// goes on without either; --pro and --pre are unique again.
TEST(ProgressiveOption, SharedPrefixesAreAmbiguous) {
  Scratch scratch;
  const Bytes input = make_jpeg(picture(320, 240, 3, 2, 2));
  for (const char* prefix : {"--p", "--pr"}) {
    SCOPED_TRACE(prefix);
    write_file(scratch.path("a.jpg"), input);
    const ProcessResult r = run_krimpel(scratch, {prefix}, "a.jpg");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find(std::string("option '") + prefix + "' is ambiguous"), std::string::npos)
        << r.err;
    EXPECT_FALSE(is_progressive(read_file(scratch.path("a.jpg"))));
  }
  write_file(scratch.path("a.jpg"), input);
  const ProcessResult pro = run_krimpel(scratch, {"--pro"}, "a.jpg");
  EXPECT_EQ(pro.err, "");
  EXPECT_TRUE(is_progressive(read_file(scratch.path("a.jpg"))));
  write_file(scratch.path("b.jpg"), input);
  const ProcessResult pre = run_krimpel(scratch, {"--pre"}, "b.jpg");
  EXPECT_EQ(pre.err, "");
  EXPECT_FALSE(is_progressive(read_file(scratch.path("b.jpg"))));
}

}  // namespace
