// krimpel under real faults: a full disk, an unwritable destination, an input that
// changes before the lossy pass's retry, an output that cannot be renamed or that the
// disk may have lost. The user's files stay byte-identical unless validly replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// A photo too big for the room the tests leave (about 200 KB).
Bytes big_photo() {
  ImageSpec recipe;
  recipe.width = 1024;
  recipe.height = 768;
  return make_jpeg(recipe);
}
// Compressed at a low quality, so that recompressing it at -m100 makes it larger
// and the file goes round a second, lossless time.
Bytes retried_photo() {
  ImageSpec recipe;
  recipe.width = 256;
  recipe.height = 192;
  recipe.quality = 40;
  return make_jpeg(recipe);
}

class Faults : public ScratchTest {};

bool entry_exists_at(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A result line that begins with `head` and ends in "optimized.".
bool has_optimized_line(const std::string& out, const std::string& head) {
  const size_t at = out.find(head);
  if (at == std::string::npos) return false;
  const size_t end = out.find('\n', at);
  return end != std::string::npos && out.compare(end - 10, 10, "optimized.") == 0;
}

// `text` with every "@" replaced by `dir`.
std::string in_dir(const std::string& text, const std::string& dir) {
  std::string out;
  for (char ch : text) out += ch == '@' ? dir : std::string(1, ch);
  return out;
}

void expect_optimized(const std::string& path, const Bytes& original) {
  EXPECT_EQ(fate_of(read_file(path), original, false), Fate::lossless) << path;
  EXPECT_LT(read_file(path).size(), original.size()) << path;
}

// ---- a full file system while writing --------------------------------------

// How the disk is full: a file-size limit on the program (SIGXFSZ ignored, so a write past it
// fails with EFBIG), or a tmpfs with room for the input and two pages more. Where nothing can be
// mounted, the limit stands in for the tmpfs.
enum class Full { file_size_limit, small_tmpfs };
struct FullDiskCase {
  const char* name;
  Full full;
  std::vector<std::string> options;
  std::string big_line;  // regular expression for the line of the file that does not fit
  std::string err;       // regular expression for all of standard error
  Fate next;             // of the file after it, which has room: original only in a dry run
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }
class FullDisk : public Faults, public ::testing::WithParamInterface<FullDiskCase> {};

// The result of the first file cannot be written: " [Compress ERROR]", its temporary output
// gone, the original intact, and the next file is optimized.
TEST_P(FullDisk, CompressErrorRemovesTheTempAndGoesOn) {
  const FullDiskCase& c = GetParam();
  const Bytes big = big_photo(), small = photo();
  const std::string full = at("full");
  std::optional<ScratchMount> mounted;
  if (c.full == Full::small_tmpfs)
    mounted.emplace(full, std::to_string(((big.size() + 4095) / 4096 + 2) * 4096));
  else
    make_dir("full");
  Launch launch;
  launch.cwd = dir_;
  if (!mounted || !mounted->usable) {
    launch.file_size_limit = 16 * 1024;
    launch.ignore_sigxfsz = true;
  }
  put("full/big.jpg", big);
  put("a.jpg", small);
  const FileState before = state_of(at("full/big.jpg"));
  launch.argv = {krimpel_path};
  launch.argv.insert(launch.argv.end(), c.options.begin(), c.options.end());
  launch.argv.insert(launch.argv.end(), {"full/big.jpg", "a.jpg"});
  const ProcessResult r = run_launch(launch);

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(full_match(r.out, c.big_line + line_re("a.jpg")));
  EXPECT_TRUE(full_match(r.err, c.err));
  EXPECT_TRUE(unchanged(before, state_of(at("full/big.jpg"))));
  expect_no_temp(full);
  const Fate next = fate_of(read_file(at("a.jpg")), small, c.next == Fate::lossy);
  if (c.next == Fate::lossy) {
    EXPECT_TRUE(is_optimized(next));  // the lossy result, or its lossless retry's
  } else {
    EXPECT_EQ(next, c.next);
  }
  if (mounted && !mounted->usable)
    std::printf("no tmpfs here: the file-size limit stood in for a full disk\n");
}

const std::string big_head = quote_regex("full/big.jpg 1024x768 24bit JFIF  [OK] ");
const std::string compress_error = quote_regex(" [Compress ERROR]\n");
const std::string write_error =
    quote_regex(" (Output file write error --- out of disk space?)  [Compress ERROR]\n");
// In the lossy cases the write fails while the decoded rows are still held.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullDisk,
    ::testing::Values(
        FullDiskCase{"file_size_limit_lossless",
                     Full::file_size_limit,
                     {},
                     big_head + compress_error,
                     "",
                     Fate::lossless},
        FullDiskCase{
            "file_size_limit_lossless_verbose",
            Full::file_size_limit,
            {"-v", "-v"},
            big_head + write_error,
            R"(deleting: full/krimpel-\d+-\d+-[A-Za-z0-9]{6}\.tmp\nrenaming: krimpel-\d+-\d+-[A-Za-z0-9]{6}\.tmp to a\.jpg\n)",
            Fate::lossless},
        FullDiskCase{"file_size_limit_quiet",
                     Full::file_size_limit,
                     {"-q", "-v", "-v"},
                     big_head + R"( \([^)]*\)  \[Compress ERROR\]\n)",
                     "",
                     Fate::lossless},
        FullDiskCase{"file_size_limit_lossy",
                     Full::file_size_limit,
                     {"-m90"},
                     big_head + compress_error,
                     "",
                     Fate::lossy},
        FullDiskCase{"file_size_limit_dry_run",
                     Full::file_size_limit,
                     {"-n"},
                     big_head + compress_error,
                     "",
                     Fate::original},
        FullDiskCase{"small_tmpfs_lossless_keeping_times",
                     Full::small_tmpfs,
                     {"-p"},
                     big_head + compress_error,
                     "",
                     Fate::lossless},
        FullDiskCase{"small_tmpfs_lossy",
                     Full::small_tmpfs,
                     {"-m85"},
                     big_head + compress_error,
                     "",
                     Fate::lossy},
        FullDiskCase{"small_tmpfs_lossy_verbose",
                     Full::small_tmpfs,
                     {"-m85", "-v"},
                     big_head + write_error,
                     quote_regex("Image quality limit set to: 85\n"),
                     Fate::lossy},
        FullDiskCase{"small_tmpfs_progressive",
                     Full::small_tmpfs,
                     {"--progressive"},
                     big_head + compress_error,
                     "",
                     Fate::lossless},
        FullDiskCase{"small_tmpfs_lossy_progressive_verbose",
                     Full::small_tmpfs,
                     {"-m85", "--progressive", "-v"},
                     big_head + write_error,
                     quote_regex("Image quality limit set to: 85\n"),
                     Fate::lossy}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a destination that cannot be written ----------------------------------

// With -d pointing at a read-only directory, or an input in a read-only
// directory, the run ends through die; files already done stay done, and the
// rest are untouched.
TEST_F(Faults, UnwritableDestinationEndsTheRunWithNothingLost) {
  const Bytes first = photo(1), second = photo(2), third = photo(3);
  for (bool use_dest : {true, false}) {
    SCOPED_TRACE(use_dest ? "-d read-only" : "input in a read-only directory");
    const std::string work = make_dir(use_dest ? "work-d" : "work");
    const std::string locked = make_dir(use_dest ? "locked-d" : "locked");
    write_file(work + "/first.jpg", first);
    write_file((use_dest ? work : locked) + "/second.jpg", second);
    write_file(work + "/third.jpg", third);
    // The first file goes to a writable place, the second meets the read-only one.
    ProcessResult before = run_program({krimpel_path, work + "/first.jpg"});
    ASSERT_EQ(before.exit_status, 0);
    ReadOnlyBind read_only(locked);
    if (!read_only.usable) GTEST_SKIP() << "this machine does not allow a read-only bind mount";
    std::vector<std::string> argv = {krimpel_path};
    if (use_dest) argv.push_back("-d" + locked);
    argv.push_back((use_dest ? work : locked) + "/second.jpg");
    argv.push_back(work + "/third.jpg");
    ProcessResult r = run_program(argv);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.err, "krimpel: error opening target file.\n");
    EXPECT_EQ(read_file((use_dest ? work : locked) + "/second.jpg"), second);
    EXPECT_EQ(read_file(work + "/third.jpg"), third);
    expect_optimized(work + "/first.jpg", first);
    expect_no_temp(work);
    expect_no_temp(locked);
  }
}

// Under -j the fatal end comes while a large file is still being worked on and the
// files after it are done: every file that was replaced has its line (or its JSON
// object) on standard output, in argument order, before the message; the rest are
// their originals.
TEST_F(Faults, FatalEndUnderJobsReportsEveryReplacedFile) {
  ImageSpec recipe;
  recipe.width = 3000;
  recipe.height = 2400;
  const Bytes big = make_jpeg(recipe);
  const std::vector<std::string> small_names = {"s1.jpg", "s2.jpg", "s3.jpg",
                                                "s4.jpg", "s5.jpg", "s6.jpg"};
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "result lines");
    const std::string work = make_dir(json ? "json" : "text");
    const std::string locked = make_dir(json ? "json-locked" : "text-locked");
    std::vector<std::pair<std::string, Bytes>> files = {{work + "/big.jpg", big}};
    for (size_t i = 0; i < small_names.size(); ++i)
      files.push_back({work + "/" + small_names[i], photo(static_cast<unsigned>(i + 1))});
    files.push_back({locked + "/x.jpg", photo(9)});
    for (const auto& [path, bytes] : files) write_file(path, bytes);
    ReadOnlyBind read_only(locked);
    if (!read_only.usable) GTEST_SKIP() << "this machine does not allow a read-only bind mount";
    std::vector<std::string> argv = {krimpel_path, "-j", "3", "--progressive"};
    if (json) argv.push_back("--json");
    for (const auto& file : files) argv.push_back(file.first);
    const ProcessResult r = run_program(argv);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.err, "krimpel: error opening target file.\n");
    // One line or object per replaced file, each in its place in argument order.
    std::string expected;
    int replaced = 0;
    for (const auto& [path, original] : files) {
      const Bytes now = read_file(path);
      if (now == original) continue;
      EXPECT_EQ(fate_of(now, original, false), Fate::lossless) << path;
      ++replaced;
      expected += json
                      ? "\\{\"file\":\"" + quote_regex(path) + "\",\"status\":\"optimized\"[^\n]*\n"
                      : quote_regex(path + " ") + "[^\n]* optimized\\.\n";
    }
    EXPECT_GE(replaced, 5) << "the small files were done before the locked one";
    EXPECT_EQ(read_file(locked + "/x.jpg"), photo(9));
    EXPECT_TRUE(full_match(r.out, expected)) << r.out;
    expect_no_temp(work);
  }
}

// ---- a small stack or address space --------------------------------------------

// What a run under a limit works on: six photos on the command line (one large
// enough for the search's threads), or -r over a tree of nested directories with
// a photo at its top and one at its bottom.
struct LimitMode {
  const char* name;
  std::vector<std::string> options;
  bool tree;
};
void PrintTo(const LimitMode& m, std::ostream* os) { *os << m.name; }
class UnderLimit : public Faults, public ::testing::WithParamInterface<LimitMode> {
 protected:
  static constexpr int tree_depth = 40;
  bool lossy() const {
    const std::vector<std::string>& options = GetParam().options;
    return std::find(options.begin(), options.end(), "-m80") != options.end();
  }
  // Puts the photos in place (again) and gives them with their originals.
  std::vector<std::pair<std::string, Bytes>> put_photos() const {
    if (!GetParam().tree) {
      std::vector<std::pair<std::string, Bytes>> photos = {{at("big.jpg"), big_photo()}};
      for (unsigned seed = 2; seed <= 6; ++seed)
        photos.push_back({at("small" + std::to_string(seed) + ".jpg"), photo(seed)});
      for (const auto& [path, bytes] : photos) write_file(path, bytes);
      return photos;
    }
    std::string deep = "tree";
    make_dir(deep);
    for (int level = 0; level < tree_depth; ++level) make_dir(deep += "/d");
    const std::vector<std::pair<std::string, Bytes>> photos = {
        {at("tree/top.jpg"), photo(3)}, {at(deep + "/deep.jpg"), big_photo()}};
    for (const auto& [path, bytes] : photos) write_file(path, bytes);
    return photos;
  }
  Launch launch_with(const std::vector<std::pair<std::string, Bytes>>& photos) const {
    Launch l;
    l.argv = {krimpel_path};
    for (const std::string& option : GetParam().options) l.argv.push_back(option);
    if (GetParam().tree)
      l.argv.insert(l.argv.end(), {"-r", at("tree")});
    else
      for (const auto& photo : photos) l.argv.push_back(photo.first);
    l.cwd = dir_;
    l.timeout_seconds = 120;
    return l;
  }
};

// What a run under a limit may leave: no signal and no temporary file, every photo
// its original or its complete result, and every one replaced with its line; true
// when every photo was optimized.
bool check_limited_run(const ProcessResult& r, const std::string& dir,
                       const std::vector<std::pair<std::string, Bytes>>& photos, bool lossy) {
  EXPECT_EQ(r.term_signal, 0) << r.err;
  EXPECT_EQ(temp_files_below(dir), std::vector<std::string>{});
  // The codec library that cannot be set up at the start (status 1) ends the run
  // before any file; under -j a worker's refusal ends it through die (status 3).
  if (r.exit_status == 1) {
    EXPECT_TRUE(full_match(r.err, "[^\n]+\n")) << r.err;  // the library's one message
    EXPECT_EQ(r.out, "");
    for (const auto& [path, original] : photos) EXPECT_EQ(read_file(path), original) << path;
    return false;
  }
  EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 3) << r.exit_status << r.err;
  bool all_optimized = r.exit_status == 0;
  for (const auto& [path, original] : photos) {
    const Bytes now = read_file(path);
    const Fate fate = fate_of(now, original, lossy);
    EXPECT_NE(fate, Fate::damaged) << path;
    if (fate != Fate::original) {
      EXPECT_TRUE(has_optimized_line(r.out, path + " ")) << r.out;
    }
    if (fate == Fate::original || now.size() >= original.size()) all_optimized = false;
  }
  return all_optimized;
}

// From 64 KiB to 8 MiB of stack, a run optimizes every photo, or, under a limit
// it cannot work under, says so before it touches anything; 256 KiB are enough for a
// command line this short.
TEST_P(UnderLimit, StackLimitNeverCrashesAFile) {
  for (long long kib : {64, 128, 160, 192, 256, 512, 1024, 8192}) {
    SCOPED_TRACE("ulimit -s " + std::to_string(kib));
    const auto photos = put_photos();
    Launch l = launch_with(photos);
    l.stack_limit = kib << 10;
    const ProcessResult r = run_launch(l);
    const bool optimized = check_limited_run(r, dir_, photos, lossy());
    if (r.exit_status == 3) {
      EXPECT_LT(kib, 256);
      EXPECT_TRUE(full_match(
          r.err,
          R"(krimpel: stack size limit too small \(ulimit -s\): \d+ KiB or more needed\.\n)"));
      EXPECT_EQ(r.out, "");
      for (const auto& [path, original] : photos) EXPECT_EQ(read_file(path), original) << path;
    } else {
      EXPECT_TRUE(optimized) << r.out << r.err;
    }
  }
}

// Around the smallest address space the photos are optimized in, and below it,
// where their work starts to fit, no failed allocation ends a run by a signal or
// leaves a temporary file: it is the file's error or the end of the run. (The search
// for that limit looks lower too, where the program may not even be loaded.)
TEST_P(UnderLimit, AddressSpaceLimitNeverCrashesAFile) {
  if (KRIMPEL_SANITIZED || KRIMPEL_THREAD_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limits";
  auto run_under = [&](long long kib, bool checked) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    const auto photos = put_photos();
    Launch l = launch_with(photos);
    l.address_space_limit = kib << 10;
    const ProcessResult r = run_launch(l);
    if (checked) return check_limited_run(r, dir_, photos, lossy());
    for (const auto& [path, original] : photos) {
      const Bytes now = read_file(path);
      if (now.size() >= original.size() || fate_of(now, original, lossy()) == Fate::damaged)
        return false;
    }
    return r.exit_status == 0;
  };
  long long low = 4096, high = 1 << 20;
  ASSERT_TRUE(run_under(high, true));
  while (high - low > 64) {
    const long long middle = (low + high) / 2;
    (run_under(middle, false) ? high : low) = middle;
  }
  for (long long kib = high - 1024; kib <= high + 256; kib += 32) run_under(kib, true);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UnderLimit,
    ::testing::Values(LimitMode{"lossless", {}, false}, LimitMode{"lossy", {"-m80"}, false},
                      LimitMode{"progressive", {"--progressive"}, false},
                      LimitMode{"lossy_progressive", {"-m80", "--progressive"}, false},
                      LimitMode{"jobs_progressive", {"-j", "2", "--progressive"}, false},
                      LimitMode{"jobs_lossy", {"-j", "8", "-m80"}, false},
                      LimitMode{"walked_tree", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the input changes between a lossy pass and its retry -------------------

// What stands at the input's path, or in the destination, when the retry opens it.
enum class Swap { gone, garbage, directory, target_appears };
struct RetryCase {
  const char* name;
  Swap swap;
  const char* expected_out;  // part of standard output, "@" standing for the directory
  const char* expected_err;  // all of standard error, the same way
};

class ChangedBeforeRetry : public Faults, public ::testing::WithParamInterface<RetryCase> {};

// Recompressed at -m100 it shrinks, so it never goes round again.
Bytes lossy_photo() {
  ImageSpec recipe;
  recipe.quality = 100;
  recipe.seed = 7;
  return make_jpeg(recipe);
}

// The retry finds the input gone, garbage or a directory in its place, or its
// destination target taken: the file ends as a first pass would, the lossy pass's
// temporary output is gone, nothing is replaced, and the next file is processed
// from its first pass (lossy again). The change is made at the very moment the
// retry opens the input.
TEST_P(ChangedBeforeRetry, FileEndsWithoutTrace) {
  const RetryCase& c = GetParam();
  const bool dest = c.swap == Swap::target_appears;
  const Bytes original = retried_photo(), next = lossy_photo();
  const std::string in = make_dir("in"), aside_dir = make_dir("aside"), out = make_dir("in/out");
  const std::string input = in + "/a.jpg", aside = aside_dir + "/a.jpg";
  write_file(input, original);
  write_file(in + "/b.jpg", next);
  Launch launch;
  launch.argv = {krimpel_path, "-v", "-m100"};
  if (dest) launch.argv.push_back("--dest=" + out);
  launch.argv.insert(launch.argv.end(), {input, in + "/b.jpg"});
  SyscallHook hook;
  hook.call = Call::open;
  hook.path = input;
  hook.occurrence = 2;  // the first open is the lossy pass's, the second the retry's
  hook.action = [&] {
    if (dest) {
      write_file(out + "/a.jpg", text_bytes("old"));
      return;
    }
    // Moved, not deleted: the test keeps the user's file to compare it.
    ASSERT_EQ(rename(input.c_str(), aside.c_str()), 0);
    if (c.swap == Swap::garbage) write_file(input, text_bytes("hello"));
    if (c.swap == Swap::directory) {
      ASSERT_EQ(mkdir(input.c_str(), 0755), 0);
    }
  };
  bool fired = false;
  ProcessResult r = run_traced(launch, hook, &fired);
  ASSERT_TRUE(fired) << "the file was not retried:\n" << r.out;

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find(in_dir(c.expected_out, in)), std::string::npos) << r.out;
  EXPECT_EQ(r.err, in_dir(c.expected_err, in));
  // The next file starts afresh: its own line, from a lossy first pass that is kept.
  const std::string next_head = in + "/b.jpg 64x48 24bit JFIF  [OK] ";
  EXPECT_TRUE(has_optimized_line(r.out, next_head)) << r.out;
  EXPECT_EQ(r.out.find(next_head + "(retry"), std::string::npos) << r.out;
  expect_no_temp(in);
  expect_no_temp(out);
  EXPECT_EQ(read_file(dest ? input : aside), original);
  if (dest) {
    EXPECT_EQ(read_file(out + "/a.jpg"), (text_bytes("old")));
  }
  if (c.swap == Swap::garbage) {
    EXPECT_EQ(read_file(input), (text_bytes("hello")));
  }
  const Bytes result = read_file((dest ? out : in) + "/b.jpg");
  EXPECT_EQ(fate_of(result, next, true), Fate::lossy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedBeforeRetry,
    ::testing::Values(
        // The line stays open and the next file's line continues it.
        RetryCase{"input_vanishes", Swap::gone, "[OK] (retry w/lossless) @/b.jpg 64x48 ",
                  "Image quality limit set to: 100\nkrimpel: can't open @/a.jpg\n"},
        RetryCase{"input_no_longer_a_jpeg", Swap::garbage,
                  "[OK] (retry w/lossless)  (Not a JPEG file: starts with 0x68 0x65)  [ERROR]\n",
                  "Image quality limit set to: 100\n"},
        RetryCase{"input_becomes_directory", Swap::directory,
                  "[OK] (retry w/lossless) directory: @/a.jpg  skipped\n",
                  "Image quality limit set to: 100\n"},
        RetryCase{"target_came_into_existence", Swap::target_appears,
                  "[OK] (retry w/lossless) @/b.jpg 64x48 ",
                  "Destination directory: @/out\nImage quality limit set to: 100\n"
                  "target file already exists!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the input changes while it is read -------------------------------------

enum class Change { appended, rewritten, replaced };
struct ChangeCase {
  const char* name;
  Change change;
  Call when;  // the input's close, the output's fsync, or the last look at the input
  std::vector<std::string> options;
};

class ChangedWhileRead : public Faults, public ::testing::WithParamInterface<ChangeCase> {};

// Another program writes the photo while krimpel reads it: the result, made of
// what was read, must not take its place. The file is named on standard error
// (also under -q), left as the other program made it, not counted, and the run
// goes on; the line stays open, as for a target that exists.
TEST_P(ChangedWhileRead, ResultIsThrownAway) {
  const ChangeCase& c = GetParam();
  const Bytes original = photo(), next = photo(2);
  const std::string in = make_dir("in"), out = make_dir("out");
  const std::string input = in + "/a.jpg";
  write_file(input, original);
  write_file(in + "/b.jpg", next);
  // An old modification time, so a rewrite shows in it however coarse the clock.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), old_times, 0), 0);
  const bool dest = std::find(c.options.begin(), c.options.end(), "--dest=@") != c.options.end();
  Launch launch;
  launch.argv = {krimpel_path, "-t"};
  for (const std::string& option : c.options) launch.argv.push_back(in_dir(option, out));
  launch.argv.insert(launch.argv.end(), {input, in + "/b.jpg"});
  Bytes changed = original;
  SyscallHook hook;
  hook.call = c.when;
  hook.path = c.when == Call::fsync ? (dest ? out : in) + "/krimpel-" : input;
  hook.prefix = c.when == Call::fsync;
  // The last look at the input is its second status: the first tells its kind before the open.
  if (c.when == Call::stat) hook.occurrence = 2;
  hook.action = [&] {
    switch (c.change) {
      case Change::appended: {
        const Bytes more(5000, 0x42);
        changed.insert(changed.end(), more.begin(), more.end());
        const int fd = open(input.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        close(fd);
        break;
      }
      case Change::rewritten: {  // the same size, other bytes, in place
        changed[changed.size() / 2] ^= 0x55;
        const int fd = open(input.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0),
                  static_cast<ssize_t>(changed.size()));
        close(fd);
        break;
      }
      case Change::replaced: {  // another file of the same size and times, renamed over it
        changed = photo(3);
        changed.resize(original.size(), 0);
        write_file(in + "/new.jpg", changed);
        ASSERT_EQ(utimensat(AT_FDCWD, (in + "/new.jpg").c_str(), old_times, 0), 0);
        ASSERT_EQ(rename((in + "/new.jpg").c_str(), input.c_str()), 0);
        break;
      }
    }
  };
  bool fired = false;
  ProcessResult r = run_traced(launch, hook, &fired);
  ASSERT_TRUE(fired) << r.out << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "krimpel: " + input + " changed while it was read, left alone\n");
  // The changed file's line stays open, without sizes or verdict, and the next
  // file's line continues it.
  const std::string head = input + " 64x48 24bit JFIF  [OK] ";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_TRUE(has_optimized_line(r.out, head + in + "/b.jpg 64x48 24bit JFIF  [OK] ")) << r.out;
  const bool quiet = std::find(c.options.begin(), c.options.end(), "-q") != c.options.end();
  if (!quiet) {
    EXPECT_NE(r.out.find("Average compression (1 files)"), std::string::npos) << r.out;
  }
  EXPECT_EQ(read_file(input), changed);
  EXPECT_FALSE(dest && list_dir(out) != std::vector<std::string>{"b.jpg"}) << "a.jpg was written";
  expect_no_temp(in);
  expect_no_temp(out);
  const bool lossy = !c.options.empty() && c.options[0].rfind("-m", 0) == 0;
  EXPECT_TRUE(is_optimized(fate_of(read_file((dest ? out : in) + "/b.jpg"), next, lossy)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedWhileRead,
    ::testing::Values(ChangeCase{"appended_after_the_read", Change::appended, Call::close, {}},
                      ChangeCase{"rewritten_before_the_rename", Change::rewritten, Call::fsync, {}},
                      ChangeCase{"replaced_at_the_last_look", Change::replaced, Call::stat, {}},
                      ChangeCase{"appended_quiet", Change::appended, Call::close, {"-q"}},
                      ChangeCase{"lossy", Change::rewritten, Call::fsync, {"-m80"}},
                      ChangeCase{
                          "into_a_destination", Change::appended, Call::close, {"--dest=@"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- changes that only one part of the comparison sees -------------------------

// What alone tells the changed input from the one that was read: its size, on a file system
// that keeps times to the second (both times fall into the second of the read); its change
// time (the bytes rewritten in place and the modification time put back); or the fractions of
// a second of its times.
enum class Seen { size, change_time, fractions };
struct SeenCase {
  const char* name;
  Seen seen;
};
class ChangeSeenByOneField : public Faults, public ::testing::WithParamInterface<SeenCase> {};

// Sleeps into the next second of the file system's clock: the coarse clock, which lags the
// real time by a tick, and by more on a virtual machine whose host is busy.
time_t start_of_next_second() {
  timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const time_t next = now.tv_sec + 1;
  const timespec pause = {0, 1000000000 - now.tv_nsec};
  nanosleep(&pause, nullptr);
  for (;;) {
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec >= next) return next;
    const timespec tick = {0, 1000000};
    nanosleep(&tick, nullptr);
  }
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

TEST_P(ChangeSeenByOneField, ResultIsThrownAway) {
  const SeenCase& c = GetParam();
  std::optional<SecondsMount> seconds;
  const std::string in = c.seen == Seen::size ? at("in") : make_dir("in");
  if (c.seen == Seen::size) {
    seconds.emplace(in, at("seconds.img"));
    if (!seconds->usable) GTEST_SKIP() << "no ext2 loop mount here (root, mke2fs, a loop device)";
  }
  const Bytes original = photo(), next = photo(2);
  const std::string input = in + "/a.jpg";
  write_file(input, original);
  write_file(in + "/b.jpg", next);
  Launch launch;
  launch.argv = {krimpel_path, input, in + "/b.jpg"};
  struct stat read_state {};  // the input as the program finds it when it opens it
  Bytes changed = original;
  std::vector<SyscallHook> hooks(2);
  hooks[0].call = Call::open;
  hooks[0].path = input;
  hooks[0].action = [&] {
    const time_t second = start_of_next_second();
    const timespec times[2] = {{0, UTIME_OMIT}, {second, 100000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
    ASSERT_EQ(stat(input.c_str(), &read_state), 0);
  };
  hooks[1].call = Call::close;
  hooks[1].path = input;
  hooks[1].action = [&] {
    if (c.seen == Seen::size) {
      const Bytes more(5000, 0x42);
      changed.insert(changed.end(), more.begin(), more.end());
    } else {
      changed[changed.size() / 2] ^= 0x55;
    }
    if (c.seen == Seen::change_time) usleep(20000);  // past a tick of the clock
    const int fd = open(input.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    close(fd);
    if (c.seen != Seen::size) {
      timespec times[2] = {{0, UTIME_OMIT}, read_state.st_mtim};
      if (c.seen == Seen::fractions) times[1].tv_nsec = 200000000;
      ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
    }
    // The fixture: every other part of the status as it was read.
    struct stat now;
    ASSERT_EQ(stat(input.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, read_state.st_ino);
    EXPECT_EQ(now.st_size != read_state.st_size, c.seen == Seen::size);
    EXPECT_EQ(now.st_mtim.tv_sec, read_state.st_mtim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_sec, read_state.st_ctim.tv_sec) << "the change left the second";
    EXPECT_EQ(same_time(now.st_mtim, read_state.st_mtim), c.seen != Seen::fractions);
    if (c.seen == Seen::size) {
      EXPECT_TRUE(same_time(now.st_ctim, read_state.st_ctim));
    }
    if (c.seen == Seen::change_time) {
      EXPECT_FALSE(same_time(now.st_ctim, read_state.st_ctim));
    }
  };
  int fired = 0;
  ProcessResult r = run_traced(launch, hooks, &fired);
  ASSERT_EQ(fired, 2) << r.out << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "krimpel: " + input + " changed while it was read, left alone\n");
  const std::string head = input + " 64x48 24bit JFIF  [OK] ";
  EXPECT_TRUE(has_optimized_line(r.out, head + in + "/b.jpg 64x48 24bit JFIF  [OK] ")) << r.out;
  EXPECT_EQ(read_file(input), changed);
  expect_no_temp(in);
  expect_optimized(in + "/b.jpg", next);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeSeenByOneField,
                         ::testing::Values(SeenCase{"size_on_a_clock_of_seconds", Seen::size},
                                           SeenCase{"change_time", Seen::change_time},
                                           SeenCase{"fractions_of_a_second", Seen::fractions}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- two runs racing for one destination name ----------------------------------

enum class Rival { none, lands_first };
struct RaceCase {
  const char* name;
  Rival rival;
  int rename_error;  // the no-replace rename fails with this (0: it works)
  int link_error;    // and the hard link that stands in for it with this
  int status;
  int unlink_error = 0;  // and the removal of the temporary name after the link with this
};

class DestinationRace : public Faults, public ::testing::WithParamInterface<RaceCase> {};

// Run A is held at its rename into the destination while run B writes the same
// name: A must not replace B's result. A's file ends as if the target had been
// there from the start. Where the file system cannot rename without replacing
// (the error injected), a hard link does the same; where that fails too, or the
// temporary name cannot be removed after it, nothing is written and the run ends.
TEST_P(DestinationRace, LaterRunNeverReplacesTheEarlierResult) {
  const RaceCase& c = GetParam();
  const Bytes mine = photo(1), theirs = photo(2), next = photo(3);
  const std::string in = make_dir("in"), other = make_dir("other"), out = make_dir("out");
  write_file(in + "/a.jpg", mine);
  write_file(in + "/c.jpg", next);
  write_file(other + "/a.jpg", theirs);
  Launch launch;
  launch.argv = {krimpel_path, "-t", "--dest=" + out, in + "/a.jpg", in + "/c.jpg"};
  std::vector<SyscallHook> hooks(1);
  hooks[0].call = Call::rename;
  hooks[0].path = out + "/krimpel-";
  hooks[0].prefix = true;
  hooks[0].fail_with = c.rename_error;
  if (c.rival == Rival::lands_first) {
    hooks[0].action = [&] {
      ProcessResult b = run_program({krimpel_path, "--dest=" + out, other + "/a.jpg"});
      EXPECT_EQ(b.exit_status, 0) << b.err;
      EXPECT_TRUE(has_optimized_line(b.out, other + "/a.jpg ")) << b.out;
    };
  }
  if (c.link_error != 0 || c.unlink_error != 0) {
    hooks.push_back(SyscallHook{});
    hooks[1].call = c.link_error != 0 ? Call::link : Call::unlink;
    hooks[1].path = out + "/krimpel-";
    hooks[1].prefix = true;
    hooks[1].fail_with = c.link_error != 0 ? c.link_error : c.unlink_error;
  }
  int fired = 0;
  ProcessResult r = run_traced(launch, hooks, &fired);
  ASSERT_EQ(fired, static_cast<int>(hooks.size()));
  EXPECT_EQ(r.exit_status, c.status) << r.err;
  const std::string head = in + "/a.jpg 64x48 24bit JFIF  [OK] ";
  if (c.status == 3) {
    EXPECT_EQ(r.out, head);
    EXPECT_EQ(r.err, "krimpel: cannot rename temp file.\n");
    EXPECT_FALSE(entry_exists_at(out + "/a.jpg"));
  } else if (c.rival == Rival::lands_first) {
    EXPECT_TRUE(has_optimized_line(r.out, head + in + "/c.jpg ")) << r.out;
    EXPECT_EQ(r.err, "target file already exists!\n");
    EXPECT_NE(r.out.find("Average compression (1 files)"), std::string::npos) << r.out;
    EXPECT_TRUE(same_coefficients(read_file(out + "/a.jpg"), theirs));
    EXPECT_LT(read_file(out + "/a.jpg").size(), theirs.size());
  } else {
    EXPECT_TRUE(has_optimized_line(r.out, head)) << r.out;
    EXPECT_EQ(r.err, "");
    expect_optimized(out + "/a.jpg", mine);
  }
  if (c.status == 0) expect_optimized(out + "/c.jpg", next);
  EXPECT_EQ(read_file(in + "/a.jpg"), mine);
  EXPECT_EQ(read_file(other + "/a.jpg"), theirs);
  expect_no_temp(out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationRace,
    ::testing::Values(RaceCase{"rival_lands_first", Rival::lands_first, 0, 0, 0},
                      RaceCase{"rival_lands_first_no_replace_unsupported", Rival::lands_first,
                               EINVAL, 0, 0},
                      RaceCase{"hard_link_stands_in", Rival::none, EINVAL, 0, 0},
                      RaceCase{"hard_link_stands_in_enosys", Rival::none, ENOSYS, 0, 0},
                      RaceCase{"neither_works", Rival::none, EINVAL, EPERM, 3},
                      // The result would keep a second name krimpel-*.tmp: the link is
                      // taken back, and the run ends as when no move works.
                      RaceCase{"temporary_name_stays", Rival::none, EINVAL, 0, 3, EPERM}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- an output that cannot be renamed --------------------------------------

// The target refuses the rename (immutable, which root respects too): the run ends
// through die, the temporary output is deleted and the original is intact.
TEST_F(Faults, ImmutableTargetEndsTheRunAndKeepsTheOriginal) {
  const Bytes original = photo();
  const std::string in = make_dir("in");
  write_file(in + "/a.jpg", original);
  bool immutable = false;
  try {
    immutable = run_program({"chattr", "+i", in + "/a.jpg"}).exit_status == 0;
  } catch (const std::exception&) {
    // no chattr on this machine
  }
  if (!immutable) GTEST_SKIP() << "no immutable attribute here (chattr or the file system)";
  ProcessResult r = run_program({krimpel_path, in + "/a.jpg"});
  run_program({"chattr", "-i", in + "/a.jpg"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "krimpel: cannot rename temp file.\n");
  EXPECT_EQ(read_file(in + "/a.jpg"), original);
  EXPECT_EQ(list_dir(in), std::vector<std::string>{"a.jpg"});
}

// The file system turns read-only just before the rename: the rename fails and so
// does the deletion of the temporary output, which die reports; the original is
// intact and the temporary output is the only thing left behind.
TEST_F(Faults, ReadOnlyAtRenameKeepsTheOriginal) {
  const Bytes original = photo();
  ScratchMount mounted(at("fs"), "4m");
  if (!mounted.usable) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  const std::string input = mounted.dir + "/a.jpg";
  write_file(input, original);
  Launch launch;
  launch.argv = {krimpel_path, input};
  // The temporary name holds the program's process id, so the hook takes the
  // program's first rename, whatever its source.
  SyscallHook hook;
  hook.call = Call::rename;
  hook.action = [&] { EXPECT_TRUE(mounted.remount(true)); };
  bool fired = false;
  ProcessResult r = run_traced(launch, hook, &fired);
  mounted.remount(false);
  ASSERT_TRUE(fired);
  EXPECT_EQ(r.exit_status, 3);
  const std::vector<std::string> left = temp_files_in(mounted.dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(r.err, "krimpel: cannot rename temp file.\nkrimpel: error removing file: " +
                       mounted.dir + "/" + left[0] + "\n");
  EXPECT_EQ(read_file(input), original);
}

// ---- an output whose data may not have reached the disk -------------------

struct LostWriteCase {
  const char* name;
  Call call;  // the output's fsync or its close reports the error
  int error;
  bool forced;  // -f on a file that is already optimal: replaced although not smaller
};

// Whether this machine lets a test hold a program at a system call and replace
// its result: x86-64 only, and a tracer must be allowed to attach. Asked of a run
// that opens files whatever the code under test does (the dynamic loader does).
bool can_inject_faults() {
#if defined(__x86_64__)
  Launch launch;
  launch.argv = {krimpel_path, "--version"};
  SyscallHook any_open;
  any_open.call = Call::open;
  bool fired = false;
  run_traced(launch, any_open, &fired);
  return fired;
#else
  return false;
#endif
}

void PrintTo(const LostWriteCase& c, std::ostream* os) { *os << c.name; }
class LostWrite : public Faults, public ::testing::WithParamInterface<LostWriteCase> {};

// The disk reports an error for the finished output: it must not replace the
// original. " [Compress ERROR]", the temporary output deleted, the run goes on.
TEST_P(LostWrite, OutputReplacesNothing) {
  const LostWriteCase& c = GetParam();
  if (!can_inject_faults())
    GTEST_SKIP() << "system call results cannot be replaced here (architecture or ptrace)";
  const Bytes original = c.forced ? optimized_photo() : photo(), next = photo(2);
  const std::string in = make_dir("in");
  write_file(in + "/a.jpg", original);
  write_file(in + "/b.jpg", next);
  Launch launch;
  launch.argv = {krimpel_path};
  if (c.forced) launch.argv.push_back("-f");
  launch.argv.insert(launch.argv.end(), {in + "/a.jpg", in + "/b.jpg"});
  SyscallHook hook;
  hook.call = c.call;
  hook.path = in + "/krimpel-";  // the temporary output, whatever the process id
  hook.prefix = true;
  hook.fail_with = c.error;
  bool fired = false;
  ProcessResult r = run_traced(launch, hook, &fired);
  // The machine can inject, so a call that never came is the program's fault: an
  // output that replaces the original without a sync, or synced once renamed.
  ASSERT_TRUE(fired) << "the temporary output saw no "
                     << (c.call == Call::fsync ? "fsync" : "close")
                     << " before it replaced the original:\n"
                     << r.out;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("a.jpg 64x48 24bit JFIF  [OK]  [Compress ERROR]\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(in + "/a.jpg"), original);
  expect_optimized(in + "/b.jpg", next);
  expect_no_temp(in);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostWrite,
    ::testing::Values(LostWriteCase{"fsync_eio", Call::fsync, EIO, false},
                      LostWriteCase{"fsync_enospc", Call::fsync, ENOSPC, false},
                      LostWriteCase{"close_eio", Call::close, EIO, false},
                      LostWriteCase{"close_edquot", Call::close, EDQUOT, false},
                      LostWriteCase{"forced_fsync_eio", Call::fsync, EIO, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
