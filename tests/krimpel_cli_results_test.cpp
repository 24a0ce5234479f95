// krimpel's result line and totals: the sizes and verdicts of each file, the header piece,
// the totals arithmetic, a run that goes on whatever the last file did, and the lossless
// result against independent oracles.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// ---- the result line and the totals --------------------------------------------

TEST_F(Krimpel, OptimizedFileLineAndReplacement) {
  // The generated photo stays in memory because the run overwrites the file; both the size and the
  // coefficients are compared with this copy.
  const Bytes original = photo();
  put("a.jpg", original);
  const ProcessResult r = run({"a.jpg"});
  const Bytes now = read_file(at("a.jpg"));
  // A precondition of the checks below: if the photo did not shrink, the verdict "optimized." in
  // the expected line would be the wrong one to ask for. ASSERT ends the test here, so the later
  // failures don't hide the cause.
  ASSERT_LT(now.size(), original.size());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, head("a.jpg") + sizes(original.size(), now.size()) + "optimized.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(same_coefficients(original, now));
  // The listing shows that nothing but the result is left in the directory, so a temporary output
  // that was not renamed or deleted fails the test.
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"a.jpg"});
}

// One row of the size comparison table. The verdict and the replacement are separate columns
// because they can disagree: a dry run prints "optimized." and leaves the file as it was.
struct VerdictCase {
  const char* name;
  Bytes (*fixture)(unsigned);
  const char* header;
  std::vector<std::string> options;
  const char* verdict;
  bool replaced;
};
// GoogleTest finds this overload by argument-dependent lookup. It shows the row's name in failure
// messages, where the default would be a dump of the struct's raw bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }
class Verdicts : public Krimpel, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdicts, SizeComparison) {
  const VerdictCase& c = GetParam();
  const Bytes original = c.fixture(1);
  put("a.jpg", original);
  // Both stamps lie far in the past, so a file written during the run cannot carry them by chance.
  // They must be set before the state is recorded on the next line.
  set_times(at("a.jpg"), 1000000000, 1000000100);
  const FileState before = state_of(at("a.jpg"));
  std::vector<std::string> args = c.options;
  args.push_back("a.jpg");
  const ProcessResult r = run(args);
  const FileState after = state_of(at("a.jpg"));
  EXPECT_EQ(r.exit_status, 0);
  // The result's size is taken from the printed line, since after a skipped or dry run no result
  // is left on disk to measure.
  const std::vector<Sizes> found = sizes_in(r.out);
  ASSERT_EQ(found.size(), 1u) << r.out;
  EXPECT_EQ(found[0].in, static_cast<long>(original.size()));
  // The whole line is rebuilt from the numbers it printed itself, which ties the percentage to the
  // two sizes: 1000 and 900 must come with 10.00%, and growth with a minus sign.
  EXPECT_EQ(r.out, head("a.jpg", c.header) + sizes(found[0].in, found[0].out) + c.verdict + "\n");
  if (c.replaced) {
    EXPECT_EQ(found[0].out, static_cast<long>(after.bytes.size()));
    // A new inode means that another file took over the name; writing into the old file would have
    // kept its inode.
    EXPECT_NE(after.inode, before.inode);
    EXPECT_TRUE(same_coefficients(original, after.bytes));
  } else {
    EXPECT_TRUE(unchanged(before, after));
  }
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"a.jpg"});
  // A replacing run has changed a.jpg, so the input is put back before the same arguments are
  // compared with the recorded output.
  put("a.jpg", original);
  EXPECT_TRUE(json_twin(args, r));
}

Bytes photo_fixture(unsigned seed) { return photo(seed); }
Bytes optimized_fixture(unsigned seed) { return optimized_photo(seed); }
Bytes larger_fixture(unsigned seed) { return larger_photo(seed); }
const char* const jfif = "64x48 24bit JFIF ";
const char* const unknown = "64x48 24bit Unknown ";

// The rows fix where the limit lies: a result as large as the input already counts as no gain and
// is skipped, and -f accepts equal and larger results alike. With -n the verdict is the one a real
// run would print, but the file stays.
INSTANTIATE_TEST_SUITE_P(
    ResultLine, Verdicts,
    ::testing::Values(
        VerdictCase{"smaller", photo_fixture, jfif, {}, "optimized.", true},
        VerdictCase{"equal_is_skipped", optimized_fixture, jfif, {}, "skipped.", false},
        VerdictCase{"equal_forced", optimized_fixture, jfif, {"-f"}, "optimized.", true},
        VerdictCase{"larger_is_skipped", larger_fixture, unknown, {}, "skipped.", false},
        VerdictCase{"larger_forced", larger_fixture, unknown, {"--force"}, "optimized.", true},
        VerdictCase{
            "larger_forced_dry_run", larger_fixture, unknown, {"-f", "-n"}, "optimized.", false},
        VerdictCase{"smaller_dry_run", photo_fixture, jfif, {"-n"}, "optimized.", false}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// --json names every file whatever bytes its name holds: valid UTF-8 as it is, any other
// byte as \udcXX, so that the checker gets the very bytes back; quotes, backslashes and
// control characters escaped.
TEST_F(Krimpel, JsonNamesFilesWhateverTheirBytes) {
  // The hard names are byte runs that look like UTF-8 but are not: overlong forms of two, three
  // and four bytes, a surrogate (ED A0 80), a code point above U+10FFFF (F4 90 80 80) and a
  // sequence cut after two of its three bytes. ED B2 80 would decode to U+DC80, the very unit that
  // stands for a lone byte 80; if it were passed through as it is, the two names could not be told
  // apart.
  const std::vector<std::string> names = {"plain.jpg",
                                          "caf\xc3\xa9.jpg",
                                          "\xff\xfe.jpg",
                                          "line\nbreak.jpg",
                                          "quo\"te\\.jpg",
                                          "tab\t\x01.jpg",
                                          "overlong\xc0\xaf.jpg",
                                          "surrogate\xed\xa0\x80.jpg",
                                          "\xf0\x9f\x93\xb7.jpg",
                                          "cut\xe2\x82.jpg",
                                          "\x7f\xed\xb2\x80.jpg",
                                          "above\xf4\x90\x80\x80.jpg",
                                          "unit\x1f.jpg",
                                          "overlong3\xe0\x80\xaf.jpg",
                                          "overlong4\xf0\x80\x80\xaf.jpg"};
  // Under -n the fifteen photos stay as they are, and only the names in the report matter.
  std::vector<std::string> args = {"--json", "-n"};
  for (size_t i = 0; i < names.size(); ++i) {
    // Seeds run from 1 to 15, so every name has a picture of its own.
    put(names[i], photo(static_cast<unsigned>(i + 1)));
    args.push_back(names[i]);
  }
  // A file that cannot be opened needs an entry too, so its name joins the expected list, last as
  // on the command line.
  args.push_back("missing\xff.jpg");
  std::vector<std::string> expected = names;
  expected.push_back("missing\xff.jpg");
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(json_valid(r.out, dir_, expected));
  // A stray byte becomes U+DC00 plus its value: FF gives dcff and FE gives dcfe.
  EXPECT_NE(r.out.find(R"("file":"\udcff\udcfe.jpg")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("file":"quo\"te\\.jpg")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("file":"tab\u0009\u0001.jpg")"), std::string::npos) << r.out;
  // An ordinary literal, because \xc3\xa9 must become two real bytes here; in a raw string they
  // would stay backslash sequences.
  EXPECT_NE(r.out.find("\"file\":\"caf\xc3\xa9.jpg\""), std::string::npos) << r.out;
}

struct HeaderCase {
  const char* name;
  int components;
  bool jfif;
  const char* header;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
class HeaderPiece : public Krimpel, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderPiece, DepthAndLabel) {
  // The size differs from the default 64x48 of the other fixtures, so the printed dimensions must
  // come from the file.
  ImageSpec recipe;
  recipe.width = 40;
  recipe.height = 24;
  recipe.components = GetParam().components;
  recipe.jfif = GetParam().jfif;
  put("x.jpg", make_jpeg(recipe));
  const ProcessResult r = run({"-n", "x.jpg"});
  // The verdict is left open: whether these small pictures shrink has no bearing on the depth and
  // the label.
  EXPECT_TRUE(full_match(r.out, quote_regex(head("x.jpg", GetParam().header)) + sizes_re +
                                    "(optimized|skipped)\\.\n"));
  // The dry run left x.jpg in place, so it need not be written again before the comparison.
  EXPECT_TRUE(json_twin({"-n", "x.jpg"}, r));
}

// The depth is eight bits for each component, so 1, 3 and 4 components give 8, 24 and 32. The
// label follows the segment found: libjpeg marks CMYK files with an Adobe segment and not a JFIF
// one, and a file with neither is "Unknown".
INSTANTIATE_TEST_SUITE_P(
    ResultLine, HeaderPiece,
    ::testing::Values(HeaderCase{"gray_8bit", 1, true, "40x24 8bit JFIF "},
                      HeaderCase{"color_24bit", 3, true, "40x24 24bit JFIF "},
                      HeaderCase{"cmyk_32bit", 4, false, "40x24 32bit Adobe "},
                      HeaderCase{"no_app_segment", 3, false, "40x24 24bit Unknown "}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Padding after the end (data there holds the file back: krimpel_trailer_test.cpp).
TEST_F(Krimpel, BytesAfterTheEndCountInTheInputOnly) {
  const Bytes image = photo();
  const Bytes with_tail = append_bytes(image, Bytes(1000, 0x00));
  put("a.jpg", with_tail);
  const ProcessResult r = run({"a.jpg"});
  const Bytes now = read_file(at("a.jpg"));
  // The input side of the line includes the 1000 padding bytes, so the percentage credits their
  // removal as well.
  EXPECT_EQ(r.out, head("a.jpg") + sizes(with_tail.size(), now.size()) + "optimized.\n");
  EXPECT_EQ(bytes_after_eoi(now), 0u);
  EXPECT_TRUE(same_coefficients(image, now));
}

TEST_F(Krimpel, ArgumentGivenTwiceIsProcessedTwice) {
  put("a.jpg", photo());
  const ProcessResult r = run({"a.jpg", "a.jpg"});
  const long optimized = static_cast<long>(read_file(at("a.jpg")).size());
  // The second pass reads what the first one wrote: its input size is the optimized size, nothing
  // more is gained, and it is skipped at 0.00%. That also shows that optimizing a result again
  // gives the same size.
  EXPECT_EQ(r.out, head("a.jpg") + sizes(photo().size(), optimized) + "optimized.\n" +
                       head("a.jpg") + sizes(optimized, optimized) + "skipped.\n");
}

struct TotalsCase {
  const char* name;
  std::vector<std::string> options;
  bool net_loss;  // the forced growth outweighs what the others saved
};
void PrintTo(const TotalsCase& c, std::ostream* os) { *os << c.name; }
class Totals : public Krimpel, public ::testing::WithParamInterface<TotalsCase> {};

TEST_P(Totals, Arithmetic) {
  // Five photos whose percentages do not round evenly, one equal, one a little
  // larger, one much larger (a progressive image comes out sequential), one cut
  // short, one that is no JPEG and one missing: the last two are not counted.
  std::vector<std::string> args = GetParam().options;
  // The widths run from 48 (40 + 8 * 1) to 80 (40 + 8 * 5), so each photo has its own size and its
  // own percentage.
  for (unsigned seed = 1; seed <= 5; ++seed) {
    ImageSpec recipe;
    recipe.seed = seed;
    recipe.width = 40 + 8 * static_cast<int>(seed);
    put("p" + std::to_string(seed) + ".jpg", make_jpeg(recipe));
    args.push_back("p" + std::to_string(seed) + ".jpg");
  }
  ImageSpec big;
  big.width = 1000;
  big.height = 800;
  big.progressive = true;
  big.optimized = true;
  put("same.jpg", optimized_photo());
  put("grows.jpg", larger_photo());
  put("big.jpg", make_jpeg(big));
  put("text.jpg", text_bytes("not a picture"));
  // Cut short: held back, unless forced, with the size it would have had.
  put("cut.jpg", truncate_bytes(photo(), photo().size() * 2 / 3));
  // The two uncounted files stand at the end of the arguments, so the totals are printed after
  // failures and must not be disturbed by them.
  for (const char* name :
       {"same.jpg", "grows.jpg", "big.jpg", "cut.jpg", "text.jpg", "missing.jpg"})
    args.push_back(name);
  const ProcessResult r = run(args);
  const std::vector<Sizes> files = sizes_in(r.out);
  // Nine lines carry sizes: the five photos, same.jpg, grows.jpg, big.jpg and cut.jpg.
  ASSERT_EQ(files.size(), 9u) << r.out;
  const size_t totals_at = r.out.rfind("Average compression");
  ASSERT_NE(totals_at, std::string::npos) << r.out;
  // The comparison runs to the end of the output, so anything printed after the totals line fails
  // here as well.
  EXPECT_EQ(r.out.substr(totals_at), expected_totals(files));
  long saved = 0;
  for (const Sizes& f : files)
    if (f.verdict == "optimized.") saved += f.in - f.out;
  EXPECT_EQ(saved < 0, GetParam().net_loss) << r.out;
  // The search starts at the totals line, because a file that grew already shows "(-" in its own
  // percentage further up.
  EXPECT_EQ(r.out.find("(-", totals_at) != std::string::npos, GetParam().net_loss) << r.out;
  // Every input that the first run may have replaced is written again. text.jpg was never replaced
  // and missing.jpg must stay missing.
  for (unsigned seed = 1; seed <= 5; ++seed) {
    ImageSpec recipe;
    recipe.seed = seed;
    recipe.width = 40 + 8 * static_cast<int>(seed);
    put("p" + std::to_string(seed) + ".jpg", make_jpeg(recipe));
  }
  put("same.jpg", optimized_photo());
  put("grows.jpg", larger_photo());
  put("big.jpg", make_jpeg(big));
  put("cut.jpg", truncate_bytes(photo(), photo().size() * 2 / 3));
  EXPECT_TRUE(json_twin(args, r));
}

INSTANTIATE_TEST_SUITE_P(
    ResultLine, Totals,
    ::testing::Values(TotalsCase{"plain", {"-t"}, false},
                      TotalsCase{"dry_run_same_arithmetic", {"-n", "--totals"}, false},
                      TotalsCase{"forced_growth_subtracts", {"-t", "-f"}, true}),
    [](const ::testing::TestParamInfo<TotalsCase>& info) { return std::string(info.param.name); });

// The saving is counted in kibibytes: a photo that saves some 25 KB, whose figure differs
// between 1,024 and 1,000 bytes to the kilobyte.
TEST_F(Krimpel, TotalsCountKibibytes) {
  ImageSpec recipe;
  recipe.width = 1600;
  recipe.height = 1200;
  put("a.jpg", make_jpeg(recipe));
  const ProcessResult r = run({"-t", "a.jpg"});
  const std::vector<Sizes> files = sizes_in(r.out);
  ASSERT_EQ(files.size(), 1u) << r.out;
  // With 25,000 bytes saved, the division by 1024 gives 24.4 and "(24k)", the one by 1000 gives
  // "(25k)". The assertion below makes sure that the photo really tells the two apart.
  const long saved = files[0].in - files[0].out;
  char kib[32], thousands[32];
  std::snprintf(kib, sizeof kib, "(%0.0fk)", saved / 1024.0);
  std::snprintf(thousands, sizeof thousands, "(%0.0fk)", saved / 1000.0);
  ASSERT_STRNE(kib, thousands) << "fixture: " << saved << " bytes saved";
  EXPECT_EQ(r.out.substr(r.out.rfind("Average")), expected_totals(files));
  EXPECT_NE(r.out.find(kib), std::string::npos) << r.out;
}

TEST_F(Krimpel, NextFileStartsAfreshWhateverTheLastOneDid) {
  const Bytes image = photo();
  put("bad.txt", text_bytes("hello, world"));
  put("cut.jpg", truncate_bytes(image, image.size() * 2 / 3));
  put("a.jpg", image);
  make_dir("sub");
  // a.jpg comes last and must print a plain [OK] line, though the file just before it ended with a
  // warning: neither the messages nor the warning status may carry over to the next file.
  const ProcessResult r = run({"-v", "bad.txt", "missing.jpg", "sub", "cut.jpg", "a.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(
      full_match(r.out, quote_regex("bad.txt  (Not a JPEG file: starts with 0x68 0x65)  [ERROR]\n"
                                    "directory: sub  skipped\n"
                                    "cut.jpg 64x48 24bit JFIF ") +
                            R"(( \([^)]*\) )+ \[WARNING\] )" + sizes_re + "skipped\\.\n" + a_line));
  // Of the four troubled arguments only the one that cannot be opened is reported on stderr; the
  // others have their lines on stdout.
  EXPECT_EQ(r.err, "krimpel: can't open missing.jpg\n");
}

// ---- the lossless result against independent oracles ------------------------------------

struct OracleCase {
  const char* name;
  ImageSpec recipe;
  size_t tail;  // bytes after the end of the image
};
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }
class LosslessOracle : public Krimpel, public ::testing::WithParamInterface<OracleCase> {};

ImageSpec image_with(std::function<void(ImageSpec&)> change) {
  // Each recipe starts from the defaults at 96x72, and the callback changes only what its row is
  // about.
  ImageSpec recipe;
  recipe.width = 96;
  recipe.height = 72;
  change(recipe);
  return recipe;
}

TEST_P(LosslessOracle, SameCoefficientsSequentialAndLikeTheReferenceTranscoder) {
  const OracleCase& c = GetParam();
  const Bytes input = append_bytes(make_jpeg(c.recipe), Bytes(c.tail, 0xAA));
  put("x.jpg", input);
  // A second copy for the reference tool, since x.jpg is replaced by the run.
  put("src.jpg", input);
  // With -f the result is written even when it is no smaller than the input, so each row has an
  // output to examine.
  const ProcessResult r = run({"-f", "x.jpg"});
  ASSERT_EQ(r.exit_status, 0);
  const Bytes output = read_file(at("x.jpg"));
  EXPECT_TRUE(same_coefficients(input, output));
  EXPECT_FALSE(is_progressive(output));
  EXPECT_FALSE(has_restart_markers(output));
  // Forced, the data after the image is carried over, never dropped.
  EXPECT_EQ(bytes_after_eoi(output), c.tail);
  EXPECT_FALSE(uses_standard_huffman_tables(output));
  EXPECT_EQ(decode_pixels(output).samples, decode_pixels(input).samples);
  // The skip stands after the program's own checks, so those still count on a machine without
  // jpegtran.
  if (find_program("jpegtran").empty()) GTEST_SKIP() << "jpegtran is not installed";
  const ProcessResult reference =
      run_program({"jpegtran", "-optimize", "-copy", "none", at("src.jpg")});
  ASSERT_EQ(reference.exit_status, 0);
  EXPECT_TRUE(append_bytes(text_bytes(reference.out), Bytes(c.tail, 0xAA)) == output)
      << "differs from the reference transcoder's result";
}

// The rows vary one property at a time against the baseline, so a failure names the feature that
// breaks: subsampling, scan structure, restart markers, number of components, or sizes that don't
// fill whole blocks (77x13).
INSTANTIATE_TEST_SUITE_P(
    Lossless, LosslessOracle,
    ::testing::Values(
        OracleCase{"baseline_420", image_with([](ImageSpec&) {}), 0},
        OracleCase{"sampling_444", image_with([](ImageSpec& s) { s.h_samp = s.v_samp = 1; }), 0},
        OracleCase{"sampling_422", image_with([](ImageSpec& s) { s.v_samp = 1; }), 0},
        OracleCase{"progressive", image_with([](ImageSpec& s) { s.progressive = true; }), 0},
        OracleCase{"restart_markers", image_with([](ImageSpec& s) { s.restart_interval = 3; }), 0},
        OracleCase{"grayscale", image_with([](ImageSpec& s) { s.components = 1; }), 0},
        OracleCase{"cmyk", image_with([](ImageSpec& s) { s.components = 4; }), 0},
        OracleCase{"odd_size_no_jfif", image_with([](ImageSpec& s) {
                     s.width = 77;
                     s.height = 13;
                     s.jfif = false;
                   }),
                   0},
        OracleCase{"bytes_after_the_end", image_with([](ImageSpec&) {}), 5000}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

}  // namespace
