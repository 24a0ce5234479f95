// krimpel's command line as its users meet it: options, usage and version texts, exit
// statuses, and arguments that are not regular files. Every test runs the built program in
// a scratch directory of its own.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// The usage text -h prints, from the golden file beside the tests.
const std::string usage_text = text_of(read_file(KRIMPEL_USAGE_GOLDEN));
// The notice part goes in unquoted because it is already a pattern, while the fixed line start and
// the golden text are quoted, so that their dots, brackets and stars match only themselves. It
// stands after usage_text because constants in one source file are initialised from top to bottom.
const std::string usage_re =
    quote_regex("krimpel v1.2.2+cvs  ") + notice_re + quote_regex(usage_text);

// ---- the command line: one table ------------------------------------------------

// What a file in the table's scratch directory is expected to be after the run: the
// original byte for byte, with the same inode and modification time (or still absent), or
// a complete result of the source, lossless or lossy.
struct Expect {
  // This has to be one of the six names that Run snapshots: its loop walks the snapshots and looks
  // for a matching entry here, so a path outside them is not looked at.
  std::string path;
  Fate fate;
  // It must name a fixture. A result in old/b.jpg written from b.jpg carries "b.jpg" here; without
  // it the result would be measured against the photo that old/b.jpg held before the run. For a
  // path under out, which has no fixture of its own, it is required.
  std::string source = "";  // whose original the result derives from; default: path
};
struct CliCase {
  std::string name;
  std::vector<std::string> args;  // "{dir}" stands for the scratch directory's real path
  // In the table, 1 goes with the usage text or missing arguments and 3 with a refused option
  // value or destination. A file that cannot be opened, an existing target and an unrecognised
  // option all leave it at 0.
  int status;
  // An empty pattern is a demand too: the stream must then be empty. Literal text goes through
  // quote_regex or has its special characters escaped by hand.
  std::string out;  // regular expressions, matched against the whole stream
  std::string err;
  std::vector<Expect> files;  // every other fixture file stays unchanged
};
// GoogleTest finds this overload through the type's namespace and uses it in its messages; without
// it a failing row would be shown as a dump of raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// The first base supplies the scratch directory and the helpers such as put, at and run, the
// second supplies GetParam, so one test body can serve every row.
class CliTable : public Krimpel, public ::testing::WithParamInterface<CliCase> {};

// Fixture of every row: two photos, a photo named like a quality value, an empty
// destination "out" and a destination "old" already holding a b.jpg.
TEST_P(CliTable, Run) {
  const CliCase& c = GetParam();
  // The bytes are kept in memory as well as on disk because the run may replace the files, and
  // each result is judged against the original it came from.
  const std::map<std::string, Bytes> fixtures = {
      {"a.jpg", photo(1)}, {"b.jpg", photo(2)}, {"80", photo(3)}, {"old/b.jpg", photo(4)}};
  // Both directories are made before the files are put, since one of those goes into old. Nothing
  // is placed in out, so whatever turns up there came from the run.
  make_dir("out");
  make_dir("old");
  for (const auto& [name, data] : fixtures) put(name, data);
  std::map<std::string, FileState> before;
  // The two names under out do not exist yet. Their absence is recorded as a state like the
  // others, so an output that a row does not announce fails the comparison below.
  for (const char* name : {"a.jpg", "b.jpg", "80", "old/b.jpg", "out/a.jpg", "out/b.jpg"})
    before[name] = state_of(at(name));

  // The program announces its destination as a canonical path, so the expected text needs the
  // resolved path even if the scratch directory is reached through a link.
  const std::string real_dir = real_path(dir_);
  // Puts the directory in place of each "{dir}", which is 5 characters long. In a pattern the path
  // is quoted first, since a dot or plus in it would otherwise act as an operator; in an argument
  // it must stay as it is. The search starts again after each replacement and ends when no marker
  // is left.
  auto fill = [&](std::string text, bool as_regex) {
    const std::string with = as_regex ? quote_regex(real_dir) : real_dir;
    for (size_t pos; (pos = text.find("{dir}")) != std::string::npos;) text.replace(pos, 5, with);
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(fill(a, false));
  const ProcessResult r = run(args);

  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_TRUE(full_match(r.out, fill(c.out, true))) << "stdout";
  EXPECT_TRUE(full_match(r.err, fill(c.err, true))) << "stderr";
  // Going through the snapshots rather than the row's list is what lets a row name only the files
  // it changes: the remaining ones are still checked, as unchanged.
  for (const auto& [name, state] : before) {
    const Expect* expect = nullptr;
    // No break here, so if a row listed the same path twice, the later entry would count.
    for (const Expect& e : c.files)
      if (e.path == name) expect = &e;
    const FileState after = state_of(at(name));
    if (!expect || expect->fate == Fate::original) {
      EXPECT_TRUE(unchanged(state, after)) << name;
      continue;
    }
    // The lookup uses at, which throws for a name that is no fixture. For out/a.jpg with source
    // "a.jpg" it yields photo(1); with an empty source it would look for "out/a.jpg" and end the
    // test with an exception.
    const Bytes& source = fixtures.at(expect->source.empty() ? name : expect->source);
    // An assertion that ends the test, because an absent file has no bytes to judge.
    ASSERT_TRUE(after.exists) << name;
    EXPECT_EQ(fate_of(after.bytes, source, expect->fate == Fate::lossy), expect->fate) << name;
  }
}

const std::string b_line = line_re("b.jpg");

// Options act in the order given, hence the paired rows: -q before -h silences the usage text,
// after it the text still appears; -v announces a limit or destination only if it comes first. A
// separate value of -m or -d is also visited as a file argument: in "a.jpg -m 80" the word 80 sets
// the limit and names a photo, reported before a.jpg. An attached value, as in --dest=out, is not
// visited, nor is the value of -j. Limits are clamped: 150 becomes 100, -5 becomes 0.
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
        // An average of no files is no number: null, so that the text stays JSON.
        CliCase{
            "json_totals_of_no_files",
            {"--json", "-t", "missing.jpg"},
            0,
            R"(\{"file":"missing\.jpg",.*\}\n)"
            R"(\{"totals":\{"files":0,.*"average_saving_percent":null,"saved_kib":0,"counts":\{.*\}\}\}\n)",
            "krimpel: can't open missing\\.jpg\n",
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
        CliCase{"jobs_value_word_is_no_file",
                {"-j", "2", "a.jpg", "--jobs", "3", "b.jpg"},
                0,
                a_line + b_line,
                "",
                {{"a.jpg", Fate::lossless}, {"b.jpg", Fate::lossless}}},
        CliCase{"jobs_not_a_number", {"-j", "x", "a.jpg"}, 3, "", quote_regex(bad_jobs), {}},
        CliCase{"jobs_trailing_text", {"-j4x", "a.jpg"}, 3, "", quote_regex(bad_jobs), {}},
        CliCase{"jobs_negative", {"-j-1", "a.jpg"}, 3, "", quote_regex(bad_jobs), {}},
        CliCase{"jobs_above_limit", {"--jobs=257", "a.jpg"}, 3, "", quote_regex(bad_jobs), {}},
        CliCase{"jobs_empty", {"--jobs=", "a.jpg"}, 3, "", quote_regex(bad_jobs), {}},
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

// The table matches the notice only by pattern; here the usage banner must repeat, character for
// character, what -V printed after its first line.
TEST_F(Krimpel, BannerCarriesTheVersionsNoticeLine) {
  const ProcessResult version = run({"-V"});
  const ProcessResult help = run({"-h"});
  // If the output had no newline, npos + 1 would wrap to 0 and the whole text would be taken, so
  // substr does not throw and the comparison below decides.
  const std::string notice = version.out.substr(version.out.find('\n') + 1);
  EXPECT_EQ(help.err, "krimpel v1.2.2+cvs  " + notice + usage_text);
}

// ---- arguments that are not regular files -------------------------------------------

// A FIFO without a writer, a device, a socket, or a link to one of them: passed over
// with a message that names it (also under -q), never read, never waited on, never
// replaced; the run goes on. run_program's bound ends a run that would wait.
struct NotRegularCase {
  const char* name;
  const char* kind;  // "fifo", "device", "socket", "link to fifo"
  std::vector<std::string> options;
};
void PrintTo(const NotRegularCase& c, std::ostream* os) { *os << c.name; }
class NotRegular : public Krimpel, public ::testing::WithParamInterface<NotRegularCase> {};

// Each kind is made under the name "pipe" and then renamed to x.jpg or linked from it, so the
// argument looks like a photo by name. The exception is the device, which is used where it stands.
// A real photo follows it on the command line to show that the run goes on.
TEST_P(NotRegular, PassedOverAndLeftAlone) {
  const NotRegularCase& c = GetParam();
  const std::string kind = c.kind;
  put("a.jpg", photo());
  if (kind == "fifo" || kind == "link to fifo") {
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);
  }
  if (kind == "socket") {
    // Binding creates the socket's entry in the file system, and closing the descriptor does not
    // remove it, so the entry remains for the run although nobody listens on it.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = at("pipe");
    // Strictly less, because the copy below takes one byte more than the length, for the
    // terminating zero.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  const std::string name = kind == "device" ? "/dev/null" : "x.jpg";
  // Empty on purpose: nothing was made for the device, and without this branch it would fall into
  // the last one, which renames a "pipe" that does not exist.
  if (kind == "device") {
  } else if (kind == "link to fifo") {
    // The target is relative and is resolved from the link's own directory, so it reaches the FIFO
    // in the scratch directory.
    ASSERT_EQ(symlink("pipe", at("x.jpg").c_str()), 0);
  } else {
    ASSERT_EQ(rename(at("pipe").c_str(), at("x.jpg").c_str()), 0);
  }
  struct stat before;
  // stat follows links, so for "link to fifo" these are the inode and mode of the FIFO itself;
  // that x.jpg is still a link is checked separately below.
  ASSERT_EQ(stat(kind == "device" ? name.c_str() : at("x.jpg").c_str(), &before), 0);
  std::vector<std::string> args = c.options;
  // With -t the totals line must say 1 file, which shows that the passed-over argument is not
  // counted.
  args.insert(args.end(), {"-t", name, "a.jpg"});
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult r = run(args);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "it waited";
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 0);
  const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
  EXPECT_TRUE(full_match(
      r.out, line_re("a.jpg") + (quiet ? "" : R"(Average compression \(1 files\): [^\n]*\n)")));
  EXPECT_EQ(r.err, "krimpel: " + name + " is not a regular file, left alone\n");
  struct stat after;
  ASSERT_EQ(stat(kind == "device" ? name.c_str() : at("x.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The mode holds the file type as well as the permissions, so a regular file put in its place
  // would show here too.
  EXPECT_EQ(after.st_mode, before.st_mode);
  if (kind == "link to fifo") {
    EXPECT_TRUE(state_of(at("x.jpg")).is_link);
  }
  const Bytes a = read_file(at("a.jpg"));
  EXPECT_GT(decode_pixels(a).components, 0);
  // The photo must keep its bytes exactly when -n was given, and must differ in the other rows;
  // one comparison covers both directions.
  EXPECT_EQ(a == photo(), std::find(args.begin(), args.end(), "-n") != args.end());
  // The run above may have rewritten the photo. It is put back so that json_twin starts from the
  // same input that produced r.
  put("a.jpg", photo());
  EXPECT_TRUE(json_twin(args, r));
}

// The rows vary the options over the FIFO because lossless, lossy, forced and dry runs must each
// pass it over; the device and the socket are tried with -f, where a replacement would be most
// likely to show.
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
      // The name becomes part of the test's name, so it must be unique in the table and hold only
      // letters, digits and underscores.
      return std::string(info.param.name);
    });

}  // namespace
