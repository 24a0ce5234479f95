// What -r and --dest may reach: a result lands only inside the destination (a link or file
// in place of one of its directories is that file's error, -o never writes behind a link);
// a directory swapped during the run is never entered; the directories made below the
// destination keep their source's permission bits and are made only for a result; walked
// links are passed over; nothing but a regular file is ever opened; a directory that cannot
// be written ends only its files, and a destination inside the tree is not walked.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

bool optimized_from(const Bytes& now, const Bytes& original) {
  return now.size() < original.size() && same_coefficients(now, original);
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// ---- a link or file in place of a destination directory ------------------------

struct InTheWayCase {
  const char* name;
  bool link;  // out/sub is a link to ../victim; else a regular file
  std::vector<std::string> options;
};
void PrintTo(const InTheWayCase& c, std::ostream* os) { *os << c.name; }
class InTheWay : public Krimpel, public ::testing::WithParamInterface<InTheWayCase> {};

// The result of src/sub/a.jpg would go to out/sub/a.jpg, where out/sub is not a
// directory of the destination: that file is left alone with its message, nothing is
// written behind the link (not even with -o, over a file that is there), and the rest of
// the tree is done.
TEST_P(InTheWay, NothingLandsOutsideTheDestination) {
  const InTheWayCase& c = GetParam();
  make_dir("src");
  make_dir("src/sub");
  make_dir("victim");
  make_dir("out");
  put("src/sub/a.jpg", photo(1));
  put("src/z.jpg", photo(2));
  put("victim/a.jpg", text_bytes("not even a photo\n"));
  if (c.link)
    ASSERT_EQ(symlink("../victim", at("out/sub").c_str()), 0);
  else
    put("out/sub", text_bytes("a file\n"));
  std::vector<std::string> args = {"-r", "--dest=out"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back("src");
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("krimpel: a link or file stands in place of a directory of the target of "
                       "src/sub/a.jpg, left alone\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(list_dir(at("victim")), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(read_file(at("victim/a.jpg")), text_bytes("not even a photo\n"));
  EXPECT_EQ(state_of(at("out/sub")).is_link, c.link);
  EXPECT_EQ(read_file(at("src/sub/a.jpg")), photo(1));
  EXPECT_TRUE(optimized_from(read_file(at("out/z.jpg")), photo(2)));
  expect_no_temp(at("out"));
  expect_no_temp(at("victim"));
}

INSTANTIATE_TEST_SUITE_P(Cases, InTheWay,
                         ::testing::Values(InTheWayCase{"link", true, {}},
                                           InTheWayCase{"link_overwrite", true, {"-o"}},
                                           InTheWayCase{"link_jobs", true, {"-j2", "-o"}},
                                           InTheWayCase{"file", false, {"-o"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// -o replaces a target that is a link: the link, never the file it names.
TEST_F(Krimpel, OverwriteReplacesTheLinkNotWhatItNames) {
  make_dir("out");
  put("a.jpg", photo(1));
  put("victim.jpg", photo(2));
  ASSERT_EQ(symlink("../victim.jpg", at("out/a.jpg").c_str()), 0);
  const ProcessResult r = run({"-o", "--dest=out", "a.jpg"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(state_of(at("out/a.jpg")).is_link);
  EXPECT_TRUE(optimized_from(read_file(at("out/a.jpg")), photo(1)));
  EXPECT_EQ(read_file(at("victim.jpg")), photo(2));
}

// ---- a directory swapped while the run goes on -----------------------------------

enum class Swap { link, directory };
struct SwapCase {
  const char* name;
  Swap swap;
  std::vector<std::string> options;
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }
class SwappedDirectory : public Krimpel, public ::testing::WithParamInterface<SwapCase> {};

// tree/sub is listed, then (while the program waits at the open of tree/a.jpg, the first
// file it opens) put aside and replaced by a link to, or by, a directory outside the tree
// that holds a photo of the same name: that photo is never read or replaced, the file of the
// swapped directory is its error, and the rest of the tree is done.
TEST_P(SwappedDirectory, IsNeverEntered) {
  const SwapCase& c = GetParam();
  for (const char* d : {"tree", "tree/sub", "outside", "outside/sub"}) make_dir(d);
  put("tree/a.jpg", photo(1));
  put("tree/sub/b.jpg", photo(2));
  put("tree/z.jpg", photo(3));
  put("outside/sub/b.jpg", photo(4));
  const FileState outside = state_of(at("outside/sub/b.jpg"));
  Launch l = launch({"-r"});
  l.argv.insert(l.argv.end(), c.options.begin(), c.options.end());
  l.argv.push_back("tree");
  SyscallHook hook;
  hook.call = Call::open;
  hook.path = real_path(at("tree")) + "/a.jpg";
  hook.action = [&] {
    ASSERT_EQ(rename(at("tree/sub").c_str(), at("aside").c_str()), 0);
    if (c.swap == Swap::link)
      ASSERT_EQ(symlink("../outside/sub", at("tree/sub").c_str()), 0);
    else
      ASSERT_EQ(rename(at("outside/sub").c_str(), at("tree/sub").c_str()), 0);
  };
  bool fired = false;
  const ProcessResult r = run_traced(l, hook, &fired);
  ASSERT_TRUE(fired) << r.out << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err,
            "krimpel: the directory of tree/sub/b.jpg is no longer the one listed, left "
            "alone\n");
  const std::string moved = c.swap == Swap::link ? "outside/sub/b.jpg" : "tree/sub/b.jpg";
  EXPECT_TRUE(unchanged(outside, state_of(at(moved))));
  EXPECT_EQ(read_file(at("aside/b.jpg")), photo(2));
  EXPECT_TRUE(optimized_from(read_file(at("tree/a.jpg")), photo(1)));
  EXPECT_TRUE(optimized_from(read_file(at("tree/z.jpg")), photo(3)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedDirectory,
                         ::testing::Values(SwapCase{"link", Swap::link, {}},
                                           SwapCase{"directory", Swap::directory, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tree 2,010 levels deep (its paths, the temporary one too, near 4096 bytes: made and removed
// through descriptors) is walked under a 1 MiB stack and a limit of 256 descriptors: the
// walk's directories live on the heap, and a deep chain holds only a few descriptors.
TEST_F(Krimpel, DeepTreeNeedsNeitherStackNorDescriptors) {
  const Bytes deep_photo = photo(1);
  int fd = open(make_dir("deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < 2010; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(fd = next, 0) << level;
  }
  const int file = openat(fd, "a.jpg", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, deep_photo.data(), deep_photo.size()),
            static_cast<ssize_t>(deep_photo.size()));
  close(file);
  put("deep/z.jpg", photo(2));
  Launch l = launch({"-r", "deep"});
  l.descriptor_limit = 256;
  l.prepare = [] {
    const rlimit stack{1 << 20, 1 << 20};
    if (setrlimit(RLIMIT_STACK, &stack) != 0) _exit(124);
  };
  const ProcessResult r = run_launch(l);
  struct stat st;
  const bool deep_optimized =
      fstatat(fd, "a.jpg", &st, 0) == 0 && st.st_size < static_cast<off_t>(deep_photo.size());
  close(fd);
  ASSERT_EQ(run_program({"rm", "-rf", "deep/d"}, dir_).exit_status, 0);
  if (r.exit_status == 124) GTEST_SKIP() << "the stack limit cannot be set here";
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(deep_optimized) << r.out;
  EXPECT_TRUE(optimized_from(read_file(at("deep/z.jpg")), photo(2)));
}

// ---- the directories made below the destination ------------------------------------

struct ModeCase {
  const char* name;
  mode_t umask;
  std::vector<std::string> options;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
class MadeDirectories : public Krimpel, public ::testing::WithParamInterface<ModeCase> {};

// As cp -r makes them: the source directory's permission bits less the umask; a directory
// there already keeps its own; a directory whose files were all skipped (or not photos) is
// not made at all.
TEST_P(MadeDirectories, KeepTheSourceModeLessTheUmask) {
  const ModeCase& c = GetParam();
  for (const char* d : {"src", "src/private", "src/private/inner", "src/public", "src/kept",
                        "src/skipped", "src/text", "out", "out/kept"})
    make_dir(d);
  ASSERT_EQ(chmod(at("src/private").c_str(), 0700), 0);
  ASSERT_EQ(chmod(at("src/private/inner").c_str(), 0750), 0);
  ASSERT_EQ(chmod(at("src/public").c_str(), 0775), 0);
  ASSERT_EQ(chmod(at("out/kept").c_str(), 0777), 0);
  put("src/private/inner/a.jpg", photo(1));
  put("src/public/b.jpg", photo(2));
  put("src/kept/c.jpg", photo(3));
  put("src/skipped/d.jpg", optimized_photo(4));  // never smaller: skipped
  put("src/text/notes.txt", text_bytes("no photo\n"));
  Launch l = launch({"-r", "--dest=out"});
  l.argv.insert(l.argv.end(), c.options.begin(), c.options.end());
  l.argv.push_back("src");
  const mode_t mask = c.umask;
  l.prepare = [mask] { umask(mask); };
  const ProcessResult r = run_launch(l);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(mode_of(at("out/private")), 0700 & ~mask);
  EXPECT_EQ(mode_of(at("out/private/inner")), 0750 & ~mask);
  EXPECT_EQ(mode_of(at("out/public")), 0775 & ~mask);
  EXPECT_EQ(mode_of(at("out/kept")), 0777u);
  EXPECT_EQ(list_dir(at("out")), (std::vector<std::string>{"kept", "private", "public"}));
  EXPECT_TRUE(optimized_from(read_file(at("out/private/inner/a.jpg")), photo(1)));
  EXPECT_TRUE(optimized_from(read_file(at("out/public/b.jpg")), photo(2)));
  EXPECT_TRUE(optimized_from(read_file(at("out/kept/c.jpg")), photo(3)));
}

INSTANTIATE_TEST_SUITE_P(Umasks, MadeDirectories,
                         ::testing::Values(ModeCase{"umask_022", 022, {}},
                                           ModeCase{"umask_077", 077, {}},
                                           ModeCase{"umask_002_jobs", 002, {"-j3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- walked links ------------------------------------------------------------------

// A link planted in a walked folder, to a private photo or to a directory outside, is never
// followed: the photo is neither read nor copied (in place or into the destination), the
// link stays a link, and -v names both.
TEST_F(Krimpel, WalkedLinksArePassedOver) {
  make_dir("private");
  make_dir("elsewhere");
  make_dir("tree");
  make_dir("out");
  ASSERT_EQ(chmod(at("private").c_str(), 0700), 0);
  put("private/secret.jpg", photo(1), 0600);
  put("elsewhere/e.jpg", photo(2));
  put("tree/own.jpg", photo(3));
  ASSERT_EQ(symlink("../private/secret.jpg", at("tree/x.jpg").c_str()), 0);
  ASSERT_EQ(symlink("../elsewhere", at("tree/y").c_str()), 0);
  const FileState secret = state_of(at("private/secret.jpg"));
  const FileState other = state_of(at("elsewhere/e.jpg"));
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--dest=out"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = {"-r", "-v"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("tree");
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("symbolic link: tree/x.jpg  skipped\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("link to directory: tree/y  skipped\n"), std::string::npos) << r.out;
    EXPECT_TRUE(state_of(at("tree/x.jpg")).is_link);
    EXPECT_TRUE(unchanged(secret, state_of(at("private/secret.jpg"))));
    EXPECT_TRUE(unchanged(other, state_of(at("elsewhere/e.jpg"))));
  }
  EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"own.jpg"});
}

// ---- only regular files are opened ----------------------------------------------------

// A FIFO (with a writer that would be let through by any open) and a link to a device,
// named or walked, are never opened: their kind comes from their status. strace writes a
// log per process, so no call is cut in two.
TEST_F(Krimpel, OnlyRegularFilesAreOpened) {
  const std::string strace = find_program("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  make_dir("tree");
  ASSERT_EQ(mkfifo(at("pipe.jpg").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(at("tree/fifo.jpg").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", at("device.jpg").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", at("tree/device.jpg").c_str()), 0);
  put("tree/a.jpg", photo(1));
  const std::string logs = make_dir("logs") + "/open";
  const ProcessResult r = run_program(
      {strace, "-ff", "-qq", "-o", logs, "-e", "trace=openat", "-E", no_leak_check_under_tracer(),
       krimpel_path, "-r", "pipe.jpg", "device.jpg", "tree"},
      dir_);
  if (r.exit_status != 0 && list_dir(at("logs")).empty())
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err,
            "krimpel: pipe.jpg is not a regular file, left alone\n"
            "krimpel: device.jpg is not a regular file, left alone\n"
            "krimpel: tree/fifo.jpg is not a regular file, left alone\n");
  EXPECT_TRUE(optimized_from(read_file(at("tree/a.jpg")), photo(1)));
  static const std::regex opened(R"re(openat\([^,]*, "[^"]*(pipe|fifo|device)\.jpg")re");
  for (const std::string& log : list_dir(at("logs"))) {
    const std::string text = text_of(read_file(at("logs/" + log)));
    EXPECT_FALSE(std::regex_search(text, opened)) << text;
  }
}

// ---- unwritable directories and a destination inside the tree ------------------------

// Under -r a folder that cannot be written (read-only, which root respects too) is the error
// of each of its files, named; the walk goes on with the rest, in place, with -j and with
// --json.
TEST_F(Krimpel, UnwritableFolderEndsOnlyItsFiles) {
  make_dir("tree");
  make_dir("tree/ro");
  put("tree/a.jpg", photo(1));
  put("tree/ro/b.jpg", photo(2));
  put("tree/z.jpg", photo(3));
  ReadOnlyBind read_only(at("tree/ro"));
  if (!read_only.usable) GTEST_SKIP() << "this machine does not allow a read-only bind mount";
  for (const char* jobs : {"-j1", "-j3"}) {
    SCOPED_TRACE(jobs);
    put("tree/a.jpg", photo(1));
    put("tree/z.jpg", photo(3));
    const ProcessResult r = run({jobs, "-r", "tree"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err,
              "krimpel: cannot write a temporary file beside tree/ro/b.jpg: Read-only file system,"
              " left alone\n");
    EXPECT_EQ(read_file(at("tree/ro/b.jpg")), photo(2));
    EXPECT_TRUE(optimized_from(read_file(at("tree/a.jpg")), photo(1)));
    EXPECT_TRUE(optimized_from(read_file(at("tree/z.jpg")), photo(3)));
  }
  const ProcessResult json = run({"--json", "-r", "tree"});
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_TRUE(json_valid(json.out, dir_, {"tree/a.jpg", "tree/ro/b.jpg", "tree/z.jpg"}));
  EXPECT_NE(json.out.find(R"("error":"cannot write directory")"), std::string::npos) << json.out;
}

// A destination inside the walked tree is passed over (named with -v): a second run neither
// walks its earlier results nor nests them a level deeper.
TEST_F(Krimpel, DestinationInsideTheTreeIsNotWalked) {
  make_dir("tree");
  make_dir("tree/out");
  put("tree/a.jpg", photo(1));
  for (int pass = 0; pass < 2; ++pass) {
    const ProcessResult r = run({"-r", "-v", "--dest=tree/out", "tree"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("destination directory: tree/out  skipped\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("tree/out/a.jpg"), std::string::npos) << r.out;
  }
  EXPECT_EQ(list_dir(at("tree/out")), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(read_file(at("tree/a.jpg")), photo(1));
}

}  // namespace
