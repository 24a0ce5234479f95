// krimpel under real faults: a full disk, an unwritable destination, an input that
// changes before the lossy pass's retry, an output that cannot be renamed or that the
// disk may have lost. The user's files stay byte-identical unless validly replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "support.h"

namespace {

const std::string krimpel = KRIMPEL_PATH;

// A photo too big for the room the tests leave (about 200 KB), and a small one.
Bytes big_photo() {
  ImageSpec recipe;
  recipe.width = 1024;
  recipe.height = 768;
  return make_jpeg(recipe);
}
Bytes small_photo(unsigned seed = 1) {
  ImageSpec recipe;
  recipe.seed = seed;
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

class Faults : public ::testing::Test {
 protected:
  std::string root;
  void SetUp() override { root = make_scratch_dir(); }
  void TearDown() override { remove_tree(root); }
  std::string dir(const std::string& name) {
    std::string path = root + "/" + name;
    mkdir(path.c_str(), 0755);
    return path;
  }
};

void expect_no_temp(const std::string& dir) {
  EXPECT_EQ(temp_files_in(dir), std::vector<std::string>{}) << "in " << dir;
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
  EXPECT_EQ(fate_of(read_file(path), original, false), Fate::optimized) << path;
  EXPECT_LT(read_file(path).size(), original.size()) << path;
}

// ---- a full file system while writing --------------------------------------

struct FullDiskCase {
  const char* name;
  std::vector<std::string> options;
  const char* before_error;  // what stands between " [OK] " and "[Compress ERROR]"
};

class FullDisk : public Faults, public ::testing::WithParamInterface<FullDiskCase> {};

// The result of the first file cannot be written: " [Compress ERROR]", its
// temporary output gone, the original intact, and the next file is optimized.
// The disk is really full: a tmpfs with room for the input and two pages more.
// Where nothing can be mounted, a file-size limit with SIGXFSZ ignored does the
// same to the program's writes.
TEST_P(FullDisk, CompressErrorRemovesTheTempAndGoesOn) {
  const FullDiskCase& c = GetParam();
  const Bytes big = big_photo(), small = small_photo();
  const std::string roomy = dir("roomy");
  const std::string full = root + "/full";
  const size_t pages = (big.size() + 4095) / 4096 + 2;
  ScratchMount mounted(full, std::to_string(pages * 4096));
  Launch launch;
  if (!mounted.usable) {
    launch.file_size_limit = 16 * 1024;
    launch.ignore_sigxfsz = true;
  }
  write_file(full + "/a.jpg", big);
  write_file(roomy + "/b.jpg", small);
  launch.argv = {krimpel};
  launch.argv.insert(launch.argv.end(), c.options.begin(), c.options.end());
  launch.argv.push_back(full + "/a.jpg");
  launch.argv.push_back(roomy + "/b.jpg");
  ProcessResult r = run_launch(launch);

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("a.jpg 1024x768 24bit JFIF  [OK] " + std::string(c.before_error) +
                       "[Compress ERROR]\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(has_optimized_line(r.out, roomy + "/b.jpg 64x48 24bit JFIF  [OK] ")) << r.out;
  EXPECT_EQ(read_file(full + "/a.jpg"), big);
  expect_no_temp(full);
  expect_no_temp(roomy);
  const bool lossy = c.options[0].rfind("-m", 0) == 0;
  EXPECT_EQ(fate_of(read_file(roomy + "/b.jpg"), small, lossy), Fate::optimized);
  if (!mounted.usable) std::printf("no tmpfs here: the file-size limit stood in for a full disk\n");
}

// In the lossy cases the write fails while the decoded rows are still held.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullDisk,
    ::testing::Values(FullDiskCase{"lossless", {"-p"}, " "}, FullDiskCase{"lossy", {"-m85"}, " "},
                      FullDiskCase{"lossy_verbose",
                                   {"-m85", "-v"},
                                   " (Output file write error --- out of disk space?)  "},
                      FullDiskCase{"progressive", {"--progressive"}, " "},
                      FullDiskCase{"lossy_progressive_verbose",
                                   {"-m85", "--progressive", "-v"},
                                   " (Output file write error --- out of disk space?)  "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a destination that cannot be written ----------------------------------

// With -d pointing at a read-only directory, or an input in a read-only
// directory, the run ends through die; files already done stay done, and the
// rest are untouched.
TEST_F(Faults, UnwritableDestinationEndsTheRunWithNothingLost) {
  const Bytes first = small_photo(1), second = small_photo(2), third = small_photo(3);
  for (bool use_dest : {true, false}) {
    SCOPED_TRACE(use_dest ? "-d read-only" : "input in a read-only directory");
    const std::string work = dir(use_dest ? "work-d" : "work");
    const std::string locked = dir(use_dest ? "locked-d" : "locked");
    write_file(work + "/first.jpg", first);
    write_file((use_dest ? work : locked) + "/second.jpg", second);
    write_file(work + "/third.jpg", third);
    // The first file goes to a writable place, the second meets the read-only one.
    ProcessResult before = run_program({krimpel, work + "/first.jpg"});
    ASSERT_EQ(before.exit_status, 0);
    ReadOnlyBind read_only(locked);
    if (!read_only.usable) GTEST_SKIP() << "this machine does not allow a read-only bind mount";
    std::vector<std::string> argv = {krimpel};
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

// ---- the input changes between a lossy pass and its retry -------------------

struct RetryCase {
  const char* name;
  bool becomes_directory;    // else the input is simply gone
  const char* expected_out;  // part of standard output, "@" standing for the directory
  const char* expected_err;  // all of standard error, the same way
};

class ChangedBeforeRetry : public Faults, public ::testing::WithParamInterface<RetryCase> {};

// The retry finds the input gone, or a directory in its place: the file ends as a
// first pass would, the lossy pass's temporary output is gone, nothing is
// replaced, and the next file is processed from its first pass. The change is
// made at the very moment the retry opens the input.
TEST_P(ChangedBeforeRetry, FileEndsWithoutTrace) {
  const RetryCase& c = GetParam();
  const Bytes photo = retried_photo(), next = small_photo();
  const std::string in = dir("in"), aside_dir = dir("aside");
  const std::string input = in + "/a.jpg", aside = aside_dir + "/a.jpg";
  write_file(input, photo);
  write_file(in + "/b.jpg", next);
  Launch launch;
  launch.argv = {krimpel, "-v", "-m100", input, in + "/b.jpg"};
  SyscallHook hook;
  hook.call = Call::open;
  hook.path = input;
  hook.occurrence = 2;  // the first open is the lossy pass's, the second the retry's
  hook.action = [&] {
    // Moved, not deleted: the test keeps the user's file to compare it.
    ASSERT_EQ(rename(input.c_str(), aside.c_str()), 0);
    if (c.becomes_directory) {
      ASSERT_EQ(mkdir(input.c_str(), 0755), 0);
    }
  };
  bool fired = false;
  ProcessResult r = run_traced(launch, hook, &fired);
  ASSERT_TRUE(fired) << "the file was not retried:\n" << r.out;

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find(in_dir(c.expected_out, in)), std::string::npos) << r.out;
  EXPECT_EQ(r.err, in_dir(c.expected_err, in));
  EXPECT_TRUE(has_optimized_line(r.out, in + "/b.jpg 64x48 24bit JFIF  [OK] ")) << r.out;
  expect_no_temp(in);
  EXPECT_EQ(read_file(aside), photo);
  expect_optimized(in + "/b.jpg", next);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedBeforeRetry,
                         ::testing::Values(
                             // The line stays open and the next file's line continues it.
                             RetryCase{
                                 "input_vanishes", false, "[OK] (retry w/lossless) @/b.jpg 64x48 ",
                                 "Image quality limit set to: 100\nkrimpel: can't open @/a.jpg\n"},
                             RetryCase{"input_becomes_directory", true,
                                       "[OK] (retry w/lossless) directory: @/a.jpg  skipped\n",
                                       "Image quality limit set to: 100\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- an output that cannot be renamed --------------------------------------

// The target refuses the rename (immutable, which root respects too): the run ends
// through die, the temporary output is deleted and the original is intact.
TEST_F(Faults, ImmutableTargetEndsTheRunAndKeepsTheOriginal) {
  const Bytes photo = small_photo();
  const std::string in = dir("in");
  write_file(in + "/a.jpg", photo);
  bool immutable = false;
  try {
    immutable = run_program({"chattr", "+i", in + "/a.jpg"}).exit_status == 0;
  } catch (const std::exception&) {
    // no chattr on this machine
  }
  if (!immutable) GTEST_SKIP() << "no immutable attribute here (chattr or the file system)";
  ProcessResult r = run_program({krimpel, in + "/a.jpg"});
  run_program({"chattr", "-i", in + "/a.jpg"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err, "krimpel: cannot rename temp file.\n");
  EXPECT_EQ(read_file(in + "/a.jpg"), photo);
  EXPECT_EQ(list_dir(in), std::vector<std::string>{"a.jpg"});
}

// The file system turns read-only just before the rename: the rename fails and so
// does the deletion of the temporary output, which die reports; the original is
// intact and the temporary output is the only thing left behind.
TEST_F(Faults, ReadOnlyAtRenameKeepsTheOriginal) {
  const Bytes photo = small_photo();
  ScratchMount mounted(root + "/fs", "4m");
  if (!mounted.usable) GTEST_SKIP() << "this machine does not allow mounting a tmpfs";
  const std::string input = mounted.dir + "/a.jpg";
  write_file(input, photo);
  Launch launch;
  launch.argv = {krimpel, input};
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
  EXPECT_EQ(read_file(input), photo);
}

// ---- an output whose data may not have reached the disk -------------------

struct LostWriteCase {
  const char* name;
  Call call;  // the output's fsync or its close reports the error
  int error;
};

class LostWrite : public Faults, public ::testing::WithParamInterface<LostWriteCase> {};

// The disk reports an error for the finished output: it must not replace the
// original. " [Compress ERROR]", the temporary output deleted, the run goes on.
TEST_P(LostWrite, OutputReplacesNothing) {
  const LostWriteCase& c = GetParam();
  const Bytes photo = small_photo(), next = small_photo(2);
  const std::string in = dir("in");
  write_file(in + "/a.jpg", photo);
  write_file(in + "/b.jpg", next);
  Launch launch;
  launch.argv = {krimpel, in + "/a.jpg", in + "/b.jpg"};
  SyscallHook hook;
  hook.call = c.call;
  hook.path = in + "/krimpel-";  // the temporary output, whatever the process id
  hook.prefix = true;
  hook.fail_with = c.error;
  bool fired = false;
  ProcessResult r = run_traced(launch, hook, &fired);
  if (!fired) GTEST_SKIP() << "system call results cannot be replaced on this architecture";
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("a.jpg 64x48 24bit JFIF  [OK]  [Compress ERROR]\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(in + "/a.jpg"), photo);
  expect_optimized(in + "/b.jpg", next);
  expect_no_temp(in);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostWrite,
                         ::testing::Values(LostWriteCase{"fsync_eio", Call::fsync, EIO},
                                           LostWriteCase{"fsync_enospc", Call::fsync, ENOSPC},
                                           LostWriteCase{"close_eio", Call::close, EIO},
                                           LostWriteCase{"close_edquot", Call::close, EDQUOT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
