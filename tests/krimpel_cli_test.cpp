// Behaviour tests of the krimpel program as its users meet it: options and exit
// statuses, the result and totals lines, where outputs land and how they replace
// their targets, codec errors, interrupts, and the lossy path with its retry.
// Every test runs the built program in a scratch directory of its own.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support.h"

namespace {

// The path comes from the build as a macro. It is kept as a string for the whole run, because the
// hooks that work in the child after fork also read it.
const std::string krimpel_path = KRIMPEL_PATH;

// ---- texts the program prints -------------------------------------------------

const std::string missing_arguments =
    "krimpel: file arguments missing\nTry 'krimpel --help' for more information.\n";
// Compared byte for byte, so the blanks at the ends of some lines count as well. In patterns it
// must go through quote_regex, since it is full of brackets and dots.
const std::string usage_text =
    "Usage: krimpel [options] <filenames> \n"
    "\n"
    "  -d<path>, --dest=<path>\n"
    "                  specify alternative destination directory for \n"
    "                  optimized files (default is to overwrite originals)\n"
    "  -f, --force     force optimization\n"
    "  -h, --help      display this help and exit\n"
    "  -m[0..100], --max=[0..100] \n"
    "                  set maximum image quality factor (disables lossless\n"
    "                  optimization mode, which is by default on)\n"
    "  -n, --noaction  don't really optimize files, just print results\n"
    "  -o, --overwrite overwrite target file even if it exists\n"
    "  -p, --preserve  preserve file timestamps\n"
    "  -q, --quiet     quiet mode\n"
    "  -t, --totals    print totals after processing all files\n"
    "  -v, --verbose   enable verbose mode (positively chatty)\n"
    "  -V, --version   print program version\n"
    "\n"
    "  --strip-all     strip all (Comment & Exif) markers from output file\n"
    "  --strip-com     strip Comment markers from output file\n"
    "  --strip-exif    strip Exif markers from output file\n"
    "  --strip-iptc    strip IPTC markers from output file\n"
    "\n"
    "\n";
const std::string bad_max = "krimpel: invalid argument for -m, --max.\n";
const std::string bad_dest = "krimpel: invalid argument for option -d, --dest.\n";
// This message has no "krimpel: " in front, unlike the others above.
const std::string target_exists = "target file already exists!\n";

// ---- regular expressions ------------------------------------------------------

const std::string notice_re = "[^\n]*[Cc]opyright[^\n]*\n";
// Built from notice_re. Globals of one source file are initialized from top to bottom, so the
// order of these definitions matters: a pattern placed above its parts would be assembled from
// strings not yet constructed.
const std::string version_re = quote_regex("krimpel v1.2.2+cvs  i486-pc-linux-gnu\n") + notice_re;
// The banner is the version text without its platform name, followed on the same line by the
// notice.
const std::string usage_re =
    quote_regex("krimpel v1.2.2+cvs  ") + notice_re + quote_regex(usage_text);

// The head of a result line: name, size and depth, marker label, status word.
std::string head(const std::string& name, const std::string& header = "64x48 24bit JFIF ",
                 const std::string& status = " [OK] ") {
  // The header ends with a blank and the status starts with one, so a full head has two blanks
  // before the bracket: "a.jpg 64x48 24bit JFIF  [OK] ". Without a line end it also serves for
  // files whose line stops there.
  return name + " " + header + status;
}
// For runs whose sizes are not known beforehand. The optional minus admits files that grew.
const std::string sizes_re = R"(\d+ --> \d+ bytes \(-?\d+\.\d\d%\), )";
// The name is quoted together with the head, so names with dots or other special characters match
// only themselves.
std::string line_re(const std::string& name, const std::string& verdict = "optimized.") {
  return quote_regex(head(name)) + sizes_re + quote_regex(verdict) + "\n";
}
// The note about the second pass stands between the status and the sizes; the head is printed
// once, not once for each pass.
std::string retry_line_re(const std::string& name) {
  return quote_regex(head(name) + "(retry w/lossless) ") + sizes_re + "optimized\\.\n";
}
// The exact counterpart of sizes_re: 1000 and 900 give "1000 --> 900 bytes (10.00%), ", while 1000
// and 1100 give (-10.00%). The factor 100.0 makes the calculation floating point; in whole numbers
// the decimals would be lost.
std::string sizes(long in, long out) {
  char text[128];
  std::snprintf(text, sizeof text, "%ld --> %ld bytes (%0.2f%%), ", in, out,
                (in - out) * 100.0 / in);
  return text;
}

// The sizes pieces of every result line in a run's output, in order.
struct Sizes {
  // The verdict keeps its full stop, so comparisons must use "optimized." and "skipped.".
  long in, out;
  std::string verdict;
};
// Only lines that reached a verdict match. A file that failed, was refused or could not be opened
// adds no entry, so the length of the list is the number of files the totals should count.
std::vector<Sizes> sizes_in(const std::string& out) {
  std::vector<Sizes> found;
  // Compiled once for all calls. The iterators below hold a pointer to the expression, so it must
  // outlive them and cannot be a temporary.
  static const std::regex piece(
      R"((\d+) --> (\d+) bytes \(-?\d+\.\d\d%\), (optimized\.|skipped\.))");
  for (std::sregex_iterator it(out.begin(), out.end(), piece), end; it != end; ++it)
    found.push_back({std::stol((*it)[1]), std::stol((*it)[2]), (*it)[3]});
  return found;
}

// ---- fixtures ---------------------------------------------------------------------

// Optimized and without JFIF segment: the result gains the segment and grows.
Bytes larger_photo(unsigned seed = 1) {
  // The tables are already optimal, so there is nothing to win back for the bytes of the added
  // segment.
  ImageSpec recipe;
  recipe.seed = seed;
  recipe.optimized = true;
  recipe.jfif = false;
  return make_jpeg(recipe);
}
// The times go on the entry itself and not on what a link points to.
void set_times(const std::string& path, time_t atime, time_t mtime) {
  // The fractions differ, .25 s for the access and .75 s for the modification time, so lost
  // nanoseconds and swapped times both show up.
  timespec times[2] = {{atime, 250000000}, {mtime, 750000000}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat " + path);
}

// ---- running krimpel ------------------------------------------------------------

class Krimpel : public ScratchTest {
 protected:
  // krimpel with these arguments in the scratch directory; the caller may add limits
  // and a hook that prepares the child before it starts.
  Launch launch(std::vector<std::string> args) const {
    // The program's path becomes argv[0]; callers pass only the real arguments.
    args.insert(args.begin(), krimpel_path);
    Launch l;
    l.argv = args;
    // The program works inside the scratch directory, so relative names such as a.jpg appear in
    // its output exactly as given.
    l.cwd = dir_;
    // The bound turns a run that hangs into a failure of one test.
    l.timeout_seconds = 60;
    return l;
  }
  // The plain way to run. Tests that need limits, a hook or the child's process id take the Launch
  // from launch() and change it first.
  ProcessResult run(std::vector<std::string> args) const { return run_launch(launch(args)); }
};

// ---- the command line: one table ------------------------------------------------

// What a file in the table's scratch directory is expected to be after the run: the
// original byte for byte, with the same inode and modification time (or still absent), or
// a complete result of the source, lossless or lossy.
struct Expect {
  std::string path;
  // Fate::original covers a file that was absent before the run as well: it must still be absent
  // afterwards.
  Fate fate;
  // Left empty for a file that is replaced in place. A result in another directory has to name its
  // input, because its own path is not a fixture.
  std::string source = "";  // whose original the result derives from; default: path
};
struct CliCase {
  // Also used as the GoogleTest parameter name, so it may hold only letters, digits and
  // underscores and must be unique within the table.
  std::string name;
  std::vector<std::string> args;  // "{dir}" stands for the scratch directory's real path
  int status;
  std::string out;  // regular expressions, matched against the whole stream
  std::string err;
  std::vector<Expect> files;  // every other fixture file stays unchanged
};
// Failure messages then show the row by its name and not as a dump of its bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliTable : public Krimpel, public ::testing::WithParamInterface<CliCase> {};

// Fixture of every row: two photos, a photo named like a quality value, an empty
// destination "out" and a destination "old" already holding a b.jpg.
TEST_P(CliTable, Run) {
  const CliCase& c = GetParam();
  // Each file has its own seed, so a result made from the wrong source is recognised by its
  // content.
  const std::map<std::string, Bytes> fixtures = {
      {"a.jpg", photo(1)}, {"b.jpg", photo(2)}, {"80", photo(3)}, {"old/b.jpg", photo(4)}};
  make_dir("out");
  make_dir("old");
  for (const auto& [name, data] : fixtures) put(name, data);
  // The two paths under out do not exist yet. Their absence is recorded like any other state, so a
  // file created there unexpectedly fails the later comparison.
  std::map<std::string, FileState> before;
  for (const char* name : {"a.jpg", "b.jpg", "80", "old/b.jpg", "out/a.jpg", "out/b.jpg"})
    before[name] = state_of(at(name));

  // The program announces the destination as a canonical path, and the scratch directory may
  // itself be reached through a link, so the placeholder is filled with the resolved path.
  const std::string real_dir = real_path(dir_);
  // The placeholder has two uses: in arguments the path goes in as it is, in expected output it is
  // quoted first, since it becomes part of a regular expression.
  auto fill = [&](std::string text, bool as_regex) {
    const std::string with = as_regex ? quote_regex(real_dir) : real_dir;
    for (size_t pos; (pos = text.find("{dir}")) != std::string::npos;) text.replace(pos, 5, with);
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(fill(a, false));
  const ProcessResult r = run(args);

  EXPECT_EQ(r.exit_status, c.status);
  // The whole stream has to match, so an additional message fails the row just as a missing one
  // does.
  EXPECT_TRUE(full_match(r.out, fill(c.out, true))) << "stdout";
  EXPECT_TRUE(full_match(r.err, fill(c.err, true))) << "stderr";
  // The loop goes over all recorded paths and not over the row's expectations, which is how an
  // unlisted file is held to be unchanged.
  for (const auto& [name, state] : before) {
    // Null means that the row says nothing about this file, which counts as a demand that it stay
    // unchanged.
    const Expect* expect = nullptr;
    for (const Expect& e : c.files)
      if (e.path == name) expect = &e;
    const FileState after = state_of(at(name));
    if (!expect || expect->fate == Fate::original) {
      EXPECT_TRUE(unchanged(state, after)) << name;
      continue;
    }
    // For out/a.jpg the source must be given as "a.jpg"; a row that forgot it would make at()
    // throw, since that path has no fixture.
    const Bytes& source = fixtures.at(expect->source.empty() ? name : expect->source);
    // Asserted before the content is looked at, so a result that never landed is reported as
    // missing and not as a wrong picture.
    ASSERT_TRUE(after.exists) << name;
    // fate_of is told whether a lossy result is expected, and its answer is compared with the full
    // fate, so a lossless result where a lossy one is due fails too.
    EXPECT_EQ(fate_of(after.bytes, source, expect->fate == Fate::lossy), expect->fate) << name;
  }
}

// Defined ahead of the table, which builds its patterns from them.
const std::string a_line = line_re("a.jpg");
const std::string b_line = line_re("b.jpg");

// Status 1 stands for help or missing arguments and 3 for an invalid option value; troubles with
// single files leave it at 0. Options act in the order given: -q before -h silences the help, -q
// after it comes too late. A quality or directory written as a separate word is also visited as a
// file, while an attached one (-m80, --dest=out) is not. The average over no files is 0/0, whose
// sign in print varies, hence "-?nan".
INSTANTIATE_TEST_SUITE_P(
    CommandLine, CliTable,
    ::testing::Values(
        CliCase{"no_arguments", {}, 1, "", quote_regex(missing_arguments), {}},
        CliCase{"only_an_option", {"-v"}, 0, "", "", {}},
        CliCase{"totals_of_no_files",
                {"-t"},
                0,
                R"(Average compression \(0 files\): -?nan% \(0k\)\n)",
                "",
                {}},
        CliCase{"help", {"-h", "a.jpg"}, 1, "", usage_re, {}},
        CliCase{"help_long", {"a.jpg", "--help"}, 1, "", usage_re, {}},
        CliCase{"quiet_then_help_is_silent", {"-q", "-h", "a.jpg"}, 1, "", "", {}},
        CliCase{"help_then_quiet_still_prints", {"-h", "-q"}, 1, "", usage_re, {}},
        CliCase{"version", {"-V", "a.jpg"}, 0, version_re, "", {}},
        CliCase{"version_after_quiet", {"-q", "--version"}, 0, version_re, "", {}},
        CliCase{
            "version_ends_parsing", {"-V", "-m", "abc", "-d", "missing"}, 0, version_re, "", {}},
        CliCase{"invalid_dest_before_version",
                {"-d", "missing", "-V"},
                3,
                "",
                quote_regex(bad_dest),
                {}},
        CliCase{"overwrite_long_form_is_unrecognised",
                {"--overwrite", "-d", "old", "b.jpg"},
                0,
                quote_regex(head("b.jpg")),
                ".*: unrecognized option '--overwrite'\n" + quote_regex(target_exists),
                {}},
        CliCase{"o_allows_overwrite",
                {"-o", "-d", "old", "b.jpg"},
                0,
                b_line,
                "",
                {{"old/b.jpg", Fate::lossless, "b.jpg"}}},
        CliCase{"short_s_is_unrecognised",
                {"-s", "a.jpg"},
                0,
                a_line,
                ".*: invalid option -- 's'\n",
                {{"a.jpg", Fate::lossless}}},
        CliCase{"strip_prefix_is_ambiguous",
                {"--strip", "a.jpg"},
                0,
                a_line,
                ".*: option '--strip' is ambiguous[^\n]*\n",
                {{"a.jpg", Fate::lossless}}},
        CliCase{
            "verb_prefix_is_verbose", {"--verb", "out"}, 0, "directory: out  skipped\n", "", {}},
        CliCase{"missing_max_argument",
                {"a.jpg", "-m"},
                0,
                a_line,
                ".*: option requires an argument -- 'm'\n",
                {{"a.jpg", Fate::lossless}}},
        CliCase{"separate_max_value_is_visited_first",
                {"a.jpg", "-m", "80"},
                0,
                line_re("80") + a_line,
                "",
                {{"80", Fate::lossy}, {"a.jpg", Fate::lossy}}},
        CliCase{"separate_max_value_naming_no_file",
                {"-m", "75", "a.jpg"},
                0,
                a_line,
                quote_regex("krimpel: can't open 75\n"),
                {{"a.jpg", Fate::lossy}}},
        CliCase{"max_not_a_number", {"-m", "abc", "a.jpg"}, 3, "", quote_regex(bad_max), {}},
        CliCase{"quiet_then_bad_max_is_ignored",
                {"-q", "-m", "abc", "a.jpg"},
                0,
                a_line,
                "",
                {{"a.jpg", Fate::lossless}}},
        CliCase{
            "bad_max_then_quiet", {"-m", "abc", "-q", "a.jpg"}, 3, "", quote_regex(bad_max), {}},
        CliCase{"max_above_100_is_100",
                {"-v", "-m150", "a.jpg"},
                0,
                retry_line_re("a.jpg"),
                quote_regex("Image quality limit set to: 100\n"),
                {{"a.jpg", Fate::lossless}}},
        CliCase{"negative_max_is_0_and_unannounced",
                {"-v", "-m-5", "a.jpg"},
                0,
                a_line,
                "",
                {{"a.jpg", Fate::lossy}}},
        CliCase{"max_0_is_lossy_and_unannounced",
                {"-v", "--max=0", "a.jpg"},
                0,
                a_line,
                "",
                {{"a.jpg", Fate::lossy}}},
        CliCase{"max_with_trailing_junk",
                {"-v", "-m80x", "a.jpg"},
                0,
                a_line,
                quote_regex("Image quality limit set to: 80\n"),
                {{"a.jpg", Fate::lossy}}},
        CliCase{"max_with_blanks_and_sign",
                {"-v", "--max= +42", "a.jpg"},
                0,
                a_line,
                quote_regex("Image quality limit set to: 42\n"),
                {{"a.jpg", Fate::lossy}}},
        CliCase{"max_empty", {"--max=", "a.jpg"}, 3, "", quote_regex(bad_max), {}},
        CliCase{"dest_empty", {"--dest=", "a.jpg"}, 3, "", quote_regex(bad_dest), {}},
        CliCase{"dest_missing", {"-d", "missing", "a.jpg"}, 3, "", quote_regex(bad_dest), {}},
        CliCase{"dest_missing_under_quiet",
                {"-q", "-d", "missing", "a.jpg"},
                3,
                "",
                quote_regex(bad_dest),
                {}},
        CliCase{"dest_regular_file", {"--dest=a.jpg", "a.jpg"}, 3, "", quote_regex(bad_dest), {}},
        CliCase{"verbose_then_dest_announces_canonical_path",
                {"-v", "-d", "out/../out/", "a.jpg"},
                0,
                "directory: out/\\.\\./out/  skipped\n" + a_line,
                quote_regex("Destination directory: ") + "{dir}" + quote_regex("/out\n"),
                {{"out/a.jpg", Fate::lossless, "a.jpg"}}},
        CliCase{"dest_then_verbose_announces_nothing",
                {"-d", "out", "-v", "a.jpg"},
                0,
                "directory: out  skipped\n" + a_line,
                "",
                {{"out/a.jpg", Fate::lossless, "a.jpg"}}},
        CliCase{"attached_dest_is_not_visited",
                {"--dest=out", "-v", "a.jpg"},
                0,
                a_line,
                "",
                {{"out/a.jpg", Fate::lossless, "a.jpg"}}},
        CliCase{"empty_argument_and_dash_passed_over",
                {"", "-", "a.jpg"},
                0,
                a_line,
                "",
                {{"a.jpg", Fate::lossless}}},
        CliCase{"dash_names_cannot_be_files",
                {"--", "-x.jpg", "a.jpg"},
                0,
                a_line,
                "",
                {{"a.jpg", Fate::lossless}}},
        CliCase{"quiet_suppresses_totals",
                {"-t", "-q", "a.jpg", "missing.jpg"},
                0,
                a_line,
                "",
                {{"a.jpg", Fate::lossless}}},
        CliCase{"unopenable_file_then_next",
                {"missing.jpg", "a.jpg"},
                0,
                a_line,
                quote_regex("krimpel: can't open missing.jpg\n"),
                {{"a.jpg", Fate::lossless}}}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; });

TEST_F(Krimpel, BannerCarriesTheVersionsNoticeLine) {
  const ProcessResult version = run({"-V"});
  const ProcessResult help = run({"-h"});
  // All that follows the first line of the version output is the notice. Taking it from the
  // program itself lets the help banner be compared exactly, with no wording of the notice
  // repeated in the test.
  const std::string notice = version.out.substr(version.out.find('\n') + 1);
  EXPECT_EQ(help.err, "krimpel v1.2.2+cvs  " + notice + usage_text);
}

// ---- the result line and the totals --------------------------------------------

TEST_F(Krimpel, OptimizedFileLineAndReplacement) {
  // The reference for all that follows; on disk the original is gone after the run.
  const Bytes original = photo();
  put("a.jpg", original);
  const ProcessResult r = run({"a.jpg"});
  const Bytes now = read_file(at("a.jpg"));
  // The expected verdict holds only if the photo shrinks, so this is settled before the line is
  // compared.
  ASSERT_LT(now.size(), original.size());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, head("a.jpg") + sizes(original.size(), now.size()) + "optimized.\n");
  EXPECT_EQ(r.err, "");
  // The bytes must differ, as the sizes do; what has to survive is the image data.
  EXPECT_TRUE(same_coefficients(original, now));
  // No temporary output may be left beside the result.
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"a.jpg"});
}

struct VerdictCase {
  const char* name;
  // A function and not the bytes themselves, so the picture is made when the test runs and the
  // table stays small.
  Bytes (*fixture)(unsigned);
  const char* header;
  std::vector<std::string> options;
  const char* verdict;
  // Whether the file on disk changes. It cannot be derived from the verdict, which reads
  // "optimized." in a dry run too.
  bool replaced;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }
class Verdicts : public Krimpel, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdicts, SizeComparison) {
  const VerdictCase& c = GetParam();
  const Bytes original = c.fixture(1);
  put("a.jpg", original);
  // Fixed old times make any later write visible in the recorded state. They have to be set before
  // that state is read.
  set_times(at("a.jpg"), 1000000000, 1000000100);
  const FileState before = state_of(at("a.jpg"));
  std::vector<std::string> args = c.options;
  args.push_back("a.jpg");
  const ProcessResult r = run(args);
  const FileState after = state_of(at("a.jpg"));
  EXPECT_EQ(r.exit_status, 0);
  // The output size must be read from the line: when the file is skipped or the run is dry, the
  // result is gone by the time the program ends.
  const std::vector<Sizes> found = sizes_in(r.out);
  // ASSERT, because the element is used right below and an empty list would be read out of bounds.
  ASSERT_EQ(found.size(), 1u) << r.out;
  EXPECT_EQ(found[0].in, static_cast<long>(original.size()));
  // Rebuilding the line from its own two sizes checks the percentage, the header and the verdict
  // in one comparison. The sizes themselves are checked against the input above and, after a
  // replacement, against the file below.
  EXPECT_EQ(r.out, head("a.jpg", c.header) + sizes(found[0].in, found[0].out) + c.verdict + "\n");
  if (c.replaced) {
    EXPECT_EQ(found[0].out, static_cast<long>(after.bytes.size()));
    // The name must now belong to another inode: the result is put in place by a rename and not
    // written over the old content.
    EXPECT_NE(after.inode, before.inode);
    EXPECT_TRUE(same_coefficients(original, after.bytes));
  } else {
    EXPECT_TRUE(unchanged(before, after));
  }
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"a.jpg"});
}

Bytes photo_fixture(unsigned seed) { return photo(seed); }
Bytes optimized_fixture(unsigned seed) { return optimized_photo(seed); }
Bytes larger_fixture(unsigned seed) { return larger_photo(seed); }
const char* const jfif = "64x48 24bit JFIF ";
const char* const unknown = "64x48 24bit Unknown ";

// Equality is the edge of the rule: without -f only a strictly smaller result replaces the input.
// With -f the verdict is "optimized." even for growth, and adding -n keeps that verdict while the
// file stays untouched.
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

struct HeaderCase {
  const char* name;
  // The printed depth is eight times this number.
  int components;
  // Whether the fixture carries the segment from which the label "JFIF" is taken.
  bool jfif;
  const char* header;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
class HeaderPiece : public Krimpel, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderPiece, DepthAndLabel) {
  // 40x24 is not the size of the usual fixture, so a fixed or leftover dimension would be noticed.
  ImageSpec recipe;
  recipe.width = 40;
  recipe.height = 24;
  recipe.components = GetParam().components;
  recipe.jfif = GetParam().jfif;
  put("x.jpg", make_jpeg(recipe));
  const ProcessResult r = run({"-n", "x.jpg"});
  // Either verdict will do, as only the head is under test here. The sizes must still be well
  // formed.
  EXPECT_TRUE(full_match(r.out, quote_regex(head("x.jpg", GetParam().header)) + sizes_re +
                                    "(optimized|skipped)\\.\n"));
}

// With jfif off, the label depends on the kind of image: libjpeg gives a CMYK file an Adobe
// segment, while a plain colour file has no such mark and is reported as "Unknown".
INSTANTIATE_TEST_SUITE_P(
    ResultLine, HeaderPiece,
    ::testing::Values(HeaderCase{"gray_8bit", 1, true, "40x24 8bit JFIF "},
                      HeaderCase{"color_24bit", 3, true, "40x24 24bit JFIF "},
                      HeaderCase{"cmyk_32bit", 4, false, "40x24 32bit Adobe "},
                      HeaderCase{"no_app_segment", 3, false, "40x24 24bit Unknown "}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST_F(Krimpel, BytesAfterTheEndCountInTheInputOnly) {
  const Bytes image = photo();
  const Bytes with_tail = append_bytes(image, Bytes(1000, 0x55));
  put("a.jpg", with_tail);
  const ProcessResult r = run({"a.jpg"});
  const Bytes now = read_file(at("a.jpg"));
  // The input counts with its tail, so the saving printed is that of the recompression plus the
  // 1000 bytes dropped.
  EXPECT_EQ(r.out, head("a.jpg") + sizes(with_tail.size(), now.size()) + "optimized.\n");
  EXPECT_EQ(bytes_after_eoi(now), 0u);
  EXPECT_TRUE(same_coefficients(image, now));
}

TEST_F(Krimpel, ArgumentGivenTwiceIsProcessedTwice) {
  put("a.jpg", photo());
  // The second occurrence is not recognised as a repeat. It is simply opened again, by now as the
  // result of the first.
  const ProcessResult r = run({"a.jpg", "a.jpg"});
  const long optimized = static_cast<long>(read_file(at("a.jpg")).size());
  // The second line must show the same size on both sides, 0.00% and "skipped.": a result run
  // through the program again gains nothing.
  EXPECT_EQ(r.out, head("a.jpg") + sizes(photo().size(), optimized) + "optimized.\n" +
                       head("a.jpg") + sizes(optimized, optimized) + "skipped.\n");
}

// The totals line computed from the sizes of the run's own result lines: the
// percentages summed at full precision with losses as 0, the savings of the files
// reported "optimized." (forced growth subtracting), then divided and rounded once.
std::string expected_totals(const std::vector<Sizes>& files) {
  // Both sums stay in floating point to the end. Rounding each file's share first would drift from
  // the program's figure as the files add up.
  double percent_sum = 0, saved_kib = 0;
  for (const Sizes& f : files) {
    // With 1000 --> 900 and a forced 1000 --> 1100 the percentages are 10 and -10. The loss counts
    // as 0, so the average is 5.00%, while the savings of 100 and -100 bytes cancel out to (0k).
    const double p = (f.in - f.out) * 100.0 / f.in;
    percent_sum += p < 0 ? 0 : p;
    // A skipped file still takes part in the average and in the number of files, but saves
    // nothing, since its result was thrown away.
    if (f.verdict == "optimized.") saved_kib += (f.in - f.out) / 1024.0;
  }
  char text[160];
  // The divisor is the number of all files given, so the list must not be empty.
  std::snprintf(text, sizeof text, "Average compression (%ld files): %0.2f%% (%0.0fk)\n",
                static_cast<long>(files.size()), percent_sum / files.size(), saved_kib);
  return text;
}

struct TotalsCase {
  const char* name;
  std::vector<std::string> options;
  // States which sign the totals must have, so that the forced row really tests a negative saving
  // and the other two a positive one.
  bool net_loss;  // the forced growth outweighs what the others saved
};
void PrintTo(const TotalsCase& c, std::ostream* os) { *os << c.name; }
class Totals : public Krimpel, public ::testing::WithParamInterface<TotalsCase> {};

TEST_P(Totals, Arithmetic) {
  // Five photos whose percentages do not round evenly, one equal, one a little
  // larger, one much larger (a progressive image comes out sequential), one that is
  // no JPEG and one missing: the last two are not counted.
  std::vector<std::string> args = GetParam().options;
  // Five widths from 48 to 80 in steps of 8, each with its own seed, give five different
  // percentages to add up.
  for (unsigned seed = 1; seed <= 5; ++seed) {
    ImageSpec recipe;
    recipe.seed = seed;
    recipe.width = 40 + 8 * static_cast<int>(seed);
    put("p" + std::to_string(seed) + ".jpg", make_jpeg(recipe));
    args.push_back("p" + std::to_string(seed) + ".jpg");
  }
  // Large, progressive and already optimized: written out sequentially it grows by more than the
  // small photos save together, which turns the forced row's total negative.
  ImageSpec big;
  big.width = 1000;
  big.height = 800;
  big.progressive = true;
  big.optimized = true;
  put("same.jpg", optimized_photo());
  put("grows.jpg", larger_photo());
  put("big.jpg", make_jpeg(big));
  put("text.jpg", text_bytes("not a picture"));
  // The two files without a result come last, so the totals line follows directly after two
  // failures.
  for (const char* name : {"same.jpg", "grows.jpg", "big.jpg", "text.jpg", "missing.jpg"})
    args.push_back(name);
  const ProcessResult r = run(args);
  const std::vector<Sizes> files = sizes_in(r.out);
  // The five photos plus same.jpg, grows.jpg and big.jpg. A ninth entry would mean that a file
  // without a result was counted.
  ASSERT_EQ(files.size(), 8u) << r.out;
  const size_t totals_at = r.out.rfind("Average compression");
  ASSERT_NE(totals_at, std::string::npos) << r.out;
  // The text is compared from the start of the totals to the end of the output, so nothing may
  // follow them.
  EXPECT_EQ(r.out.substr(totals_at), expected_totals(files));
  // A second sum in whole bytes, used only for its sign. It checks that the fixtures produce the
  // situation the row claims.
  long saved = 0;
  for (const Sizes& f : files)
    if (f.verdict == "optimized.") saved += f.in - f.out;
  EXPECT_EQ(saved < 0, GetParam().net_loss) << r.out;
  // Searching from the totals onwards keeps the negative percentages of single files out of it.
  EXPECT_EQ(r.out.find("(-", totals_at) != std::string::npos, GetParam().net_loss) << r.out;
}

// The dry run must do the same sums as a real run although it replaces nothing. Only with -f does
// growth enter the savings.
INSTANTIATE_TEST_SUITE_P(
    ResultLine, Totals,
    ::testing::Values(TotalsCase{"plain", {"-t"}, false},
                      TotalsCase{"dry_run_same_arithmetic", {"-n", "--totals"}, false},
                      TotalsCase{"forced_growth_subtracts", {"-t", "-f"}, true}),
    [](const ::testing::TestParamInfo<TotalsCase>& info) { return std::string(info.param.name); });

TEST_F(Krimpel, NextFileStartsAfreshWhateverTheLastOneDid) {
  const Bytes image = photo();
  // The text begins with "he", the bytes 0x68 and 0x65 that the verbose message quotes.
  put("bad.txt", text_bytes("hello, world"));
  // Two thirds of the file keep the header intact and break off inside the image data, so the
  // decoder can start and then has to warn.
  put("cut.jpg", truncate_bytes(image, image.size() * 2 / 3));
  put("a.jpg", image);
  make_dir("sub");
  // Each argument ends in its own way: error, not opened, directory, warning, success. The good
  // file follows the one with the warning, so a status or message that was not reset would show in
  // its line.
  const ProcessResult r = run({"-v", "bad.txt", "missing.jpg", "sub", "cut.jpg", "a.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(
      full_match(r.out, quote_regex("bad.txt  (Not a JPEG file: starts with 0x68 0x65)  [ERROR]\n"
                                    "directory: sub  skipped\n"
                                    "cut.jpg 64x48 24bit JFIF ") +
                            R"(( \([^)]*\) )+ \[WARNING\] )" + sizes_re + "skipped\\.\n" + a_line));
  // The unopened file is the only one reported here; the error, the directory and the warning
  // belong to stdout.
  EXPECT_EQ(r.err, "krimpel: can't open missing.jpg\n");
}

// ---- arguments that are not regular files -------------------------------------------

// A FIFO without a writer, a device, a socket, or a link to one of them: passed over
// with a message that names it (also under -q), never read, never waited on, never
// replaced; the run goes on. run_program's bound ends a run that would wait.
struct NotRegularCase {
  // One row: what kind of entry x.jpg is, and the options that might tempt the program to read or
  // replace it.
  const char* name;
  const char* kind;  // "fifo", "device", "socket", "link to fifo"
  std::vector<std::string> options;
};
void PrintTo(const NotRegularCase& c, std::ostream* os) { *os << c.name; }
class NotRegular : public Krimpel, public ::testing::WithParamInterface<NotRegularCase> {};

TEST_P(NotRegular, PassedOverAndLeftAlone) {
  const NotRegularCase& c = GetParam();
  const std::string kind = c.kind;
  // A normal photo goes last on the command line; its result proves that the run went on.
  put("a.jpg", photo());
  // The entry is first made under the name "pipe". The link case leaves it there and points x.jpg
  // at it, the other kinds move it to x.jpg.
  if (kind == "fifo" || kind == "link to fifo") {
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);
  }
  if (kind == "socket") {
    // The socket is needed only for the directory entry it creates.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = at("pipe");
    // sun_path is a short fixed array, so a long scratch directory could overflow it. "Less than"
    // leaves room for the terminating NUL that the copy below includes.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing the descriptor does not remove the entry; a bound socket file stays until it is
    // unlinked.
    close(fd);
  }
  // The device cannot be made without privileges, so the existing /dev/null is named directly. It
  // lies outside the scratch directory, hence the different paths in the stat calls.
  const std::string name = kind == "device" ? "/dev/null" : "x.jpg";
  // Nothing to prepare for the device: it already exists and keeps its own name.
  if (kind == "device") {
  } else if (kind == "link to fifo") {
    // A relative target is resolved from the directory that holds the link, so "pipe" is enough.
    ASSERT_EQ(symlink("pipe", at("x.jpg").c_str()), 0);
  } else {
    ASSERT_EQ(rename(at("pipe").c_str(), at("x.jpg").c_str()), 0);
  }
  // stat follows links, so in the link case this records the FIFO itself. Whether the link is
  // still a link is checked separately below.
  struct stat before;
  ASSERT_EQ(stat(kind == "device" ? name.c_str() : at("x.jpg").c_str(), &before), 0);
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-t", name, "a.jpg"});
  // Half of the program's own time limit: a run that waited on the FIFO would be caught here even
  // if it ended by itself before that limit.
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult r = run(args);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "it waited";
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 0);
  const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
  // The count is 1: the entry passed over has no part in the totals.
  EXPECT_TRUE(full_match(
      r.out, line_re("a.jpg") + (quiet ? "" : R"(Average compression \(1 files\): [^\n]*\n)")));
  // Expected word for word in every row, the one with -q included.
  EXPECT_EQ(r.err, "krimpel: " + name + " is not a regular file, left alone\n");
  struct stat after;
  ASSERT_EQ(stat(kind == "device" ? name.c_str() : at("x.jpg").c_str(), &after), 0);
  // Inode and type together show that nothing was renamed over the entry.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  if (kind == "link to fifo") {
    EXPECT_TRUE(state_of(at("x.jpg")).is_link);
  }
  // Some rows are lossy, so a.jpg cannot be compared by coefficients in general. That it still
  // decodes holds in all of them.
  const Bytes a = read_file(at("a.jpg"));
  EXPECT_GT(decode_pixels(a).components, 0);
  // a.jpg must be untouched exactly when -n was given. The equality checks both directions, so a
  // real run that failed to replace it is caught as well.
  EXPECT_EQ(a == photo(), std::find(args.begin(), args.end(), "-n") != args.end());
}

// Besides the plain case the rows go through the options that choose another path in the program:
// lossy mode, force, quiet and dry run. The link to the FIFO runs under -v.
INSTANTIATE_TEST_SUITE_P(
    Arguments, NotRegular,
    ::testing::Values(NotRegularCase{"fifo_without_writer", "fifo", {}},
                      NotRegularCase{"fifo_lossy", "fifo", {"-m80"}},
                      NotRegularCase{"fifo_forced", "fifo", {"-f"}},
                      NotRegularCase{"fifo_lossy_forced_quiet", "fifo", {"-q", "-f", "-m80"}},
                      NotRegularCase{"fifo_dry_run", "fifo", {"-n"}},
                      NotRegularCase{"link_to_a_fifo", "link to fifo", {"-v"}},
                      NotRegularCase{"device", "device", {"-f"}},
                      NotRegularCase{"socket", "socket", {"-f"}}),
    [](const ::testing::TestParamInfo<NotRegularCase>& info) {
      return std::string(info.param.name);
    });

// ---- codec errors ----------------------------------------------------------------

struct BrokenCase {
  // One row: a file that has no result, the options, and the line it must produce. The photo after
  // it shows that only this file was given up.
  const char* name;
  std::vector<std::string> options;
  Bytes content;
  // Holds the full line with its line end, because the next file's line is appended to it
  // directly.
  std::string line;  // regular expression for the broken file's line
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
class BrokenInput : public Krimpel, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenInput, ErrorEndsOnlyThatFile) {
  const BrokenCase& c = GetParam();
  put("x.jpg", c.content);
  put("a.jpg", photo());
  // Recorded ahead of the run: a file that cannot be read as a JPEG must keep its content, inode
  // and time.
  const FileState before = state_of(at("x.jpg"));
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-t", "x.jpg", "a.jpg"});
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0);
  const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
  // One file in the totals: the broken one is reported but not counted.
  EXPECT_TRUE(full_match(
      r.out, c.line + a_line + (quiet ? "" : R"(Average compression \(1 files\): [^\n]*\n)")));
  EXPECT_TRUE(unchanged(before, state_of(at("x.jpg"))));
}

// Without -v the line has only the name and [ERROR]. With it the reason stands between them, as
// the codec words it. -q does not silence the error line, and the lossy mode fails in the same way
// as the lossless one.
INSTANTIATE_TEST_SUITE_P(
    CodecErrors, BrokenInput,
    ::testing::Values(
        BrokenCase{"text_file", {}, text_bytes("hello, world"), quote_regex("x.jpg  [ERROR]\n")},
        BrokenCase{"text_file_verbose",
                   {"-v"},
                   text_bytes("hello, world"),
                   quote_regex("x.jpg  (Not a JPEG file: starts with 0x68 0x65)  [ERROR]\n")},
        BrokenCase{"empty_file_verbose",
                   {"-v"},
                   Bytes{},
                   quote_regex("x.jpg  (Empty input file)  [ERROR]\n")},
        BrokenCase{
            "text_file_quiet", {"-q"}, text_bytes("hello, world"), quote_regex("x.jpg  [ERROR]\n")},
        BrokenCase{"text_file_lossy",
                   {"-m90"},
                   text_bytes("hello, world"),
                   quote_regex("x.jpg  [ERROR]\n")},
        BrokenCase{"no_image_verbose",
                   {"-v"},
                   Bytes{0xFF, 0xD8, 0xFF, 0xD9},
                   quote_regex("x.jpg  (JPEG datastream contains no image)  [ERROR]\n")}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// A file cut short keeps its warning and its sizes, but the made-up rest of the
// picture never replaces it; -f still forces it in, as before.
TEST_F(Krimpel, TruncatedJpegIsAWarningAndReplacedOnlyWhenForced) {
  // One damaged content under three names, because the forced run replaces its file and each run
  // needs a fresh input.
  const Bytes image = photo();
  const Bytes cut = truncate_bytes(image, image.size() * 2 / 3);
  put("cut.jpg", cut);
  put("cut2.jpg", cut);
  put("cut3.jpg", cut);
  const ProcessResult quiet = run({"cut.jpg"});
  // The warning takes the place of [OK] and the line goes on with sizes: a damaged file still gets
  // a result, which is then rejected.
  EXPECT_TRUE(
      full_match(quiet.out, quote_regex(head("cut.jpg", "64x48 24bit JFIF ", " [WARNING] ")) +
                                sizes_re + "skipped\\.\n"));
  const ProcessResult verbose = run({"-v", "cut2.jpg"});
  // With -v the codec's messages stand between the header and the status. The first one is fixed,
  // any further ones are admitted without naming them.
  EXPECT_TRUE(full_match(verbose.out,
                         quote_regex("cut2.jpg 64x48 24bit JFIF  (Premature end of JPEG file) ") +
                             R"(( \([^)]*\) )* \[WARNING\] )" + sizes_re + "skipped\\.\n"));
  // Byte equality, since a replacement by the completed picture would still decode and so be easy
  // to miss.
  EXPECT_EQ(read_file(at("cut.jpg")), cut);
  EXPECT_EQ(read_file(at("cut2.jpg")), cut);
  const ProcessResult forced = run({"-f", "cut3.jpg"});
  EXPECT_TRUE(
      full_match(forced.out, quote_regex(head("cut3.jpg", "64x48 24bit JFIF ", " [WARNING] ")) +
                                 sizes_re + "optimized\\.\n"));
  const Bytes now = read_file(at("cut3.jpg"));
  // The forced result is smaller even than the damaged input, and it is a complete image that
  // decodes.
  EXPECT_LT(now.size(), cut.size());
  EXPECT_GT(decode_pixels(now).components, 0);
}

// A table definition that libjpeg rejects, standing after the image data: the
// lossless read meets it before any output exists, the lossy pass only when it
// finishes the decompressor, after the whole output has been written.
Bytes bad_table_after_the_scan(const Bytes& jpeg) {
  // The input must end with its two-byte end marker; bytes after the image would be cut off in its
  // place.
  Bytes bad(jpeg.begin(), jpeg.end() - 2);  // without the end-of-image marker
  // The segment length 0x0013 is 19: two bytes for the length itself, one that selects the table
  // and sixteen counts, which follow below.
  const Bytes table = {0xFF, 0xC4, 0x00, 0x13, 0x00};
  bad.insert(bad.end(), table.begin(), table.end());
  bad.insert(bad.end(), 16, 0xFF);  // 4080 codes: more than a table can hold
  // The end marker is put back, so the file fails because of its table and not because it stops
  // short.
  bad.push_back(0xFF);
  bad.push_back(0xD9);
  return bad;
}

// The same damage is met at two different moments. The two output lines differ by the [OK], which
// is printed only when the image data was read before the error came up.
TEST_F(Krimpel, DecoderErrorAfterTheLossyOutputWasWritten) {
  put("x.jpg", bad_table_after_the_scan(photo()));
  put("y.jpg", bad_table_after_the_scan(photo()));
  put("a.jpg", photo(2));
  const FileState x = state_of(at("x.jpg")), y = state_of(at("y.jpg"));
  // The doubled -v also announces deletions and renames. That stderr stays empty shows that the
  // lossless run had no temporary output to remove.
  const ProcessResult lossless = run({"-v", "-v", "x.jpg"});
  EXPECT_EQ(lossless.out, "x.jpg 64x48 24bit JFIF  (Bogus Huffman table definition)  [ERROR]\n");
  EXPECT_EQ(lossless.err, "");
  // A good photo follows in the same process, so the clean-up after the late error is tested
  // together with the next start.
  const ProcessResult lossy = run({"-v", "-v", "-m90", "y.jpg", "a.jpg"});
  // [OK] and [ERROR] stand in one line: the pass had already been reported as good when finishing
  // the decompressor failed.
  EXPECT_TRUE(full_match(
      lossy.out,
      quote_regex("y.jpg 64x48 24bit JFIF  [OK]  (Bogus Huffman table definition)  [ERROR]\n") +
          "a\\.jpg 64x48 24bit JFIF  \\[OK\\] .*\n"));
  // The written output goes with its notice; the next file renames its own.
  EXPECT_TRUE(full_match(
      lossy.err,
      quote_regex("Image quality limit set to: 90\n") +
          R"(deleting: krimpel-\d+-\d+\.tmp\nrenaming: krimpel-\d+-\d+\.tmp to a\.jpg\n)"));
  EXPECT_TRUE(unchanged(x, state_of(at("x.jpg"))));
  EXPECT_TRUE(unchanged(y, state_of(at("y.jpg"))));
  // The second file was really recompressed with loss: its coefficients no longer match the
  // source.
  EXPECT_FALSE(same_coefficients(photo(2), read_file(at("a.jpg"))));
}

// No descriptor left for the output: opening it fails and ends the run.
struct NoDescriptorCase {
  // One row: the mode in which the output is opened and the message that must follow when that
  // fails.
  const char* name;
  std::vector<std::string> options;
  const char* err;
};
void PrintTo(const NoDescriptorCase& c, std::ostream* os) { *os << c.name; }
class NoDescriptor : public Krimpel, public ::testing::WithParamInterface<NoDescriptorCase> {};

TEST_P(NoDescriptor, OutputCannotBeOpened) {
  put("a.jpg", photo());
  put("b.jpg", photo(2));
  // Both files are recorded, for the error ends the whole run: the second is never started and the
  // first must not be damaged.
  const FileState a = state_of(at("a.jpg")), b = state_of(at("b.jpg"));
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {"a.jpg", "b.jpg"});
  Launch l = launch(args);
  // Descriptors inherited from the test program would use up the limit and make another open fail
  // than the one meant here.
  l.only_standard_descriptors = true;
  // Numbers 0 to 3 may be used. The input takes 3, so the next open, that of the output, is
  // refused.
  l.descriptor_limit = 4;  // standard streams and the input
  // A leak checker run at exit needs descriptors of its own (sanitizer builds).
  l.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const ProcessResult r = run_launch(l);
  // Unlike a broken input, an output that cannot be opened ends the run with status 3.
  EXPECT_EQ(r.exit_status, 3);
  // The head of the first file is already printed and its line stays open; nothing of b.jpg
  // appears.
  EXPECT_EQ(r.out, head("a.jpg"));
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
  EXPECT_TRUE(unchanged(b, state_of(at("b.jpg"))));
}

// The two real modes fail on the target file. The dry run has no target and fails on its temporary
// file, with a message of its own.
INSTANTIATE_TEST_SUITE_P(
    OutputPlacement, NoDescriptor,
    ::testing::Values(NoDescriptorCase{"temporary", {}, "krimpel: error opening target file.\n"},
                      NoDescriptorCase{"lossy", {"-m90"}, "krimpel: error opening target file.\n"},
                      NoDescriptorCase{"dry_run", {"-n"}, "krimpel: error opening temp file.\n"}),
    [](const ::testing::TestParamInfo<NoDescriptorCase>& info) {
      return std::string(info.param.name);
    });

// A file system that takes only a few kilobytes: the output cannot be written.
struct FullDiskCase {
  // One row: the lines and notices when big.jpg does not fit, and what becomes of the small file
  // after it.
  const char* name;
  std::vector<std::string> options;
  std::string big_line;  // regular expression for the line of the file that does not fit
  std::string err;
  // Fate::original belongs to the dry run, which writes no result; in the other rows the small
  // file must have changed.
  Fate small_fate;  // of the file after it: a result, or the original
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }
class FullDisk : public Krimpel, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, CompressErrorLeavesTargetAndNoTemporary) {
  const FullDiskCase& c = GetParam();
  // 400x300 pixels must encode to more than the limit of 8192 bytes, while the usual 64x48 photo
  // has to stay below it. The test depends on both.
  ImageSpec recipe;
  recipe.width = 400;
  recipe.height = 300;
  put("big.jpg", make_jpeg(recipe));
  put("a.jpg", photo());
  const FileState big_before = state_of(at("big.jpg"));
  const FileState a_before = state_of(at("a.jpg"));
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"big.jpg", "a.jpg"});
  Launch l = launch(args);
  l.file_size_limit = 8192;
  // By default the signal SIGXFSZ would kill the process at the limit, and the program's own
  // handling of a failed write would never run.
  l.ignore_sigxfsz = true;  // a write past the limit then fails with EFBIG
  const ProcessResult r = run_launch(l);
  // A write error ends only the file concerned, so the status stays 0 and the next file is
  // processed.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, c.big_line + line_re("a.jpg")));
  EXPECT_TRUE(full_match(r.err, c.err));
  // The original must survive, since the incomplete output went to a file of its own.
  EXPECT_TRUE(unchanged(big_before, state_of(at("big.jpg"))));
  const FileState a_after = state_of(at("a.jpg"));
  if (c.small_fate == Fate::original) {
    EXPECT_TRUE(unchanged(a_before, a_after));
  } else {
    // Only the change is checked here; that the line is right was settled by the pattern above.
    EXPECT_NE(a_after.bytes, a_before.bytes);
  }
}

// A header that claims 30000x30000 pixels over a few kilobytes of data: the lossy
// path asks for 2.7 GB of rows before it decodes anything, and under a 512 MB
// address-space limit that must end the run through die, with nothing written.
TEST_F(Krimpel, NoMemoryForTheRowsEndsTheRun) {
  if (KRIMPEL_SANITIZED) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
  // An ordinary photo is altered in its header only, so the claim of 30000x30000 pixels costs no
  // more than a small file.
  Bytes huge = photo();
  // The scan begins after the two bytes that open the file. The bound i + 8 keeps the last byte
  // changed below inside the buffer.
  for (size_t i = 2; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      // 30000 is 0x7530, stored with the high byte first: 0x75, then 0x30. Height and width get
      // the same value, and 30000 * 30000 * 3 bytes are the 2.7 GB the rows would need.
      huge[i + 5] = huge[i + 7] = 30000 >> 8;
      huge[i + 6] = huge[i + 8] = 30000 & 0xFF;
      // Only the first match is the frame header; the same two bytes further on would belong to
      // something else.
      break;
    }
  }
  put("huge.jpg", huge);
  put("a.jpg", photo(2));
  const FileState before = state_of(at("huge.jpg"));
  Launch l = launch({"-m80", "huge.jpg", "a.jpg"});
  // 512 << 20 is 536,870,912 bytes, enough for the program to start but far below the 2.7 GB. The
  // LL suffix makes it a 64-bit value.
  l.address_space_limit = 512LL << 20;
  const ProcessResult r = run_launch(l);
  EXPECT_EQ(r.exit_status, 3);
  // The header is printed before the memory is asked for and the status after it, so the line ends
  // without a status word.
  EXPECT_EQ(r.out, "huge.jpg 30000x30000 24bit JFIF ");
  EXPECT_EQ(r.err, "krimpel: not enough memory.\n");
  EXPECT_TRUE(unchanged(before, state_of(at("huge.jpg"))));
  // The file after it is not processed any more, in contrast to an ordinary codec error.
  EXPECT_EQ(read_file(at("a.jpg")), photo(2));
}

// Shared by all rows of the table below and therefore defined before it.
const std::string big_head = quote_regex("big.jpg 400x300 24bit JFIF  [OK] ");
// A second -v adds the deletion of the failed output and the rename of the next file's result; -q
// drops these notices but leaves the codec's message in the line. The dry run also runs out of
// space, so it does write its result somewhere, yet it leaves the small file as it was.
INSTANTIATE_TEST_SUITE_P(
    CodecErrors, FullDisk,
    ::testing::Values(
        FullDiskCase{
            "lossless", {}, big_head + quote_regex(" [Compress ERROR]\n"), "", Fate::lossless},
        FullDiskCase{
            "lossless_verbose",
            {"-v", "-v"},
            big_head + quote_regex(
                           " (Output file write error --- out of disk space?)  [Compress ERROR]\n"),
            R"(deleting: krimpel-\d+-\d+\.tmp\nrenaming: krimpel-\d+-\d+\.tmp to a\.jpg\n)",
            Fate::lossless},
        FullDiskCase{"quiet",
                     {"-q", "-v", "-v"},
                     big_head + R"( \([^)]*\)  \[Compress ERROR\]\n)",
                     "",
                     Fate::lossless},
        FullDiskCase{
            "lossy", {"-m90"}, big_head + quote_regex(" [Compress ERROR]\n"), "", Fate::lossy},
        FullDiskCase{
            "dry_run", {"-n"}, big_head + quote_regex(" [Compress ERROR]\n"), "", Fate::original}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) {
      return std::string(info.param.name);
    });

// ---- output placement --------------------------------------------------------------

TEST_F(Krimpel, DestinationTargetExistsLeavesTheLineOpen) {
  put("a.jpg", photo(1));
  put("b.jpg", photo(2));
  make_dir("out");
  // The old target is no picture at all, so it cannot be mistaken for a result.
  put("out/a.jpg", text_bytes("old"));
  const FileState old = state_of(at("out/a.jpg"));
  // The refusal must look the same in the normal, the quiet and the lossy mode.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-d", "out"}, {"-q", "-d", "out"}, {"-m", "90", "-d", "out"}}) {
    // Each round creates out/b.jpg. If it were left, the next round would find it there and refuse
    // b.jpg too.
    remove((at("out/b.jpg")).c_str());
    std::vector<std::string> args = options;
    args.insert(args.end(), {"a.jpg", "b.jpg"});
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    // In the third set the 90 is a separate word, so it is also taken for a file name, and no such
    // file exists here.
    const std::string extra = options[0] == "-m" ? quote_regex("krimpel: can't open 90\n") : "";
    // No line end comes after the head of a.jpg: the refusal goes to stderr, and the line of b.jpg
    // continues on the same line of stdout.
    EXPECT_TRUE(full_match(r.out, quote_regex(head("a.jpg")) + line_re("b.jpg")));
    EXPECT_TRUE(full_match(r.err, extra + quote_regex(target_exists)));
    EXPECT_TRUE(unchanged(old, state_of(at("out/a.jpg"))));
    // Lossless and lossy rounds share this check, so it asks only for a picture that decodes.
    EXPECT_GT(decode_pixels(read_file(at("out/b.jpg"))).components, 0);
  }
  EXPECT_EQ(read_file(at("a.jpg")), photo(1));
  EXPECT_EQ(read_file(at("b.jpg")), photo(2));
}

TEST_F(Krimpel, DestinationSameNameTwice) {
  make_dir("x");
  make_dir("y");
  make_dir("out");
  // Two different pictures under one file name: in the destination their directory parts are lost
  // and the names collide.
  put("x/a.jpg", photo(1));
  put("y/a.jpg", photo(2));
  const ProcessResult refused = run({"-d", "out", "x/a.jpg", "y/a.jpg"});
  // The first file's line is complete, with the size of what landed. The second stops after its
  // head, since its target was created by the same run a moment before.
  EXPECT_EQ(refused.out, head("x/a.jpg") +
                             sizes(photo(1).size(), read_file(at("out/a.jpg")).size()) +
                             "optimized.\n" + head("y/a.jpg"));
  EXPECT_EQ(refused.err, target_exists);
  // The refused second file has not touched the first result.
  EXPECT_TRUE(same_coefficients(read_file(at("out/a.jpg")), photo(1)));

  // With -o both files are reported as done, but there is only one target: the later argument
  // wins.
  const ProcessResult overwritten = run({"-o", "-d", "out", "x/a.jpg", "y/a.jpg"});
  EXPECT_TRUE(full_match(overwritten.out, line_re("x/a.jpg") + line_re("y/a.jpg")));
  EXPECT_TRUE(same_coefficients(read_file(at("out/a.jpg")), photo(2)));
  // With a destination given, the inputs themselves stay as they were in both runs.
  EXPECT_EQ(read_file(at("x/a.jpg")), photo(1));
  EXPECT_EQ(read_file(at("y/a.jpg")), photo(2));
}

TEST_F(Krimpel, DestinationIsTheInputsOwnDirectory) {
  put("a.jpg", photo(1));
  put("b.jpg", photo(2));
  const FileState a = state_of(at("a.jpg")), b = state_of(at("b.jpg"));
  // The target path names the input itself, so it always exists and without -o every file is
  // refused. It is not treated like a run without a destination, which would replace the file.
  const ProcessResult r = run({"-d", ".", "a.jpg", "b.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  // Two open heads in a row, with no line end between them.
  EXPECT_EQ(r.out, head("a.jpg") + head("b.jpg"));
  EXPECT_EQ(r.err, target_exists + target_exists);
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
  EXPECT_TRUE(unchanged(b, state_of(at("b.jpg"))));
}

// Another user's private file in a shared destination: it cannot be read, but it
// is there, so it is left alone. As root the run drops its privileges in the
// child, since root reads every file.
TEST_F(Krimpel, UnreadableTargetCountsAsExisting) {
  const bool root = geteuid() == 0;
  // Two arbitrary ids that need no account: one for the process, the other for the owner of the
  // target.
  const uid_t user = 54321, other = 54322;
  // Readable by everyone, since the run may happen under another user than the one who made the
  // files.
  put("a.jpg", photo(), 0644);
  put("b.jpg", photo(2), 0644);
  make_dir("out");
  // The unprivileged user has to be able to pass through the scratch directory to reach anything
  // in it.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(at("out").c_str(), 01777), 0);  // like /tmp: everyone writes, nobody deletes
  put("out/a.jpg", text_bytes("old"), 0600);
  if (root) {
    ASSERT_EQ(chown(at("out/a.jpg").c_str(), other, other), 0);
  }
  // Recorded while the test can still read the file; in the branch below it becomes unreadable to
  // the test itself.
  const FileState old = state_of(at("out/a.jpg"));
  // Not root: the test's own file, made unreadable for the run only.
  if (!root) {
    ASSERT_EQ(chmod(at("out/a.jpg").c_str(), 0000), 0);
  }
  // Very verbose: a target found only by the rename would show its renaming and
  // deleting notices; one found before the encode creates no temporary file at all.
  Launch l = launch({"--dest=out", "-v", "-v", "a.jpg", "b.jpg"});
  // Runs in the child before the program starts, so the test process keeps its own rights.
  l.prepare = [&] {
    if (!root) return;
    const gid_t groups[] = {user};
    // The order matters: once setuid has given up root, the calls for the groups would be refused.
    // A failure leaves with status 124, which the test turns into a skip.
    if (setgroups(1, groups) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(124);
    // The build directory may be closed to this user. Checked ahead, this ends in the same skip
    // and is not taken for a failure of the program.
    if (access(krimpel_path.c_str(), X_OK) != 0) _exit(124);
  };
  const ProcessResult r = run_launch(l);
  if (!root) {
    // Made readable again before the comparison, which needs the content and the old mode.
    ASSERT_EQ(chmod(at("out/a.jpg").c_str(), 0600), 0);
  }
  if (r.exit_status == 124) GTEST_SKIP() << "the program cannot run as an unprivileged user here";
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, quote_regex(head("a.jpg")) + line_re("b.jpg")));
  // The only notice is the rename for b.jpg. For a.jpg there is neither a rename nor a deletion,
  // so the refusal came before any output was created.
  EXPECT_TRUE(full_match(r.err, quote_regex(target_exists) +
                                    R"(renaming: [^\n]*krimpel-\d+-\d+\.tmp to [^\n]*b\.jpg\n)"));
  // Content, inode and time of the private file must be the same as before the run.
  EXPECT_TRUE(unchanged(old, state_of(at("out/a.jpg"))));
  EXPECT_TRUE(same_coefficients(read_file(at("out/b.jpg")), photo(2)));
  EXPECT_EQ(read_file(at("a.jpg")), photo());
}

// A dangling link in the destination is an existing entry: neither replaced nor
// followed to create the file it names.
TEST_F(Krimpel, DanglingSymlinkTargetCountsAsExisting) {
  put("a.jpg", photo());
  make_dir("out");
  // The link names a file that does not exist. A check that follows links would report the target
  // as free.
  ASSERT_EQ(symlink("nowhere.jpg", at("out/a.jpg").c_str()), 0);
  const ProcessResult r = run({"--dest=out", "-v", "-v", "a.jpg"});  // no temporary output made
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, head("a.jpg"));
  // With the doubled -v a temporary file would be announced on stderr; the refusal standing there
  // alone shows that none was made.
  EXPECT_EQ(r.err, target_exists);
  EXPECT_TRUE(state_of(at("out/a.jpg")).is_link);
  // Opening the target through the link would have created this file.
  EXPECT_FALSE(state_of(at("out/nowhere.jpg")).exists);
  EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(read_file(at("a.jpg")), photo());
  // With -o the link itself is replaced, and still nothing is created through it.
  const ProcessResult overwritten = run({"-o", "-d", "out", "a.jpg"});
  EXPECT_TRUE(full_match(overwritten.out, a_line));
  // The rename replaces the entry itself, so a regular file now stands where the link was.
  EXPECT_FALSE(state_of(at("out/a.jpg")).is_link);
  EXPECT_TRUE(same_coefficients(read_file(at("out/a.jpg")), photo()));
  EXPECT_FALSE(state_of(at("out/nowhere.jpg")).exists);
}

// The existence test must not wait for a writer on a named pipe planted in the
// destination: it counts as an existing target and the run goes on.
TEST_F(Krimpel, NamedPipeTargetDoesNotBlock) {
  put("a.jpg", photo());
  put("b.jpg", photo(2));
  make_dir("out");
  // Opening a FIFO for reading waits until someone opens it for writing, and here nobody does. A
  // check by open would stand still until the time limit.
  ASSERT_EQ(mkfifo(at("out/a.jpg").c_str(), 0644), 0);
  const ProcessResult r = run({"-d", "out", "a.jpg", "b.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  // The complete line of b.jpg is the proof that the run got past the pipe.
  EXPECT_TRUE(full_match(r.out, quote_regex(head("a.jpg")) + line_re("b.jpg")));
  EXPECT_EQ(r.err, target_exists);
}

TEST_F(Krimpel, SymlinkTargetIsReplacedOnlyWithOverwrite) {
  put("a.jpg", photo());
  put("other.jpg", text_bytes("other"));
  make_dir("out");
  // The target is relative to the link, so from inside out it leads back up to other.jpg.
  ASSERT_EQ(symlink("../other.jpg", at("out/a.jpg").c_str()), 0);
  const FileState other = state_of(at("other.jpg"));
  ProcessResult r = run({"-d", "out", "a.jpg"});
  EXPECT_EQ(r.out, head("a.jpg"));
  EXPECT_EQ(r.err, target_exists);
  // state_of reports on the entry and not on the file behind it.
  EXPECT_TRUE(state_of(at("out/a.jpg")).is_link);
  r = run({"-o", "-d", "out", "a.jpg"});
  EXPECT_TRUE(full_match(r.out, a_line));
  EXPECT_FALSE(state_of(at("out/a.jpg")).is_link);  // the link itself is replaced
  // Checked after both runs: the file behind the link was neither overwritten nor renamed.
  EXPECT_TRUE(unchanged(other, state_of(at("other.jpg"))));
}

TEST_F(Krimpel, TargetThatIsADirectoryCannotBeReplaced) {
  put("a.jpg", photo());
  put("b.jpg", photo(2));
  make_dir("out");
  // An empty directory stands under the name the result should get. -o permits replacing files,
  // but the system refuses to rename a file onto a directory.
  make_dir("out/a.jpg");
  const FileState a = state_of(at("a.jpg"));
  const ProcessResult r = run({"-v", "-v", "-d", "out", "-o", "a.jpg", "b.jpg"});
  // A failed rename ends the whole run, which is why the later arguments are not reached.
  EXPECT_EQ(r.exit_status, 3);
  // b.jpg never reached; a result that did not land is not called "optimized.".
  EXPECT_EQ(r.out, "directory: out  skipped\n" + head("a.jpg"));
  // The rename is announced before it is tried, so the notice appears although it fails. The
  // temporary output is then deleted on the way out and announced as well.
  EXPECT_TRUE(full_match(r.err,
                         "Destination directory: [^\n]*\n"
                         "renaming: [^\n]*/krimpel-\\d+-\\d+\\.tmp to [^\n]*/out/a\\.jpg\n" +
                             quote_regex("krimpel: cannot rename temp file.\n") +
                             "deleting: [^\n]*/out/krimpel-\\d+-\\d+\\.tmp\n"));
  // Only the directory is left in the destination, with no temporary file beside it.
  EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"a.jpg"});
  EXPECT_TRUE(list_dir(at("out/a.jpg")).empty());
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
}

TEST_F(Krimpel, DryRunTouchesNothing) {
  put("a.jpg", photo(1));
  put("same.jpg", optimized_photo());
  make_dir("out");
  put("out/a.jpg", text_bytes("old"));
  // Old times make even a rewrite with equal content visible, and give -p something it could
  // wrongly apply.
  set_times(at("a.jpg"), 1000000000, 1000000100);
  const FileState a = state_of(at("a.jpg")), same = state_of(at("same.jpg")),
                  old = state_of(at("out/a.jpg"));
  // -p and -f ask for all the work a real run would do on the file, and -n has to hold all of it
  // back.
  const ProcessResult dry = run({"-n", "-p", "-f", "a.jpg", "same.jpg"});
  // out/a.jpg exists, which makes a real run without -o refuse. A dry run has no target to protect
  // and prints the complete line.
  const ProcessResult dry_dest = run({"-n", "-d", "out", "a.jpg"});  // never refuses
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
  EXPECT_TRUE(unchanged(same, state_of(at("same.jpg"))));
  EXPECT_TRUE(unchanged(old, state_of(at("out/a.jpg"))));
  EXPECT_EQ(dry_dest.err, "");

  // The same lines as a real run.
  const ProcessResult real = run({"-f", "a.jpg", "same.jpg"});
  // The real run has to come last, because it replaces both inputs; the outputs can be compared
  // only if all runs read the same files.
  EXPECT_EQ(dry.out, real.out);
  // The run with the destination had a.jpg alone, so only the first line of the real run counts.
  EXPECT_EQ(dry_dest.out, real.out.substr(0, real.out.find('\n') + 1));
}

TEST_F(Krimpel, DryRunCreatesNoTemporaryBesideTheInput) {
  // A file planted where the temporary output would go: a run that tried to
  // create it would end with an error.
  put("a.jpg", photo());
  const FileState a = state_of(at("a.jpg"));
  std::string planted;
  // At quality 100 the lossy pass is likely to be followed by the lossless one, so both places
  // where an output is opened come into play.
  Launch l = launch({"-n", "-m100", "a.jpg"});
  // The hook runs after fork, and exec keeps the process id, so getpid() here already gives the
  // number the program will use in its temporary name.
  l.prepare = [] { write_file(temp_name_for(getpid()), text_bytes("planted")); };
  Running child = start_program(l);
  // The parent works out the same name from the child's process id.
  planted = at(temp_name_for(child.pid));
  plant(planted);
  const ProcessResult r = finish_program(child);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, line_re("a.jpg")));
  // The content must still be that of the planted file: not written over, not removed.
  EXPECT_EQ(read_file(planted), text_bytes("planted"));
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
}

TEST_F(Krimpel, KeepTimes) {
  put("a.jpg", photo(1));
  put("b.jpg", photo(2));
  put("same.jpg", optimized_photo());
  make_dir("out");
  // All three inputs get the same old times before any run, so each kept or lost time can be told
  // from the present one.
  for (const char* name : {"a.jpg", "b.jpg", "same.jpg"})
    set_times(at(name), 1000000000, 1000000100);
  const FileState same = state_of(at("same.jpg"));

  // To the nanosecond (set_times gives .25 s and .75 s), as tools that compare
  // times exactly (rsync, make) need.
  EXPECT_EQ(run({"-p", "a.jpg", "same.jpg"}).exit_status, 0);
  // The file was replaced, and so is a new one: its times were set by the program and not just
  // left alone.
  const FileState kept = state_of(at("a.jpg"));
  EXPECT_EQ(kept.atime.tv_sec, 1000000000);
  EXPECT_EQ(kept.atime.tv_nsec, 250000000);
  EXPECT_EQ(kept.mtime.tv_sec, 1000000100);
  EXPECT_EQ(kept.mtime.tv_nsec, 750000000);
  EXPECT_TRUE(unchanged(same, state_of(at("same.jpg"))));  // skipped: untouched

  EXPECT_EQ(run({"-p", "-d", "out", "b.jpg"}).exit_status, 0);
  // Into a destination the times come from the input, though the file there has never existed
  // before.
  const FileState placed = state_of(at("out/b.jpg"));
  EXPECT_EQ(placed.atime.tv_sec, 1000000000);
  EXPECT_EQ(placed.atime.tv_nsec, 250000000);
  EXPECT_EQ(placed.mtime.tv_sec, 1000000100);
  EXPECT_EQ(placed.mtime.tv_nsec, 750000000);

  // The same b.jpg without -p. The run with the destination before it left the input alone, so its
  // old times were still there.
  EXPECT_EQ(run({"b.jpg"}).exit_status, 0);
  EXPECT_NE(state_of(at("b.jpg")).mtime.tv_sec, 1000000100);  // without -p: written now
}

TEST_F(Krimpel, SkippedFileKeepsEverything) {
  // An unusual mode, so that a file recreated with default permissions would differ.
  put("same.jpg", optimized_photo(), 0640);
  set_times(at("same.jpg"), 1000000000, 1000000100);
  const FileState before = state_of(at("same.jpg"));
  const ProcessResult r = run({"-v", "-v", "same.jpg"});
  EXPECT_TRUE(full_match(r.out, line_re("same.jpg", "skipped.")));
  // A result was made and thrown away: the comparison of the sizes comes after the temporary file
  // is complete.
  EXPECT_TRUE(full_match(r.err, R"(deleting: krimpel-\d+-\d+\.tmp\n)"));
  EXPECT_TRUE(unchanged(before, state_of(at("same.jpg"))));
}

TEST_F(Krimpel, SymlinkArgumentIsReplacedByARegularFile) {
  // The photo lies in a subdirectory and the link beside it, so a result written next to the photo
  // would not be the one examined here.
  make_dir("real");
  put("real/photo.jpg", photo());
  ASSERT_EQ(symlink("real/photo.jpg", at("link.jpg").c_str()), 0);
  const FileState pointee = state_of(at("real/photo.jpg"));
  const ProcessResult r = run({"link.jpg"});
  EXPECT_TRUE(full_match(r.out, line_re("link.jpg")));
  const FileState link = state_of(at("link.jpg"));
  // The result takes the place of the link, since a rename acts on the name and does not follow
  // it.
  EXPECT_FALSE(link.is_link);
  EXPECT_TRUE(S_ISREG(link.mode));
  EXPECT_TRUE(same_coefficients(link.bytes, photo()));
  EXPECT_LT(link.bytes.size(), photo().size());
  // The file the link pointed to keeps its old, larger content; whoever uses it by its own name
  // sees no change.
  EXPECT_TRUE(unchanged(pointee, state_of(at("real/photo.jpg"))));
}

struct ModeCase {
  const char* name;
  mode_t mode;
  // Chooses between replacing the input and creating a new file in a destination; the mode has to
  // be carried over in both.
  bool into_dest;
  mode_t expected;  // set-id and sticky bits are not carried over
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
class Permissions : public Krimpel, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Permissions, ReplacedTargetKeepsTheInputsModeAndOwner) {
  const ModeCase& c = GetParam();
  put("a.jpg", photo(), c.mode);
  const bool root = geteuid() == 0;
  if (root) {
    // As root the file is given ids that are not those of the process, so that kept ownership can
    // be told from the default.
    ASSERT_EQ(chown(at("a.jpg").c_str(), 1234, 5678), 0);
  }
  // After the chown, which clears set-id bits.
  ASSERT_EQ(chmod(at("a.jpg").c_str(), c.mode), 0);
  // Makes sure that the file system really accepted the special bits; otherwise the rows that
  // expect them to be dropped would pass without testing anything.
  ASSERT_EQ(state_of(at("a.jpg")).mode & 07777, c.mode);
  std::vector<std::string> args = {"a.jpg"};
  if (c.into_dest) {
    make_dir("out");
    args = {"-d", "out", "a.jpg"};
  }
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0);
  const std::string target = at(c.into_dest ? "out/a.jpg" : "a.jpg");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask 07777 takes the set-id and sticky bits into the comparison. With 0777 a set-id bit
  // carried over by mistake would go unnoticed.
  EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
  // An ordinary user cannot give files away, so the owner is checked only where the test could set
  // it.
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_TRUE(same_coefficients(read_file(target), photo()));
}

// Ordinary permissions come through unchanged, even 0444, which forbids writing. The special bits
// fall away: 04755 becomes 0755, 02750 becomes 0750 and 01777 becomes 0777.
INSTANTIATE_TEST_SUITE_P(OutputPlacement, Permissions,
                         ::testing::Values(ModeCase{"private_0600", 0600, false, 0600},
                                           ModeCase{"group_0640", 0640, false, 0640},
                                           ModeCase{"open_0666", 0666, false, 0666},
                                           ModeCase{"read_only_0444", 0444, false, 0444},
                                           ModeCase{"dest_0640", 0640, true, 0640},
                                           ModeCase{"set_user_id_04755", 04755, false, 0755},
                                           ModeCase{"set_group_id_02750", 02750, false, 0750},
                                           ModeCase{"sticky_01777", 01777, false, 0777}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Krimpel, GroupIsKeptWhereTheOwnerCannotBe) {
  // An unprivileged user who may write the directory and the file, and who belongs
  // to the file's group but is not its owner: the group survives, the owner cannot.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up the users";
  const uid_t user = 54321, owner = 54322;
  // The process has a primary group of its own; the file's group is only a supplementary one. A
  // result that was left as created would normally carry the primary group.
  const gid_t own_group = 54321, file_group = 54323;
  // Open to everyone, because the unprivileged process must create its temporary file here and
  // rename it over a file it does not own.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  put("a.jpg", photo(), 0664);
  ASSERT_EQ(chown(at("a.jpg").c_str(), owner, file_group), 0);
  Launch l = launch({"a.jpg"});
  l.prepare = [&] {
    // Membership in the file's group is what allows an ordinary user to hand a file of his own to
    // that group.
    const gid_t groups[] = {own_group, file_group};
    // The groups are set while the process is still root; after setuid it could not change them.
    if (setgroups(2, groups) != 0 || setgid(own_group) != 0 || setuid(user) != 0) _exit(124);
    if (access(krimpel_path.c_str(), X_OK) != 0) _exit(124);
  };
  const ProcessResult r = run_launch(l);
  if (r.exit_status == 124) GTEST_SKIP() << "the program cannot run as an unprivileged user here";
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, a_line));
  struct stat st;
  ASSERT_EQ(stat(at("a.jpg").c_str(), &st), 0);
  // The new file belongs to whoever ran the program, as only root could restore the former owner.
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, file_group);
  // The mode is kept in full. Without the group, its write permission would have gone to other
  // people than before.
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// Something already stands at the temporary path (a leftover of a killed run whose
// process id came round again, or a planted link): the run must neither write
// through it nor remove it, and goes on under the next free name of the pattern.
struct PlantCase {
  const char* name;
  // A dangling link tests that nothing is created through it, a link to a file that nothing is
  // overwritten.
  const char* kind;  // "file", "dangling link", "link"
  bool into_dest;
  int taken = 1;  // how many names are planted: the plain one, then the suffixed ones
};
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }
class PlantedTemporary : public Krimpel, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedTemporary, LeftAloneAndTheRunGoesOn) {
  const PlantCase& c = GetParam();
  put("a.jpg", photo());
  put("victim.txt", text_bytes("victim"));
  make_dir("out");
  const FileState victim = state_of(at("victim.txt"));
  // With a destination the temporary file is made there and not beside the input, so the names
  // must be planted there.
  const std::string where = c.into_dest ? "out/" : "";
  const std::string kind = c.kind;
  std::vector<std::string> args = {"-v", "-v", "a.jpg"};
  // The destination is given as a separate word, so it is visited as an argument as well, which
  // explains the additional line about a directory below.
  if (c.into_dest) args.insert(args.begin(), {"-d", "out"});
  const std::string dir = dir_;
  const int taken = c.taken;
  Launch l = launch(args);
  // The locals are captured by reference, so they have to live until the child has been started.
  // The child then works on its own copies.
  l.prepare = [&] {
    for (int n = 0; n < taken; ++n) {
      // The names depend on the process id, so only the child can plant them before the program
      // runs. A relative path works only if the hook already runs in the scratch directory.
      const std::string temp = where + temp_name_for(getpid(), n);
      if (kind == "file") write_file(temp, text_bytes("planted"), 0600);
      // An absolute target, so it means the same file whether the link lies in the scratch
      // directory or in out. Status 125 reports that the planting itself failed.
      if (kind == "dangling link" && symlink((dir + "/nothing.txt").c_str(), temp.c_str()) != 0)
        _exit(125);
      if (kind == "link" && symlink((dir + "/victim.txt").c_str(), temp.c_str()) != 0) _exit(125);
    }
  };
  Running child = start_program(l);
  const pid_t pid = child.pid;
  // The parent registers the same names once the process id is known. planted_ is read back in
  // this order further down.
  for (int n = 0; n < c.taken; ++n) plant(at(where + temp_name_for(pid, n)));
  const ProcessResult r = finish_program(child);
  // Tells a failed preparation from a failed run.
  ASSERT_NE(r.exit_status, 125);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(full_match(
      r.out, std::string(c.into_dest ? "directory: out  skipped\n" : "") + line_re("a.jpg")));
  // The result went through the first free name, which is gone afterwards.
  const std::string used = quote_regex(where + temp_name_for(pid, c.taken));
  const std::string target = c.into_dest ? "out/a.jpg" : "a.jpg";
  EXPECT_TRUE(
      full_match(r.err, "renaming: [^\n]*" + used + " to [^\n]*" + quote_regex(target) + "\n"));
  for (int n = 0; n < c.taken; ++n) {
    // Index n belongs to the nth planted name, in the order of registration above.
    const FileState after = state_of(planted_[static_cast<size_t>(n)]);
    ASSERT_TRUE(after.exists);
    // Links must still be links: a temporary file renamed or created over one would have turned it
    // into a regular file.
    EXPECT_EQ(after.is_link, kind != "file");
    if (kind == "file") {
      EXPECT_TRUE(after.bytes == text_bytes("planted")) << planted_[static_cast<size_t>(n)];
    }
  }
  // Writing through the planted link would have destroyed this file.
  EXPECT_TRUE(unchanged(victim, state_of(at("victim.txt"))));
  EXPECT_FALSE(state_of(at("nothing.txt")).exists);
  EXPECT_TRUE(same_coefficients(read_file(at(target)), photo()));
  EXPECT_LT(read_file(at(target)).size(), photo().size());
  if (c.into_dest) {
    EXPECT_EQ(read_file(at("a.jpg")), photo());
  }
}

// The last row takes three names in a row, so the program must go on counting and not try just one
// alternative.
INSTANTIATE_TEST_SUITE_P(OutputPlacement, PlantedTemporary,
                         ::testing::Values(PlantCase{"file", "file", false},
                                           PlantCase{"dangling_link", "dangling link", false},
                                           PlantCase{"link_to_a_file", "link", false},
                                           PlantCase{"file_in_dest", "file", true},
                                           PlantCase{"three_names_taken", "file", false, 3}),
                         [](const ::testing::TestParamInfo<PlantCase>& info) {
                           return std::string(info.param.name);
                         });

// Paths near the 4096-byte limit: padded_path makes an argument as long as needed that still
// names a file of the scratch directory.// A real directory whose canonical path is about `length`
// bytes long.
std::string deep_dir(const std::string& top, size_t length) {
  std::string path = top;
  // Stops when there is no room for a slash and at least one more character. The result has the
  // wanted length, or one byte less if a step ends just short of it.
  while (path.size() + 1 < length) {
    // The slash is taken off first. From 100 to 4000 bytes there are 19 steps of 201, which reach
    // 3919; the room left is then 80, and 3919 + 1 + 80 makes 4000.
    const size_t room = length - path.size() - 1;
    // Parts of at most 200 characters stay within the usual limit of 255 for one name.
    path += "/" + std::string(room > 200 ? 200 : room, 'd');
    if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir deep");
  }
  return path;
}

TEST_F(Krimpel, LongPaths) {
  put("a.jpg", photo());
  const FileState a = state_of(at("a.jpg"));
  const std::string line = line_re("a.jpg");
  // Directory part 4090: the argument (4095 bytes) opens, its temporary does not fit.
  const std::string fits = padded_path("a.jpg", 4090);
  // 4090 + 5 for "a.jpg" makes 4095, and with the NUL the path just fits. The temporary name is
  // longer than those five characters, so the same directory part has no room for it.
  ProcessResult r = run({fits, "a.jpg"});
  // Fatal, so the second argument is not processed even though it is the same file under a short
  // name.
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, head(fits));
  EXPECT_EQ(r.err, "krimpel: temporary file path too long.\n");
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
  // A dry run computes no paths.
  r = run({"-n", fits});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, quote_regex(head(fits)) + sizes_re + "optimized\\.\n"));
  // 4097 bytes with a short enough directory part: the argument cannot be opened.
  const std::string unopenable = padded_path("a.jpg", 4092);
  // Here 4092 + 5 gives 4097 bytes. The system refuses to open the path, which counts as an
  // ordinary file that cannot be opened, and the run goes on.
  r = run({unopenable, "a.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "krimpel: can't open " + unopenable + "\n");
  EXPECT_TRUE(full_match(r.out, line));
  // Directory part of 4096 bytes, even for a file that does not exist.
  const std::string splits = padded_path("missing.jpg", 4096);
  put("b.jpg", photo(2));
  const FileState b = state_of(at("b.jpg"));
  r = run({splits, "b.jpg"});
  EXPECT_EQ(r.exit_status, 3);
  // No head is printed: the directory part is split off before the file is opened, so it makes no
  // difference that the file is missing.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "krimpel: splitdir() failed!.\n");
  EXPECT_TRUE(unchanged(b, state_of(at("b.jpg"))));
  r = run({"-n", splits, "b.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  // With -n the splitting is left out, and the same argument becomes a harmless message about a
  // file that cannot be opened.
  EXPECT_EQ(r.err, "krimpel: can't open " + splits + "\n");
}

// The temporary path right at the edge of its 4096-byte buffer, with the process
// id krimpel really runs with: 4095 bytes and the terminating NUL fit, one byte
// more does not. The child computes the argument after fork, when its process id
// is the program's, and execs the program itself.
TEST_F(Krimpel, TemporaryPathAtTheBufferEdge) {
  const Bytes original = photo();
  // The list of files at the end of each round must hold a.jpg alone, so the report cannot lie in
  // the same directory.
  const ScratchDir capture;  // the child's report, outside the directory under test
  for (const size_t temp_length : {4095u, 4096u}) {
    SCOPED_TRACE("temporary path of " + std::to_string(temp_length) + " bytes");
    // Written anew in each round, because the first one replaces the file.
    put("a.jpg", original);
    const FileState before = state_of(at("a.jpg"));
    const std::string argument_file = capture / "argument";
    // The arguments stay empty, for the hook starts the program itself and the usual start is
    // never reached.
    Launch l = launch({});
    l.prepare = [&] {
      // The length of the name changes with the number of digits in the process id, so it has to
      // be measured in the child.
      const std::string temp = temp_name_for(getpid());
      // The directory part fills what the temporary name leaves. With a name of 20 bytes and 4095
      // wanted, it is 4075 bytes long.
      std::string argument = padded_path("a.jpg", temp_length - temp.size());
      std::vector<char*> argv = {const_cast<char*>(krimpel_path.c_str()), argument.data(), nullptr};
      // Written before exec, as afterwards none of this code exists any more. The parent learns
      // the argument only through this file.
      write_file(argument_file, text_bytes(argument));
      execv(argv[0], argv.data());
      // Reached only if exec fails. _exit keeps the child from running the test program's own exit
      // handlers.
      _exit(127);
    };
    Running child = start_program(l);
    const pid_t pid = child.pid;
    const ProcessResult r = finish_program(child);
    const std::string argument = text_of(read_file(argument_file));
    // Subtracting the 5 characters of "a.jpg" leaves the directory part. Adding the temporary name
    // must give exactly the length under test, or the round would prove nothing about the edge.
    ASSERT_EQ(argument.size() - 5 + temp_name_for(pid).size(), temp_length);
    if (temp_length < 4096) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_TRUE(full_match(r.out, line_re(argument)));
      EXPECT_TRUE(same_coefficients(original, read_file(at("a.jpg"))));
      EXPECT_LT(read_file(at("a.jpg")).size(), original.size());
    } else {
      // One byte more and the program stops before creating any file, with the head already
      // printed.
      EXPECT_EQ(r.exit_status, 3);
      EXPECT_EQ(r.out, head(argument));
      EXPECT_EQ(r.err, "krimpel: temporary file path too long.\n");
      EXPECT_TRUE(unchanged(before, state_of(at("a.jpg"))));
    }
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"a.jpg"});
  }
}

TEST_F(Krimpel, LongDestinationPaths) {
  put("a.jpg", photo());
  // 240 characters are still a valid file name, but long enough to push the target over the limit
  // before the directory does.
  const std::string name(240, 'n');
  put(name, photo(2));
  const std::string real_dir = real_path(dir_);
  // The target (destination, '/', 240-byte name) does not fit; a.jpg's would.
  const std::string dest = deep_dir(real_dir, 4000);
  // 4000 + 1 + 240 gives 4241 bytes, beyond the buffer of 4096. The target path is checked first,
  // hence its message and not the one about the temporary file.
  ProcessResult r = run({"-d", dest, name});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, head(name));
  EXPECT_EQ(r.err, "krimpel: target file path too long.\n");
  EXPECT_TRUE(list_dir(dest).empty());
  // The same directory works with a short name: 4000 + 1 + 5 is 4006, and the temporary name fits
  // as well.
  r = run({"-d", dest, "a.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, line_re("a.jpg")));
  EXPECT_TRUE(same_coefficients(read_file(dest + "/a.jpg"), photo()));
  // Room for "/a.jpg" but not for the temporary name.
  const std::string deeper = deep_dir(dest, 4085);
  // The target needs 4085 + 1 + 5, or 4091 bytes, and fits. The temporary name has at least 15
  // characters, which makes 4101 and is too long.
  r = run({"-d", deeper, "a.jpg"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, head("a.jpg"));
  EXPECT_EQ(r.err, "krimpel: temporary file path too long.\n");
  EXPECT_TRUE(list_dir(deeper).empty());
}

// ---- interrupts --------------------------------------------------------------------

struct SignalCase {
  // One row for each signal; the number also appears in the notice the program prints.
  const char* name;
  int signal_number;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
class Interrupt : public Krimpel, public ::testing::WithParamInterface<SignalCase> {
 protected:
  // The large picture takes long to encode, so it is made once for all rows and shared. The tests
  // only read it.
  static void SetUpTestSuite() {
    ImageSpec recipe;
    recipe.width = 2400;
    recipe.height = 2000;
    big_ = new Bytes(make_jpeg(recipe));
  }
  static void TearDownTestSuite() {
    delete big_;
    // Cleared after the delete, so a late use would meet a null pointer and not freed memory.
    big_ = nullptr;
  }
  static Bytes* big_;
};
Bytes* Interrupt::big_ = nullptr;

TEST_P(Interrupt, MidWriteRemovesTheTemporaryAndEndsWithStatus1) {
  const int sig = GetParam().signal_number;
  // Three large files in a row give the loop below several chances to meet a temporary output.
  const std::vector<std::string> names = {"big1.jpg", "big2.jpg", "big3.jpg"};
  for (const std::string& name : names) put(name, *big_);
  // The doubled -v makes the program announce the deletion. That notice is the evidence, further
  // down, that the signal came in the middle of a file.
  std::vector<std::string> args = {"-v", "-v"};
  args.insert(args.end(), names.begin(), names.end());
  Running child = start_program(launch(args));
  // Wait for a temporary output to appear, then signal: the program is writing.
  bool signalled = false;
  // A limit of its own for the wait, so the loop ends even if no temporary file ever appears.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!signalled && std::chrono::steady_clock::now() < give_up) {
    siginfo_t info{};
    // WNOHANG returns at once with si_pid left at 0 while the child runs, so info must start
    // zeroed. WNOWAIT leaves an ended child to be collected by finish_program.
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      // Finished before it could be caught writing; nothing to observe.
      finish_program(child);
      GTEST_SKIP() << "the run ended before a temporary output was seen";
    }
    // The temporary file is recognised by the pattern of its name. After the first successful
    // signal the others in the list are passed over, so only one is sent.
    for (const std::string& name : list_dir(dir_))
      if (is_temp_name(name) && !signalled) signalled = kill(child.pid, sig) == 0;
    // A short pause keeps the polling fine enough to catch an output that exists only briefly.
    if (!signalled) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // If no signal could be sent, the child is killed, since the assertion that follows leaves the
  // test without collecting it.
  if (!signalled) kill(child.pid, SIGKILL);
  ASSERT_TRUE(signalled);
  const ProcessResult r = finish_program(child);
  // The program handles the signal and exits by itself with 1; without a handler it would have
  // been ended by the signal.
  EXPECT_EQ(r.exit_status, 1);
  const std::string notice = "krimpel: signal: " + std::to_string(sig) + "\n";
  ASSERT_GE(r.out.size(), notice.size());
  // The notice must be the last thing printed, whatever the line of the current file had reached.
  EXPECT_EQ(r.out.substr(r.out.size() - notice.size()), notice) << r.out;
  // Every file is either as it was or completely optimized.
  for (const std::string& name : names) {
    // The two allowed states: files done before the signal are optimized, the others are the
    // originals. A partly written file would fit neither.
    const Bytes now = read_file(at(name));
    EXPECT_TRUE(now == *big_ || same_coefficients(*big_, now)) << name;
  }
  // Without a deletion notice at the end, the temporary file seen was already renamed when the
  // signal arrived. The checks above still hold, but the one below needs a file in progress.
  if (!std::regex_search(r.err, std::regex(R"((^|\n)deleting: krimpel-\d+-\d+\.tmp\n$)")))
    GTEST_SKIP() << "the signal arrived between two files: " << r.err;
  // It came while a file was being written: that file is as it was.
  std::string current;
  // Looks for the name that occurs last in the output, which is the file being processed when the
  // signal came.
  size_t latest = 0;
  for (const std::string& name : names) {
    const size_t pos = r.out.rfind(name + " ");
    if (pos != std::string::npos && pos >= latest) {
      latest = pos;
      current = name;
    }
  }
  // Without a name the check below would read the directory itself and say nothing.
  ASSERT_FALSE(current.empty()) << r.out;
  // Stricter than before: this file may not be optimized either, because its result was deleted.
  EXPECT_TRUE(read_file(at(current)) == *big_) << current << " was changed";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         ::testing::Values(SignalCase{"sigint", SIGINT},
                                           SignalCase{"sigterm", SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- lossy recompression and the lossless retry ---------------------------------------

// libjpeg-turbo's own tools, the independent source of expected sizes.
bool have_reference_tools() {
  // All three are required together, as the tests below use jpegtran for lossless sizes and djpeg
  // with cjpeg for lossy ones.
  return !find_program("jpegtran").empty() && !find_program("djpeg").empty() &&
         !find_program("cjpeg").empty();
}
// The size of what a reference program writes to standard output, run in `dir`.
long reference_size(const std::vector<std::string>& argv, const std::string& dir) {
  // Standard output is captured as a string, whose length counts the bytes of the picture; nothing
  // is written to the directory.
  const ProcessResult reference = run_program(argv, dir);
  // A failed tool would give a size of 0 or a partial one, which would then look like an error of
  // krimpel.
  if (reference.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + reference.err);
  return static_cast<long>(reference.out.size());
}

struct RetryCase {
  const char* name;
  std::vector<std::string> options;
  // Decides whether the second pass gains anything: on an optimized photo it ends at the same
  // size, which is skipped unless forced.
  bool already_optimized;  // fixture: the lossless result is as large as the input
  // The note about the retry appears only with -v; the second pass takes place in either case.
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
  // At quality 100 the lossy result does not get smaller than either of these photos, so each row
  // reaches the lossless pass.
  const Bytes original = c.already_optimized ? optimized_photo() : photo();
  put("a.jpg", original);
  const FileState before = state_of(at("a.jpg"));
  // The lossless result's size, from the reference transcoder (the fixture carries
  // no segment that krimpel keeps).
  const long lossless_size =
      reference_size({"jpegtran", "-optimize", "-copy", "none", "a.jpg"}, dir_);

  // -t is added in every row, to show that a file with two passes is counted once.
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
  // stderr is matched in full, so a notice about the temporary file of the first pass would fail
  // the row.
  EXPECT_TRUE(full_match(r.err, c.err));
  const FileState after = state_of(at("a.jpg"));
  if (c.replaced) {
    EXPECT_NE(after.inode, before.inode);
    EXPECT_TRUE(same_coefficients(original, after.bytes));
    // The file on disk must have the size that the independent tool predicted, so the line and the
    // file agree with a third source.
    EXPECT_EQ(static_cast<long>(after.bytes.size()), lossless_size);
  } else {
    EXPECT_TRUE(unchanged(before, after));
  }
}

// The announcement of the limit appears when -v stands before the quality option; rows without -v
// expect nothing.
const std::string quality_100 = quote_regex("Image quality limit set to: 100\n");
// In the quiet row the note stays visible although -q is given, and the announcement is optional.
// The forced dry run shows no note because it lacks -v, and it calls an equal result "optimized."
// without touching the file.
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
                  quality_100 + R"(renaming: krimpel-\d+-\d+\.tmp to a\.jpg\n)"},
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
                  quality_100 + R"(deleting: krimpel-\d+-\d+\.tmp\n)"},
        RetryCase{"forced", {"-v", "-f", "-m100"}, true, true, "optimized.", true, quality_100},
        RetryCase{"dry_run", {"-v", "-n", "-m100"}, false, true, "optimized.", false, quality_100},
        RetryCase{"dry_run_forced", {"-n", "-f", "-m100"}, true, false, "optimized.", false, ""}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(Krimpel, LossyResultOneByteSmallerIsFinalAndEqualIsRetried) {
  // Bytes after the end of the image change the input's size but not the lossy
  // result, so the input can be sized against that result exactly.
  if (!have_reference_tools()) GTEST_SKIP() << "djpeg and cjpeg are not installed";
  ImageSpec recipe;
  // A picture stored at quality 50 grows when it is encoded again at 100, which leaves room to pad
  // the input up to the size of the lossy result.
  recipe.quality = 50;
  const Bytes image = make_jpeg(recipe);
  // The lossy result's size, from the reference decoder and encoder at the same
  // quality (the fixture carries no segment that krimpel keeps).
  put("probe.jpg", image);
  // The shell is needed for the pipe. The command decodes to pixels and encodes them at quality
  // 100 with optimized tables.
  const long lossy =
      reference_size({"sh", "-c", "djpeg probe.jpg | cjpeg -quality 100 -optimize"}, dir_);
  // The padding below is the difference of the two sizes. If it were negative, the conversion to
  // an unsigned length would ask for an enormous block.
  ASSERT_GT(lossy, static_cast<long>(image.size()));
  // The probe is no longer needed and is not among the files of the run.
  remove(at("probe.jpg").c_str());

  // Suppose the image has 2000 bytes and the lossy result 3000: this input gets 1001 bytes of
  // padding and is 3001 long, so the result is smaller by one. The next one gets 1000 and is
  // exactly as large as the result.
  put("smaller.jpg", append_bytes(image, Bytes(lossy + 1 - image.size(), 0)));
  put("equal.jpg", append_bytes(image, Bytes(lossy - image.size(), 0)));
  const ProcessResult r = run({"-v", "-m100", "smaller.jpg", "equal.jpg"});
  const Bytes smaller = read_file(at("smaller.jpg"));
  const Bytes equal = read_file(at("equal.jpg"));
  // One byte saved is enough to end with the lossy result. At equal size the note appears, and the
  // sizes are those of the lossless pass.
  EXPECT_EQ(r.out, head("smaller.jpg") + sizes(lossy + 1, lossy) + "optimized.\n" +
                       head("equal.jpg") + "(retry w/lossless) " + sizes(lossy, equal.size()) +
                       "optimized.\n");
  EXPECT_EQ(static_cast<long>(smaller.size()), lossy);
  // The coefficients tell which pass won: changed in the first file, kept in the second.
  EXPECT_FALSE(same_coefficients(image, smaller));
  EXPECT_TRUE(same_coefficients(image, equal));
}

TEST_F(Krimpel, LossyRoadsThatEndEarlyLeaveNothing) {
  // A broken file, a refused target and a full retry in one lossy run, each
  // followed by a file that starts in its own first pass.
  put("bad.jpg", text_bytes("not a picture"));
  // a.jpg is the file whose target exists already; same.jpg is an optimized photo whose target is
  // free.
  put("a.jpg", photo(1));
  put("same.jpg", optimized_photo());
  make_dir("out");
  put("out/a.jpg", text_bytes("old"));
  // bad.jpg fails while reading and a.jpg is refused, so neither gets as far as a finished pass.
  // What they leave behind must not affect same.jpg.
  const ProcessResult r = run({"-m90", "-d", "out", "bad.jpg", "a.jpg", "same.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  // The open head of a.jpg is followed directly by the complete line of same.jpg.
  EXPECT_TRUE(full_match(
      r.out, quote_regex("bad.jpg  [ERROR]\n") + quote_regex(head("a.jpg")) + line_re("same.jpg")));
  EXPECT_EQ(r.err, target_exists);
  EXPECT_EQ(read_file(at("out/a.jpg")), text_bytes("old"));
  // Apart from the old a.jpg only the last result is there, so the two roads that ended early left
  // no temporary file.
  EXPECT_EQ(list_dir(at("out")), (std::vector<std::string>{"a.jpg", "same.jpg"}));
}

// ---- the lossless result against independent oracles ------------------------------------

struct OracleCase {
  const char* name;
  ImageSpec recipe;
  size_t tail;  // bytes after the end of the image
};
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }
class LosslessOracle : public Krimpel, public ::testing::WithParamInterface<OracleCase> {};

// Turns one change into a full recipe, so that each row of the table shows only its difference
// from the baseline.
ImageSpec image_with(std::function<void(ImageSpec&)> change) {
  ImageSpec recipe;
  recipe.width = 96;
  recipe.height = 72;
  change(recipe);
  return recipe;
}

TEST_P(LosslessOracle, SameCoefficientsSequentialAndLikeTheReferenceTranscoder) {
  const OracleCase& c = GetParam();
  // The tail is appended after the end of the picture, so for the decoder it is the same image
  // with or without it.
  const Bytes input = append_bytes(make_jpeg(c.recipe), Bytes(c.tail, 0xAA));
  put("x.jpg", input);
  // The run replaces x.jpg; the reference tool needs an input that is still the original.
  put("src.jpg", input);
  // Forced, because some rows may not get smaller, and a skipped file would leave the input to be
  // compared with itself.
  const ProcessResult r = run({"-f", "x.jpg"});
  ASSERT_EQ(r.exit_status, 0);
  const Bytes output = read_file(at("x.jpg"));
  // Equal coefficients are what makes the result lossless. The checks after it look at the way
  // they are stored.
  EXPECT_TRUE(same_coefficients(input, output));
  EXPECT_FALSE(is_progressive(output));
  EXPECT_FALSE(has_restart_markers(output));
  // The tail is gone, even though the result was forced in.
  EXPECT_EQ(bytes_after_eoi(output), 0u);
  EXPECT_FALSE(uses_standard_huffman_tables(output));
  // Compared as decoded samples as well, which would show a wrong quantization table or sampling
  // factor that the coefficients alone might not.
  EXPECT_EQ(decode_pixels(output).samples, decode_pixels(input).samples);
  // Placed after the program's own checks, so a machine without the tool skips just the comparison
  // with it.
  if (find_program("jpegtran").empty()) GTEST_SKIP() << "jpegtran is not installed";
  const ProcessResult reference =
      run_program({"jpegtran", "-optimize", "-copy", "none", at("src.jpg")});
  ASSERT_EQ(reference.exit_status, 0);
  // Byte for byte the same file as from the reference tool: segments, tables and scan data in the
  // same order and form.
  EXPECT_TRUE(text_bytes(reference.out) == output)
      << "differs from the reference transcoder's result";
}

// Each row changes one thing that a transcoder has to carry over or remove: sampling factors,
// scans, restart intervals, the number of components, or a size (77x13) that ends inside a block.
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
