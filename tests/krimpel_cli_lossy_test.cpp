// The lossy path: recompression under -m and the lossless retry it falls back to, its result
// line, and the files that end early on it.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// ---- lossy recompression and the lossless retry ---------------------------------------

// libjpeg-turbo's own tools, the independent source of expected sizes.
bool have_reference_tools() {
  return !find_program("jpegtran").empty() && !find_program("djpeg").empty() &&
         !find_program("cjpeg").empty();
}
// The size of what a reference program writes to standard output, run in `dir`.
long reference_size(const std::vector<std::string>& argv, const std::string& dir) {
  const ProcessResult reference = run_program(argv, dir);
  if (reference.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + reference.err);
  return static_cast<long>(reference.out.size());
}

struct RetryCase {
  const char* name;
  std::vector<std::string> options;
  bool already_optimized;  // fixture: the lossless result is as large as the input
  bool retry_shown;
  const char* verdict;
  bool replaced;
  std::string err;  // regular expression
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
class LossyRetry : public Krimpel, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(LossyRetry, LosslessSecondPassIsReported) {
  const RetryCase& c = GetParam();
  if (!have_reference_tools()) GTEST_SKIP() << "jpegtran is not installed";
  const Bytes original = c.already_optimized ? optimized_photo() : photo();
  put("a.jpg", original);
  const FileState before = state_of(at("a.jpg"));
  // The lossless result's size, from the reference transcoder (the fixture carries
  // no segment that krimpel keeps).
  const long lossless_size =
      reference_size({"jpegtran", "-optimize", "-copy", "none", "a.jpg"}, dir_);

  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-t", "a.jpg"});
  const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0);
  // One line, one head, the lossless pass's sizes; the totals count the file once.
  EXPECT_EQ(r.out, head("a.jpg") + (c.retry_shown ? "(retry w/lossless) " : "") +
                       sizes(original.size(), lossless_size) + c.verdict + "\n" +
                       (quiet ? ""
                              : expected_totals({{static_cast<long>(original.size()), lossless_size,
                                                  c.verdict}})));
  EXPECT_TRUE(full_match(r.err, c.err));
  const FileState after = state_of(at("a.jpg"));
  if (c.replaced) {
    EXPECT_NE(after.inode, before.inode);
    EXPECT_TRUE(same_coefficients(original, after.bytes));
    EXPECT_EQ(static_cast<long>(after.bytes.size()), lossless_size);
  } else {
    EXPECT_TRUE(unchanged(before, after));
  }
  put("a.jpg", original);
  EXPECT_TRUE(json_twin(args, r));
}

const std::string quality_100 = quote_regex("Image quality limit set to: 100\n");
INSTANTIATE_TEST_SUITE_P(
    Lossy, LossyRetry,
    ::testing::Values(
        RetryCase{"verbose", {"-v", "-m100"}, false, true, "optimized.", true, quality_100},
        RetryCase{"silent_without_verbose", {"--max=100"}, false, false, "optimized.", true, ""},
        // The lossy pass's temporary goes silently; only the final rename is told.
        RetryCase{"very_verbose",
                  {"-v", "-v", "-m100"},
                  false,
                  true,
                  "optimized.",
                  true,
                  quality_100 + R"(renaming: krimpel-\d+-\d+-[A-Za-z0-9]{6}\.tmp to a\.jpg\n)"},
        RetryCase{"quiet_still_shows_retry",
                  {"-q", "-v", "-m100"},
                  false,
                  true,
                  "optimized.",
                  true,
                  "(" + quality_100 + ")?"},
        RetryCase{"equal_lossless_skipped",
                  {"-v", "-v", "-m100"},
                  true,
                  true,
                  "skipped.",
                  false,
                  quality_100 + R"(deleting: krimpel-\d+-\d+-[A-Za-z0-9]{6}\.tmp\n)"},
        RetryCase{"forced", {"-v", "-f", "-m100"}, true, true, "optimized.", true, quality_100},
        RetryCase{"dry_run", {"-v", "-n", "-m100"}, false, true, "optimized.", false, quality_100},
        RetryCase{"dry_run_forced", {"-n", "-f", "-m100"}, true, false, "optimized.", false, ""}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(Krimpel, LossyResultOneByteSmallerIsFinalAndEqualIsRetried) {
  // Bytes after the end of the image change the input's size but not the lossy
  // result, so the input can be sized against that result exactly.
  if (!have_reference_tools()) GTEST_SKIP() << "djpeg and cjpeg are not installed";
  ImageSpec recipe;
  recipe.quality = 50;
  const Bytes image = make_jpeg(recipe);
  // The lossy result's size, from the reference decoder and encoder at the same
  // quality (the fixture carries no segment that krimpel keeps).
  put("probe.jpg", image);
  const long lossy =
      reference_size({"sh", "-c", "djpeg probe.jpg | cjpeg -quality 100 -optimize"}, dir_);
  ASSERT_GT(lossy, static_cast<long>(image.size()));
  remove(at("probe.jpg").c_str());

  put("smaller.jpg", append_bytes(image, Bytes(lossy + 1 - image.size(), 0)));
  put("equal.jpg", append_bytes(image, Bytes(lossy - image.size(), 0)));
  const ProcessResult r = run({"-v", "-m100", "smaller.jpg", "equal.jpg"});
  const Bytes smaller = read_file(at("smaller.jpg"));
  const Bytes equal = read_file(at("equal.jpg"));
  EXPECT_EQ(r.out, head("smaller.jpg") + sizes(lossy + 1, lossy) + "optimized.\n" +
                       head("equal.jpg") + "(retry w/lossless) " + sizes(lossy, equal.size()) +
                       "optimized.\n");
  EXPECT_EQ(static_cast<long>(smaller.size()), lossy);
  EXPECT_FALSE(same_coefficients(image, smaller));
  EXPECT_TRUE(same_coefficients(image, equal));
}

TEST_F(Krimpel, LossyRoadsThatEndEarlyLeaveNothing) {
  // A broken file, a refused target and a full retry in one lossy run, each
  // followed by a file that starts in its own first pass.
  put("bad.jpg", text_bytes("not a picture"));
  put("a.jpg", photo(1));
  put("same.jpg", optimized_photo());
  make_dir("out");
  put("out/a.jpg", text_bytes("old"));
  const ProcessResult r = run({"-m90", "-d", "out", "bad.jpg", "a.jpg", "same.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(
      r.out, quote_regex("bad.jpg  [ERROR]\n") + quote_regex(head("a.jpg")) + line_re("same.jpg")));
  EXPECT_EQ(r.err, target_exists);
  EXPECT_EQ(read_file(at("out/a.jpg")), text_bytes("old"));
  EXPECT_EQ(list_dir(at("out")), (std::vector<std::string>{"a.jpg", "same.jpg"}));
}

}  // namespace
