// How a run ends and what it tells a script: the exit status with and without
// --strict, standard output that cannot be written, the --json reason codes and
// counts, --skip-below, --only-problems and the --bar progress line.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

const std::string write_error = "krimpel: write error on standard output\n";

// A prepare hook: standard output on a device that refuses every write.
void to_full_device() {
  const int fd = open("/dev/full", O_WRONLY);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(124);
}

// ---- standard output that cannot be written ---------------------------------

struct LostOutputCase {
  std::string name;
  std::vector<std::string> args;  // the three photos follow
  // Only the first file is begun: a run without -j starts no file once its
  // report is lost.
  bool first_only;
};
void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.name; }
class LostOutput : public Krimpel, public ::testing::WithParamInterface<LostOutputCase> {};

TEST_P(LostOutput, FailsTheRunAndLeavesEveryFileWhole) {
  const LostOutputCase& c = GetParam();
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg"};
  std::map<std::string, FileState> before;
  for (unsigned i = 0; i < names.size(); ++i) {
    put(names[i], photo(i + 1));
    before[names[i]] = state_of(at(names[i]));
  }
  std::vector<std::string> args = c.args;
  args.insert(args.end(), names.begin(), names.end());
  Launch l = launch(args);
  l.prepare = to_full_device;
  const ProcessResult r = run_launch(l);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, write_error);
  for (unsigned i = 0; i < names.size(); ++i) {
    const FileState after = state_of(at(names[i]));
    const Fate fate = fate_of(after.bytes, photo(i + 1), false);
    EXPECT_TRUE(fate == Fate::original || fate == Fate::lossless) << names[i];
    if (c.first_only && i > 0) {
      EXPECT_TRUE(unchanged(before[names[i]], after)) << names[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Krimpel, LostOutput,
    ::testing::Values(LostOutputCase{"result_lines", {}, true},
                      LostOutputCase{"json_objects", {"--json"}, true},
                      LostOutputCase{"quiet_dry_run", {"-q", "-n", "-t"}, true},
                      // Only the totals reach standard output, at the very end.
                      LostOutputCase{"totals_only", {"--only-problems", "-t"}, false},
                      LostOutputCase{"parallel", {"-j", "2"}, false},
                      LostOutputCase{"parallel_json", {"-j", "3", "--json"}, false},
                      // -V ends the parse: no file is begun.
                      LostOutputCase{"version", {"-V"}, true}),
    [](const auto& info) { return info.param.name; });

// Started with standard output or error closed, the program must not take a file it opens
// for either: under -j the notices of -v -v (or the result lines) of finished files went into
// the temporary output of a file under way, which then replaced the photo. A closed stream is
// one the caller silenced (`>&-`): it reads as /dev/null, and the run goes on as usual.
TEST_F(Krimpel, ClosedStandardStreamsNeverReachAFile) {
  std::vector<std::string> args = {"-j", "6", "-v", "-v"};
  std::vector<Bytes> originals;
  for (unsigned i = 0; i < 40; ++i) {
    ImageSpec recipe;
    recipe.width = 320;
    recipe.height = 240;
    recipe.seed = i + 1;
    originals.push_back(make_jpeg(recipe));
    args.push_back("p" + std::to_string(i) + ".jpg");
  }
  struct Closed {
    bool output, error;
  };
  for (const Closed closed : {Closed{false, true}, Closed{true, false}, Closed{true, true}}) {
    SCOPED_TRACE(std::string(closed.output ? "output " : "") + (closed.error ? "error" : ""));
    for (unsigned i = 0; i < originals.size(); ++i) put(args[4 + i], originals[i]);
    Launch l = launch(args);
    l.prepare = [closed] {
      if (closed.output) close(STDOUT_FILENO);
      if (closed.error) close(STDERR_FILENO);
    };
    const ProcessResult r = run_launch(l);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (closed.output && !closed.error) {
      // The notices of every file, and nothing else.
      EXPECT_TRUE(full_match(r.err, "(renaming: [^\n]*\n)+")) << r.err;
    }
    for (unsigned i = 0; i < originals.size(); ++i)
      EXPECT_EQ(fate_of(read_file(at(args[4 + i])), originals[i], false), Fate::lossless)
          << args[4 + i];
  }
}

// ---- a mixed tree, with and without --strict --------------------------------------

// The tree every row starts from: photos, a file that is no JPEG, a FIFO, a folder
// nobody may write (a read-only bind mount, which root respects too), an "out"
// destination that holds a b.jpg already, and a subdirectory.
const std::map<std::string, Bytes>& tree_files() {
  static const std::map<std::string, Bytes> files = {
      {"a.jpg", photo(1)},     {"b.jpg", photo(2)},     {"ro/c.jpg", photo(3)},
      {"sub/d.jpg", photo(4)}, {"out/b.jpg", photo(5)}, {"broken.jpg", text_bytes("no image\n")}};
  return files;
}

struct TreeCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out, err;  // regular expressions of the whole streams
  // The files that end optimized (losslessly, from the original at `from`, default
  // the same path); every other one stays as it was, and "out" holds no other new file.
  std::vector<std::pair<std::string, std::string>> optimized;
};
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
class MixedTree : public Krimpel, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(MixedTree, StatusLinesAndFiles) {
  const TreeCase& c = GetParam();
  for (const char* folder : {"ro", "sub", "out"}) make_dir(folder);
  for (const auto& [name, data] : tree_files()) put(name, data);
  ASSERT_EQ(mkfifo(at("fifo.jpg").c_str(), 0644), 0);
  std::map<std::string, FileState> before;
  for (const auto& [name, data] : tree_files()) before[name] = state_of(at(name));
  ReadOnlyBind read_only(at("ro"));
  if (!read_only.usable) GTEST_SKIP() << "this machine does not allow a read-only bind mount";

  const ProcessResult r = run(c.args);
  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_TRUE(full_match(r.out, c.out)) << "stdout";
  EXPECT_TRUE(full_match(r.err, c.err)) << "stderr";
  struct stat fifo;
  EXPECT_TRUE(lstat(at("fifo.jpg").c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode));
  std::map<std::string, std::string> optimized(c.optimized.begin(), c.optimized.end());
  for (const auto& [name, state] : before) {
    const FileState after = state_of(at(name));
    if (!optimized.count(name)) {
      EXPECT_TRUE(unchanged(state, after)) << name;
      continue;
    }
    const std::string& from = optimized[name].empty() ? name : optimized[name];
    EXPECT_EQ(fate_of(after.bytes, tree_files().at(from), false), Fate::lossless) << name;
    optimized.erase(name);
  }
  for (const auto& [name, from] : optimized)  // results in new places
    EXPECT_EQ(fate_of(read_file(at(name)), tree_files().at(from), false), Fate::lossless) << name;
  EXPECT_EQ(list_dir(at("out")).size(), c.name.find("dest") != std::string::npos ? 2u : 1u);
}

const std::string broken_line = quote_regex("broken.jpg  [ERROR]\n");
const std::string fifo_notice =
    quote_regex("krimpel: fifo.jpg is not a regular file, left alone\n");
const std::string unrecognized = "[^\n]*: unrecognized option '--jsno'\n";
std::string unwritable(const std::string& file) {
  return quote_regex("krimpel: cannot write a temporary file beside " + file +
                     ": Read-only file system, left alone\n");
}
std::string walked(const std::string& name) { return line_re("./" + name); }
const std::string walked_lines =
    walked("a.jpg") + walked("b.jpg") + quote_regex("./broken.jpg  [ERROR]\n") +
    walked("out/b.jpg") + quote_regex(head("./ro/c.jpg") + " [ERROR]\n") + walked("sub/d.jpg");
const std::string walked_notices =
    quote_regex("krimpel: ./fifo.jpg is not a regular file, left alone\n") +
    unwritable("./ro/c.jpg");
const std::vector<std::pair<std::string, std::string>> walked_files = {
    {"a.jpg", ""}, {"b.jpg", ""}, {"out/b.jpg", ""}, {"sub/d.jpg", ""}};

const std::vector<std::string> named = {"a.jpg", "broken.jpg", "fifo.jpg", "ro/c.jpg", "b.jpg"};
std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string>& files = named) {
  options.insert(options.end(), files.begin(), files.end());
  return options;
}

// Without the new options every row is as the program has always had it (status 0 after
// failed files, 3 at the first named file whose directory it cannot write; a walk goes on
// past such a directory); --strict makes the failures the status and lets every run go on
// past that directory.
INSTANTIATE_TEST_SUITE_P(
    Krimpel, MixedTree,
    ::testing::Values(
        TreeCase{"named",
                 named,
                 3,
                 a_line + broken_line + quote_regex(head("ro/c.jpg")),
                 fifo_notice + quote_regex("krimpel: error opening target file.\n"),
                 {{"a.jpg", ""}}},
        TreeCase{
            "named_strict",
            with({"--strict"}),
            1,
            a_line + broken_line + quote_regex(head("ro/c.jpg") + " [ERROR]\n") + line_re("b.jpg"),
            fifo_notice + unwritable("ro/c.jpg"),
            {{"a.jpg", ""}, {"b.jpg", ""}}},
        TreeCase{
            "named_strict_parallel",
            with({"--strict", "-j", "3"}),
            1,
            a_line + broken_line + quote_regex(head("ro/c.jpg") + " [ERROR]\n") + line_re("b.jpg"),
            fifo_notice + unwritable("ro/c.jpg"),
            {{"a.jpg", ""}, {"b.jpg", ""}}},
        TreeCase{"photos_only_strict",
                 with({"--strict"}, {"a.jpg", "sub"}),
                 0,
                 a_line,
                 "",
                 {{"a.jpg", ""}}},
        TreeCase{"typo", {"--jsno", "a.jpg"}, 0, a_line, unrecognized, {{"a.jpg", ""}}},
        TreeCase{"typo_strict", {"--jsno", "a.jpg", "--strict"}, 2, "", unrecognized, {}},
        TreeCase{"bad_value",
                 {"a.jpg", "--keep=bogus"},
                 3,
                 "",
                 quote_regex("krimpel: invalid argument for option --keep.\n"),
                 {}},
        TreeCase{"bad_value_strict",
                 {"--strict", "a.jpg", "--keep=bogus"},
                 2,
                 "",
                 quote_regex("krimpel: invalid argument for option --keep.\n"),
                 {}},
        TreeCase{"dest_target_exists",
                 {"-d", "out", "a.jpg", "b.jpg"},
                 0,
                 a_line + quote_regex(head("b.jpg")),
                 quote_regex(target_exists),
                 {{"out/a.jpg", "a.jpg"}}},
        TreeCase{"dest_target_exists_strict",
                 {"--strict", "-d", "out", "a.jpg", "b.jpg"},
                 1,
                 a_line + quote_regex(head("b.jpg")),
                 quote_regex(target_exists),
                 {{"out/a.jpg", "a.jpg"}}},
        // A walk goes on past the folder it cannot write, --strict or not.
        TreeCase{"walked", {"-r", "."}, 0, walked_lines, walked_notices, walked_files},
        TreeCase{"walked_strict",
                 {"-r", "--strict", "."},
                 1,
                 walked_lines,
                 walked_notices,
                 walked_files},
        TreeCase{"walked_strict_only_problems",
                 {"-r", "-j", "2", "--strict", "--only-problems", "-t", "."},
                 1,
                 quote_regex("./broken.jpg  [ERROR]\n" + head("./ro/c.jpg") + " [ERROR]\n") +
                     R"(Average compression \(4 files\): [^\n]*\n)",
                 quote_regex("krimpel: ./fifo.jpg is not a regular file, left alone\n") +
                     unwritable("./ro/c.jpg"),
                 walked_files},
        TreeCase{"only_problems_all_well",
                 {"--only-problems", "-t", "a.jpg", "sub"},
                 0,
                 R"(Average compression \(1 files\): [^\n]*\n)",
                 "",
                 {{"a.jpg", ""}}}),
    [](const auto& info) { return info.param.name; });

// A destination that vanishes in the middle of a run ends it, --strict or not: no file
// after it could go anywhere. The file under way is left whole.
TEST_F(Krimpel, VanishedDestinationEndsTheRunUnderStrictToo) {
  const Bytes first = photo(1), second = photo(2);
  put("a.jpg", first);
  put("b.jpg", second);
  const std::string out = make_dir("out");
  Launch l = launch({"--strict", "--dest=out", "a.jpg", "b.jpg"});
  SyscallHook hook;
  hook.call = Call::open;
  hook.path = real_path(out) + "/krimpel-";
  hook.prefix = true;
  hook.occurrence = 2;  // b.jpg's temporary file
  hook.action = [&] { remove_tree(out); };
  bool fired = false;
  const ProcessResult r = run_traced(l, hook, &fired);
  ASSERT_TRUE(fired) << "no temporary file was made for b.jpg:\n" << r.out << r.err;
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "krimpel: error opening target file.\n");
  EXPECT_EQ(read_file(at("a.jpg")), first);
  EXPECT_EQ(read_file(at("b.jpg")), second);
}

// ---- --json: a reason for every outcome -------------------------------------------

Bytes progressive_photo() {
  ImageSpec recipe;
  recipe.progressive = true;
  return make_jpeg(recipe);
}

// What a row needs besides files: a FIFO, a read-only folder, a change at the close.
enum class Setup { files, fifo, read_only, change_at_close, deep_destination };
struct ReasonCase {
  std::string name;
  std::map<std::string, Bytes> files;  // a name ending in "/" is a directory
  std::vector<std::string> args;       // --json --strict come first
  Setup setup;
  std::string status, reason;  // of the first object; reason "" for none
  bool failed;                 // --strict's status 1
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }
class JsonReason : public Krimpel, public ::testing::WithParamInterface<ReasonCase> {};

// Every object the schema admits; the first one's status and reason as the row says,
// and --strict's status what the one table of failures makes of that reason.
TEST_P(JsonReason, EveryOutcomeSaysWhy) {
  const ReasonCase& c = GetParam();
  for (const auto& [name, data] : c.files) {
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
      make_dir(name.substr(0, slash));
    if (name.back() != '/') put(name, data);
  }
  std::vector<std::string> args = {"--json", "--strict"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Launch l = launch(args);
  ProcessResult r;
  switch (c.setup) {
    case Setup::files: r = run_launch(l); break;
    case Setup::fifo:
      ASSERT_EQ(mkfifo(at("x.jpg").c_str(), 0644), 0);
      r = run_launch(l);
      break;
    case Setup::read_only: {
      ReadOnlyBind read_only(at("ro"));
      if (!read_only.usable) GTEST_SKIP() << "this machine does not allow a read-only bind mount";
      r = run_launch(l);
      break;
    }
    case Setup::change_at_close: {
      SyscallHook hook;
      hook.call = Call::close;
      hook.path = real_path(at("x.jpg"));
      hook.action = [&] {
        const int fd = open(at("x.jpg").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "more", 4), 4);
        close(fd);
      };
      bool fired = false;
      r = run_traced(l, hook, &fired);
      ASSERT_TRUE(fired) << "x.jpg was never closed:\n" << r.out << r.err;
      break;
    }
    case Setup::deep_destination: {
      std::string dest = "d";
      while (dest.size() < 3900) dest += "/" + std::string(200, 'x');
      for (size_t at_slash = 0; at_slash != std::string::npos;) {
        at_slash = dest.find('/', at_slash + 1);
        make_dir(dest.substr(0, at_slash));
      }
      l.argv.insert(l.argv.end() - 1, "--dest=" + dest);
      r = run_launch(l);
      break;
    }
  }
  EXPECT_EQ(r.exit_status, c.failed ? 1 : 0) << r.err;
  EXPECT_TRUE(json_valid(r.out, dir_));
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_NE(first.find("\"status\":\"" + c.status + "\""), std::string::npos) << first;
  if (c.reason.empty()) {
    EXPECT_EQ(first.find("\"reason\""), std::string::npos) << first;
  } else {
    EXPECT_NE(first.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << first;
  }
  if (c.name == "optimized_into_destination") {
    EXPECT_NE(first.find("\"output\":\"" + real_path(at("out")) + "/x.jpg\""), std::string::npos)
        << first;
  }
}

const Bytes a_photo = photo(1);
INSTANTIATE_TEST_SUITE_P(
    Krimpel, JsonReason,
    ::testing::Values(
        ReasonCase{
            "optimized", {{"x.jpg", a_photo}}, {"x.jpg"}, Setup::files, "optimized", "", false},
        ReasonCase{"optimized_into_destination",
                   {{"x.jpg", a_photo}, {"out/", {}}},
                   {"--dest=out", "x.jpg"},
                   Setup::files,
                   "optimized",
                   "",
                   false},
        ReasonCase{"not_smaller",
                   {{"x.jpg", optimized_photo()}},
                   {"x.jpg"},
                   Setup::files,
                   "skipped",
                   "not_smaller",
                   false},
        ReasonCase{"below_min_saving",
                   {{"x.jpg", a_photo}},
                   {"--skip-below=50%", "x.jpg"},
                   Setup::files,
                   "skipped",
                   "below_min_saving",
                   false},
        ReasonCase{"data_after_image",
                   {{"x.jpg", append_bytes(a_photo, random_bytes(100, 1))}},
                   {"x.jpg"},
                   Setup::files,
                   "skipped",
                   "data_after_image",
                   false},
        ReasonCase{"partially_refined",
                   {{"x.jpg", keep_scans(progressive_photo(), 3)}},
                   {"x.jpg"},
                   Setup::files,
                   "skipped",
                   "partially_refined",
                   false},
        ReasonCase{"lost_data",
                   {{"x.jpg", truncate_bytes(a_photo, a_photo.size() * 3 / 4)}},
                   {"x.jpg"},
                   Setup::files,
                   "skipped",
                   "lost_data",
                   true},
        ReasonCase{"directory", {{"x/", {}}}, {"x"}, Setup::files, "directory", "directory", false},
        ReasonCase{"target_exists",
                   {{"x.jpg", a_photo}, {"out/x.jpg", photo(2)}},
                   {"--dest=out", "x.jpg"},
                   Setup::files,
                   "exists",
                   "target_exists",
                   true},
        ReasonCase{"changed_while_read",
                   {{"x.jpg", a_photo}},
                   {"x.jpg"},
                   Setup::change_at_close,
                   "changed while read",
                   "changed_while_read",
                   true},
        ReasonCase{
            "not_regular", {}, {"x.jpg"}, Setup::fifo, "not a regular file", "not_regular", true},
        ReasonCase{"cannot_open", {}, {"x.jpg"}, Setup::files, "error", "cannot_open", true},
        ReasonCase{"not_jpeg",
                   {{"x.jpg", text_bytes("no image")}},
                   {"x.jpg"},
                   Setup::files,
                   "error",
                   "not_jpeg",
                   true},
        ReasonCase{"empty_is_not_jpeg",
                   {{"x.jpg", {}}},
                   {"x.jpg"},
                   Setup::files,
                   "error",
                   "not_jpeg",
                   true},
        ReasonCase{"decode_error",
                   {{"x.jpg", truncate_bytes(a_photo, 300)}},
                   {"x.jpg"},
                   Setup::files,
                   "error",
                   "decode_error",
                   true},
        ReasonCase{"cannot_write_directory",
                   {{"ro/x.jpg", a_photo}},
                   {"ro/x.jpg"},
                   Setup::read_only,
                   "error",
                   "cannot_write_directory",
                   true},
        ReasonCase{"cannot_replace",
                   {{"x.jpg", a_photo}, {"out/x.jpg/", {}}},
                   {"-o", "--dest=out", "x.jpg"},
                   Setup::files,
                   "error",
                   "cannot_replace",
                   true},
        ReasonCase{"path_too_long",
                   {{"photos/" + std::string(150, 'n') + ".jpg", a_photo}},
                   {"-r", "photos"},
                   Setup::deep_destination,
                   "error",
                   "path_too_long",
                   true},
        ReasonCase{"cannot_make_directory",
                   {{"photos/sub/x.jpg", a_photo}, {"out/sub", text_bytes("a file")}},
                   {"-r", "--dest=out", "photos"},
                   Setup::files,
                   "error",
                   "cannot_make_directory",
                   true}),
    [](const auto& info) { return info.param.name; });

// A result that cannot be written whole (a file-size limit, as on a full disk) is the
// file's write error; the original stays.
TEST_F(Krimpel, WriteErrorIsTheFilesReason) {
  const Bytes big = photo(1);
  put("x.jpg", big);
  Launch l = launch({"--json", "--strict", "x.jpg"});
  l.file_size_limit = 512;
  l.ignore_sigxfsz = true;
  const ProcessResult r = run_launch(l);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(json_valid(r.out, dir_));
  EXPECT_NE(r.out.find("\"status\":\"error\",\"error\":\"encoding\",\"reason\":\"write_error\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(at("x.jpg")), big);
}

// ---- --skip-below ------------------------------------------------------------------

struct SkipBelowCase {
  std::string name;
  std::vector<std::string> args;  // then a.jpg, which saves 338 bytes (19.55 %) losslessly
  bool kept;
};
void PrintTo(const SkipBelowCase& c, std::ostream* os) { *os << c.name; }
class SkipBelow : public Krimpel, public ::testing::WithParamInterface<SkipBelowCase> {};

// A result that saves less than the least is skipped like one that is not smaller, in every
// mode; after the lossless retry, the rule weighs the result that would be kept. A saving of
// exactly the least is kept.
TEST_P(SkipBelow, KeepsOnlyAResultThatSavesEnough) {
  const SkipBelowCase& c = GetParam();
  const Bytes original = photo(1);
  put("a.jpg", original);
  const FileState before = state_of(at("a.jpg"));
  std::vector<std::string> args = c.args;
  args.push_back("a.jpg");
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(full_match(r.out, line_re("a.jpg", c.kept ? "optimized." : "skipped."))) << r.out;
  const bool dry_run = std::find(args.begin(), args.end(), "-n") != args.end();
  if (c.kept && !dry_run) {
    EXPECT_TRUE(is_optimized(fate_of(read_file(at("a.jpg")), original, true)));
  } else {
    EXPECT_TRUE(unchanged(before, state_of(at("a.jpg"))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Krimpel, SkipBelow,
    ::testing::Values(SkipBelowCase{"share_reached", {"--skip-below=19.5%"}, true},
                      SkipBelowCase{"share_missed", {"--skip-below=19.6%"}, false},
                      SkipBelowCase{"bytes_reached", {"--skip-below=338"}, true},
                      SkipBelowCase{"bytes_missed", {"--skip-below=339"}, false},
                      SkipBelowCase{"kibibytes_missed", {"--skip-below=1K"}, false},
                      SkipBelowCase{"dry_run", {"-n", "--skip-below=339"}, false},
                      SkipBelowCase{"progressive", {"--progressive", "--skip-below=90%"}, false},
                      SkipBelowCase{"lossy_kept", {"-m60", "--skip-below=1"}, true},
                      SkipBelowCase{"lossy_missed", {"-m60", "--skip-below=99%"}, false},
                      // -m100 grows the file: the lossless retry's 338 bytes are weighed.
                      SkipBelowCase{"retry_reached", {"-m100", "--skip-below=338"}, true},
                      SkipBelowCase{"retry_missed", {"-m100", "--skip-below=339"}, false},
                      SkipBelowCase{"forced", {"-f", "--skip-below=99%"}, true}),
    [](const auto& info) { return info.param.name; });

// ---- --bar -------------------------------------------------------------------------

// A pseudo-terminal in raw mode (no line-end translation), 120 columns wide; the test
// keeps the terminal's side open, so that what the program wrote stays readable.
struct Terminal {
  int master = -1, slave = -1;
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name) slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 40;
    ioctl(master, TIOCSWINSZ, &size);
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool usable() const { return slave >= 0; }
  std::string drain() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
};

const std::string clear_re = "\r\x1b\\[K";
const std::string bar_re =
    R"(\r\[[#.]{20}\] \d+/\d+ files, -?[\d.]+ (B|KiB|MiB) saved, [\d.]+ files/s, )"
    R"((--:--|\d+:\d\d) left\x1b\[K)";

struct BarCase {
  std::string name;
  std::vector<std::string> args;  // then the photos
  bool lines_to_terminal;         // standard output on the terminal too
};
void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }
class Bar : public Krimpel, public ::testing::WithParamInterface<BarCase> {};

// On a terminal the bar is drawn from the start, cleared before every line and message that
// reaches the same terminal (nothing ever lands inside it) and drawn again after, shows all
// files done at the end and is cleared last; the result lines are those of a run without it.
// With standard error a file, the option writes nothing at all.
TEST_P(Bar, DrawnOnATerminalOnly) {
  const BarCase& c = GetParam();
  const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg", "none.jpg", "d.jpg"};
  auto fixtures = [&] {
    for (unsigned i = 0; i < names.size(); ++i)
      if (names[i] != "none.jpg") put(names[i], photo(i + 1));
  };
  std::vector<std::string> args = c.args;
  args.insert(args.end(), names.begin(), names.end());
  fixtures();
  const ProcessResult plain = run(args);
  args.insert(args.begin(), "--bar");
  fixtures();
  const ProcessResult to_file = run(args);
  EXPECT_EQ(to_file.out, plain.out);
  EXPECT_EQ(to_file.err, plain.err);
  EXPECT_EQ(to_file.exit_status, plain.exit_status);

  Terminal terminal;
  if (!terminal.usable()) GTEST_SKIP() << "no pseudo-terminal on this machine";
  fixtures();
  Launch l = launch(args);
  const int slave = terminal.slave;
  const bool both = c.lines_to_terminal;
  l.prepare = [slave, both] {
    if (dup2(slave, STDERR_FILENO) < 0 || (both && dup2(slave, STDOUT_FILENO) < 0)) _exit(124);
  };
  const ProcessResult r = run_launch(l);
  const std::string screen = terminal.drain();
  EXPECT_EQ(r.exit_status, plain.exit_status);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, both ? "" : plain.out);
  // Lines come only right after a clearing, and the bar is cleared last (the totals follow).
  const std::string cleared = clear_re + "([^\\r\\x1b\\n]*\\n)*";
  EXPECT_TRUE(full_match(screen, "(" + bar_re + "|" + cleared + ")*" + cleared)) << screen;
  EXPECT_EQ(screen.rfind("\r[", 0), 0u) << "the bar comes first: " << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(\[#{20}\] 5/5 files)"))) << screen;
  // Without the bar's drawings and clearings, the screen holds what the files said: a
  // file's line and then its messages, each whole.
  const std::string said = std::regex_replace(std::regex_replace(screen, std::regex(bar_re), ""),
                                              std::regex(clear_re), "");
  static const std::regex message("krimpel: [^\n]*\n");
  std::string messages;
  for (std::sregex_iterator it(said.begin(), said.end(), message), end; it != end; ++it)
    messages += it->str();
  EXPECT_EQ(messages, plain.err);
  EXPECT_EQ(std::regex_replace(said, message, ""), both ? plain.out : "");
}

INSTANTIATE_TEST_SUITE_P(Krimpel, Bar,
                         ::testing::Values(BarCase{"lines_elsewhere", {"-t"}, false},
                                           BarCase{"lines_on_the_terminal", {"-t"}, true},
                                           BarCase{"parallel", {"-j", "3", "-t"}, true},
                                           BarCase{"json_quiet", {"--json", "-q", "-t"}, false},
                                           BarCase{
                                               "only_problems", {"--only-problems", "-t"}, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
