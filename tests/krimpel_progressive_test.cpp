// End-to-end tests of --progressive: for each kind of picture the output keeps the input's
// coefficients and kept segments (in place), is progressive or, where that was smaller,
// exactly today's sequential output, and is never larger than libjpeg's own progressive
// transcoding; without the option the output stays today's byte for byte. Then the lossy
// path, the lossless retry and the option's prefixes.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// The scratch fixture with krimpel -f (every output kept, smaller or not) and jpegtran run in it.
class ProgressiveRun : public Krimpel {
 protected:
  ProcessResult run_krimpel(const std::vector<std::string>& options, const std::string& file) {
    std::vector<std::string> args{"-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    return run(args);
  }

  // The bytes a jpegtran run writes on standard output for `input`.
  Bytes jpegtran(const std::vector<std::string>& options, const Bytes& input) {
    put("jpegtran-in.jpg", input);
    std::vector<std::string> argv{"jpegtran"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(at("jpegtran-in.jpg"));
    ProcessResult r = run_program(argv);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return text_bytes(r.out);
  }
};

size_t kept_bytes(const std::vector<Segment>& segments) {
  size_t total = 0;
  for (const Segment& s : segments) total += 4 + s.data.size();
  return total;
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

class Progressive : public ProgressiveRun, public ::testing::WithParamInterface<ProgressiveCase> {};
class ProgressiveOutput : public ProgressiveRun {};
class ProgressiveOption : public ProgressiveRun {};

TEST_P(Progressive, SameCoefficientsKeptSegmentsNeverLarger) {
  if (find_program("jpegtran").empty()) GTEST_SKIP() << "jpegtran is not installed";
  const ProgressiveCase& c = GetParam();
  const Bytes input = insert_segments(make_jpeg(c.image), c.segments);
  put("a.jpg", input);
  put("b.jpg", input);

  const ProcessResult with_option = run_krimpel({"--progressive"}, "a.jpg");
  const ProcessResult without = run_krimpel({}, "b.jpg");
  ASSERT_EQ(with_option.exit_status, 0) << with_option.err;
  ASSERT_EQ(without.exit_status, 0) << without.err;
  EXPECT_EQ(with_option.err, "");
  const Bytes output = read_file(at("a.jpg"));
  const Bytes today = read_file(at("b.jpg"));

  // Without the option: exactly libjpeg's optimized sequential transcoding plus the kept
  // segments, as before --progressive existed.
  EXPECT_EQ(today, insert_segments(jpegtran({"-optimize", "-copy", "none"}, input), c.segments));

  EXPECT_TRUE(same_coefficients(input, output)) << "coefficients changed";
  EXPECT_EQ(decode_pixels(output).samples, decode_pixels(input).samples);
  EXPECT_EQ(warning_count_of(output), 0);
  expect_kept_in_place(output, c.segments);
  EXPECT_EQ(bytes_after_eoi(output), 0u);
  if (is_progressive(output))
    EXPECT_EQ(sof_marker(output), 0xC2);
  else
    EXPECT_EQ(output, today) << "a sequential result must be today's";
  EXPECT_LE(output.size(), today.size());
  const Bytes peer = jpegtran({"-progressive", "-copy", "none"}, input);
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
TEST_F(ProgressiveOutput, PhotoBecomesProgressiveAndSmaller) {
  const Bytes input = make_jpeg(picture(640, 480, 3, 2, 2));
  put("a.jpg", input);
  put("b.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive"}, "a.jpg").exit_status, 0);
  ASSERT_EQ(run_krimpel({}, "b.jpg").exit_status, 0);
  const Bytes output = read_file(at("a.jpg"));
  EXPECT_TRUE(is_progressive(output));
  EXPECT_TRUE(same_coefficients(input, output));
  EXPECT_LT(output.size(), read_file(at("b.jpg")).size());
}

// A dry run reports the same sizes as a real run and leaves the file alone.
TEST_F(ProgressiveOutput, DryRunReportsTheSameResult) {
  const Bytes input = make_jpeg(picture(320, 240, 3, 2, 2));
  put("a.jpg", input);
  const ProcessResult dry = run_krimpel({"-n", "--progressive"}, "a.jpg");
  EXPECT_EQ(read_file(at("a.jpg")), input);
  const ProcessResult real = run_krimpel({"--progressive"}, "a.jpg");
  EXPECT_EQ(dry.out, real.out);
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"a.jpg"});
}

// Lossy: the result is the lossy sequential result's coefficients in a progressive layout (or
// that result itself), never larger, with the kept segments in place; one run over several
// files, so each file's pass leaves the codec objects fit for the next.
TEST_F(ProgressiveOutput, LossyKeepsTheLossyCoefficients) {
  const std::vector<Segment> kept = {{0xE1, exif_payload(600, 9)},
                                     {0xFE, text_bytes("lossy comment")}};
  const std::vector<int> kinds = {1, 3, 4};
  std::vector<std::string> with_option{krimpel_path, "-f", "-m70", "--progressive"};
  std::vector<std::string> without{krimpel_path, "-f", "-m70"};
  for (int components : kinds) {
    const Bytes input =
        insert_segments(make_jpeg(with(picture(300, 200, components, 2, 2), false, 0, 95)), kept);
    put("a" + std::to_string(components) + ".jpg", input);
    put("b" + std::to_string(components) + ".jpg", input);
    with_option.push_back("a" + std::to_string(components) + ".jpg");
    without.push_back("b" + std::to_string(components) + ".jpg");
  }
  const ProcessResult r = run_program(with_option, dir_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  ASSERT_EQ(run_program(without, dir_).exit_status, 0);
  for (int components : kinds) {
    SCOPED_TRACE(components);
    const Bytes output = read_file(at("a" + std::to_string(components) + ".jpg"));
    const Bytes sequential = read_file(at("b" + std::to_string(components) + ".jpg"));
    EXPECT_TRUE(same_coefficients(sequential, output));
    EXPECT_TRUE(is_progressive(output) || output == sequential);
    EXPECT_LE(output.size(), sequential.size());
    expect_kept_in_place(output, kept);
  }
  EXPECT_TRUE(is_progressive(read_file(at("a3.jpg"))));
}

// -m whose lossy result does not shrink the file: the lossless retry writes the input's
// coefficients, progressive too; the next file of the run is optimized normally.
TEST_F(ProgressiveOutput, LosslessRetryIsProgressive) {
  const Bytes input = make_jpeg(with(picture(400, 300, 3, 2, 2), false, 0, 50));
  put("a.jpg", input);
  put("b.jpg", input);
  const ProcessResult r =
      run_program({krimpel_path, "-f", "-v", "-m100", "--progressive", "a.jpg", "b.jpg"}, dir_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes output = read_file(at(name));
    EXPECT_TRUE(same_coefficients(input, output));
    EXPECT_TRUE(is_progressive(output));
    EXPECT_LT(output.size(), input.size());
  }
  EXPECT_NE(r.out.find("(retry w/lossless) "), std::string::npos) << r.out;
}

// The trials run in threads; squeezed onto one processor they end in another order, and the
// result must be the same bytes.
TEST_F(ProgressiveOutput, ResultDoesNotDependOnTiming) {
  if (find_program("taskset").empty()) GTEST_SKIP() << "taskset is not installed";
  std::vector<std::string> names;
  for (const ProgressiveCase& c : cases) {
    names.push_back(c.name + ".jpg");
    put(names.back(), insert_segments(make_jpeg(c.image), c.segments));
  }
  make_dir("free");
  make_dir("one");
  std::vector<std::string> free_run{krimpel_path, "-f", "--progressive", "-dfree"};
  free_run.insert(free_run.end(), names.begin(), names.end());
  std::vector<std::string> one_processor{"taskset",       "-c",   "0", krimpel_path, "-f",
                                         "--progressive", "-done"};
  one_processor.insert(one_processor.end(), names.begin(), names.end());
  ASSERT_EQ(run_program(free_run, dir_).exit_status, 0);
  const ProcessResult r = run_program(one_processor, dir_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const std::string& name : names)
    EXPECT_EQ(read_file(at("free/" + name)), read_file(at("one/" + name))) << name;
}

// --p and --pr begin both --preserve and --progressive: the parser reports them and the run
// goes on without either; --pro and --pre are unique again.
TEST_F(ProgressiveOption, SharedPrefixesAreAmbiguous) {
  const Bytes input = make_jpeg(picture(320, 240, 3, 2, 2));
  for (const char* prefix : {"--p", "--pr"}) {
    SCOPED_TRACE(prefix);
    put("a.jpg", input);
    const ProcessResult r = run_krimpel({prefix}, "a.jpg");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find(std::string("option '") + prefix + "' is ambiguous"), std::string::npos)
        << r.err;
    EXPECT_FALSE(is_progressive(read_file(at("a.jpg"))));
  }
  put("a.jpg", input);
  const ProcessResult pro = run_krimpel({"--pro"}, "a.jpg");
  EXPECT_EQ(pro.err, "");
  EXPECT_TRUE(is_progressive(read_file(at("a.jpg"))));
  put("b.jpg", input);
  const ProcessResult pre = run_krimpel({"--pre"}, "b.jpg");
  EXPECT_EQ(pre.err, "");
  EXPECT_FALSE(is_progressive(read_file(at("b.jpg"))));
}

}  // namespace
