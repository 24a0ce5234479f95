// Unit tests of where krimpel puts a file's result: splitdir and prepare_output_paths
// against the table of directory, target and temporary paths, the fatal ends for
// paths that do not fit their buffers, and the two ends set_file_ends makes of the
// options and the argument. And how the walk types an entry, also where the file
// system gives no type (DT_UNKNOWN).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krimpel.h"
#include "support.h"

namespace {

// The run whose settings the paths are computed with. Every parse happens in a
// child of its own, with getopt's state re-initialised.
Run run;

// Fills the shared run.settings, so callers run it in a forked child and the parent's settings
// stay as they were. The words and their pointer array are static because the parsed settings may
// go on pointing into them after the return.
void parse(std::vector<std::string> options) {
  options.insert(options.begin(), "krimpel");
  static std::vector<std::string> storage;
  storage = options;
  static std::vector<char*> argv;
  // The array is rebuilt only after storage has its new words, since the assignment can move or
  // replace the characters that older pointers referred to.
  argv.clear();
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Zero rather than one makes glibc's getopt drop all its internal state, including a position
  // inside a group of short options left by an earlier parse.
  optind = 0;
  // The count comes from storage, not argv, so the closing null pointer is not counted as an
  // argument.
  parse_command_line(static_cast<int>(storage.size()), argv.data(), run.settings);
}

// The work directory keeps its trailing slash and is empty for a bare name, so a file name can be
// appended to it directly. The pid is the child's, which the expected temporary name is built
// from.
struct Paths {
  std::string work, target, temp;
  long pid = 0;
};

// Parses the options and computes the paths of one argument in a child process,
// which reports the three buffers and its process id back through a pipe.
Paths paths_after(const std::vector<std::string>& options, const std::string& argument) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    parse(options);
    FileWork work(argument.c_str());
    set_file_ends(run.settings, work);
    prepare_output_paths(run.settings, work.file_arg, work.output);
    std::string report = std::string(work.output.work_dir) + '\n' + work.output.target_path + '\n' +
                         work.output.temp_path + '\n' + std::to_string(getpid()) + '\n';
    const char* p = report.data();
    size_t left = report.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(2);
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) report.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("path computation ended with status " + std::to_string(status));
  Paths paths;
  size_t a = report.find('\n'), b = report.find('\n', a + 1), c = report.find('\n', b + 1);
  paths.work = report.substr(0, a);
  paths.target = report.substr(a + 1, b - a - 1);
  paths.temp = report.substr(b + 1, c - b - 1);
  paths.pid = std::stol(report.substr(c + 1));
  return paths;
}

// ---- splitdir ---------------------------------------------------------------

struct SplitCase {
  const char* name;
  const char* path;
  // The size splitdir is told, which may be smaller than the 64 bytes the test really provides.
  int size;
  const char* dir;  // null: splitdir fails
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitdirTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitdirTable, DirectoryPart) {
  const SplitCase& c = GetParam();
  char buffer[64];
  // With a buffer of x's, a missing terminator shows up as a mismatch; in a zeroed one the empty
  // results would match even if nothing had been written.
  std::memset(buffer, 'x', sizeof buffer);
  char* result = splitdir(c.path, buffer, c.size);
  if (c.dir == nullptr) {
    EXPECT_EQ(result, nullptr);
  } else {
    // Compares pointers: success is reported by returning the caller's own buffer. The assertion
    // stops here on a null result, before the text is compared.
    ASSERT_EQ(result, buffer);
    EXPECT_STREQ(buffer, c.dir);
  }
}

// The size counts the terminator: "a/" needs 3 bytes, so size 2 fails and 3 succeeds. Size 1 is
// refused even for an empty part, which would fit in it, while size 2 accepts one.
INSTANTIATE_TEST_SUITE_P(
    Paths, SplitdirTable,
    ::testing::Values(SplitCase{"bare_name", "photo.jpg", 64, ""},
                      SplitCase{"root_file", "/photo.jpg", 64, "/"},
                      SplitCase{"nested", "a/b/photo.jpg", 64, "a/b/"},
                      SplitCase{"trailing_slash_is_own_dir", "a/b/", 64, "a/b/"},
                      SplitCase{"doubled_slash_kept", "a//photo.jpg", 64, "a//"},
                      SplitCase{"root_alone", "/", 64, "/"}, SplitCase{"empty_path", "", 64, ""},
                      SplitCase{"dot_dir", "./photo.jpg", 64, "./"},
                      SplitCase{"size_below_two", "photo.jpg", 1, nullptr},
                      SplitCase{"size_two_empty_part", "photo.jpg", 2, ""},
                      SplitCase{"part_as_long_as_size", "a/photo.jpg", 2, nullptr},
                      SplitCase{"part_one_below_size", "a/photo.jpg", 3, "a/"}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(Splitdir, NullArgumentsFail) {
  char buffer[16];
  EXPECT_EQ(splitdir(nullptr, buffer, sizeof buffer), nullptr);
  EXPECT_EQ(splitdir("a/b", nullptr, 16), nullptr);
}

// The same limit at full size: 4094 letters and a slash make 4095 bytes, and the terminator takes
// the last of 4096. One letter more leaves it no room.
TEST(Splitdir, DirectoryPartMustLeaveRoomForItsTerminator) {
  std::vector<char> buffer(path_buffer_size);
  const std::string fits = std::string(path_buffer_size - 2, 'd') + "/x.jpg";  // part: 4095 bytes
  ASSERT_EQ(splitdir(fits.c_str(), buffer.data(), path_buffer_size), buffer.data());
  EXPECT_EQ(std::strlen(buffer.data()), static_cast<size_t>(path_buffer_size - 1));
  const std::string too_long = std::string(path_buffer_size - 1, 'd') + "/x.jpg";  // 4096 bytes
  EXPECT_EQ(splitdir(too_long.c_str(), buffer.data(), path_buffer_size), nullptr);
}

// ---- prepare_output_paths ---------------------------------------------------

struct PathCase {
  const char* name;
  std::vector<std::string> options;  // "{dest}" stands for a scratch directory
  const char* argument;
  const char* work;  // "{dest}" stands for its canonical path
  const char* target;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PreparePathsTable : public ::testing::TestWithParam<PathCase> {
 protected:
  const ScratchDir scratch_dir_{};
  const std::string scratch_ = scratch_dir_.path;
  // Replaces every placeholder, 6 being the length of "{dest}". The replacement must not contain
  // the placeholder itself, or the loop would not end.
  std::string fill(const std::string& text, const std::string& with) const {
    std::string out = text;
    for (size_t at; (at = out.find("{dest}")) != std::string::npos;) out.replace(at, 6, with);
    return out;
  }
};

TEST_P(PreparePathsTable, WorkTargetAndTemporary) {
  const PathCase& c = GetParam();
  // The options receive the scratch path as it is and the expectations its canonical form, so the
  // cases also hold where the scratch directory is reached through a symbolic link.
  const std::string dest = real_path(scratch_);
  std::vector<std::string> options;
  for (const std::string& o : c.options) options.push_back(fill(o, scratch_));
  const Paths paths = paths_after(options, c.argument);
  const std::string work = fill(c.work, dest);
  EXPECT_EQ(paths.work, work);
  EXPECT_EQ(paths.target, fill(c.target, dest));
  // The temporary output always lies beside the target.
  EXPECT_EQ(paths.temp, work + temp_name_for(static_cast<pid_t>(paths.pid)));
}

// With a destination only the argument's last component survives: "a/b/" becomes "{dest}/b",
// although splitdir alone takes all of "a/b/" as the directory. A destination of "/" must not gain
// a second slash.
INSTANTIATE_TEST_SUITE_P(
    Paths, PreparePathsTable,
    ::testing::Values(
        PathCase{"bare_name", {}, "photo.jpg", "", "photo.jpg"},
        PathCase{"root_file", {}, "/photo.jpg", "/", "/photo.jpg"},
        PathCase{"nested", {}, "a/b/photo.jpg", "a/b/", "a/b/photo.jpg"},
        PathCase{"doubled_slash", {}, "a//photo.jpg", "a//", "a//photo.jpg"},
        PathCase{"dry_run_flag_alone_changes_nothing", {"-n"}, "a/photo.jpg", "a/", "a/photo.jpg"},
        PathCase{"dest_nested_argument",
                 {"-d", "{dest}"},
                 "a/b/photo.jpg",
                 "{dest}/",
                 "{dest}/photo.jpg"},
        PathCase{
            "dest_bare_argument", {"-d", "{dest}"}, "photo.jpg", "{dest}/", "{dest}/photo.jpg"},
        PathCase{"dest_root_one_slash", {"-d", "/"}, "a/b/photo.jpg", "/", "/photo.jpg"},
        PathCase{
            "dest_canonicalised", {"--dest={dest}/./"}, "photo.jpg", "{dest}/", "{dest}/photo.jpg"},
        PathCase{
            "dest_argument_with_trailing_slash", {"-d", "{dest}"}, "a/b/", "{dest}/", "{dest}/b"},
        PathCase{"later_dest_replaces_earlier",
                 {"-d", "/", "-d", "{dest}"},
                 "a/photo.jpg",
                 "{dest}/",
                 "{dest}/photo.jpg"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The temporary path depends on the directory and the process, not on the file's name. The child's
// exit status carries the verdict, and a child ended by a signal fails the WIFEXITED check.
TEST(PreparePaths, SameTemporaryForEveryFileOfOneDirectory) {
  // Two arguments in one process: the second overwrites the buffers of the first.
  pid_t pid = fork();
  if (pid == 0) {
    parse({});
    TempOutput one, two;
    prepare_output_paths(run.settings, "a/one.jpg", one);
    prepare_output_paths(run.settings, "a/two.jpg", two);
    _exit(std::string(one.temp_path) == two.temp_path && std::string(two.target_path) == "a/two.jpg"
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- paths that do not fit ----------------------------------------------------

using PathsDeathTest = ::testing::Test;

TEST(PathsDeathTest, DirectoryPartOf4096BytesEndsTheRun) {
  const std::string argument = std::string(path_buffer_size - 1, 'd') + "/x.jpg";
  EXPECT_EXIT(
      {
        parse({});
        FileWork work(argument.c_str());
        set_file_ends(run.settings, work);
        prepare_output_paths(run.settings, work.file_arg, work.output);
      },
      ::testing::ExitedWithCode(3), "^krimpel: splitdir\\(\\) failed!\\.\n$");
}

TEST(PathsDeathTest, TemporaryPathThatDoesNotFitIsNeverUsed) {
  // The argument fits, and so does its directory part; the temporary name after it does not.
  const std::string argument = std::string(4079, 'd') + "/x.jpg";
  EXPECT_EXIT(
      {
        parse({});
        FileWork work(argument.c_str());
        set_file_ends(run.settings, work);
        prepare_output_paths(run.settings, work.file_arg, work.output);
        if (std::strlen(work.output.temp_path) >= static_cast<size_t>(path_buffer_size))
          std::abort();
        open_output(run.settings, work.input, work.output);
      },
      ::testing::ExitedWithCode(3), "^krimpel: temporary file path too long\\.\n$");
}

TEST(PathsDeathTest, TargetPathThatDoesNotFitIsNeverUsed) {
  const std::string argument = "a/" + std::string(path_buffer_size, 'n') + ".jpg";
  EXPECT_EXIT(
      {
        parse({"-d", "/"});
        FileWork work(argument.c_str());
        set_file_ends(run.settings, work);
        prepare_output_paths(run.settings, work.file_arg, work.output);
        // Cut short and terminated, never overrun.
        if (std::strlen(work.output.target_path) != static_cast<size_t>(path_buffer_size - 1))
          std::abort();
        open_output(run.settings, work.input, work.output);
      },
      ::testing::ExitedWithCode(3), "^krimpel: target file path too long\\.\n$");
}

TEST(PathsDeathTest, ArgumentTooLongForTheTargetButWithAShortDirectoryPart) {
  // Without a destination the argument is the target: its directory part fits, the
  // whole does not, and only opening the output gives up on it.
  const std::string argument = "a/" + std::string(path_buffer_size, 'n');
  EXPECT_EXIT(
      {
        parse({});
        FileWork work(argument.c_str());
        set_file_ends(run.settings, work);
        prepare_output_paths(run.settings, work.file_arg, work.output);
        if (std::string(work.output.work_dir) != "a/") std::abort();
        open_output(run.settings, work.input, work.output);
      },
      ::testing::ExitedWithCode(3), "^krimpel: target file path too long\\.\n$");
}

// ---- a file's two ends -----------------------------------------------------------

// What set_file_ends made of the options and the argument: where the bytes come
// from, where the result goes, whether the input is held in memory and an existing
// target kept, and the target's path (empty for a result that goes to no file of
// its own).
std::string ends_of(const FileWork& work) {
  static const char* const sources[] = {"named", "walked", "standard_input"};
  static const char* const destinations[] = {"in_place", "into_directory", "none",
                                             "standard_output"};
  const FileInput& input = work.input;
  const TempOutput& output = work.output;
  return std::string(sources[static_cast<int>(input.kind)]) + " " +
         destinations[static_cast<int>(output.kind)] + " held=" + (input.holds_bytes ? "1" : "0") +
         " kept=" + (output.keeps_existing_target ? "1" : "0") + " target=" + output.target_path;
}

// In a child, which parses: exits 0 when the ends are the expected ones (and
// `rest_right`), else says what they are and exits 1.
[[noreturn]] void exit_with_ends(const FileWork& work, const char* expected, bool rest_right) {
  const std::string ends = ends_of(work);
  if (ends == expected && rest_right) _exit(0);
  std::fprintf(stderr, "ends: %s\n", ends.c_str());
  _exit(1);
}

struct EndsCase {
  const char* name;
  std::vector<std::string> options;
  const char* argument;
  const char* ends;
};

void PrintTo(const EndsCase& c, std::ostream* os) { *os << c.name; }

[[noreturn]] void make_named_ends(const EndsCase& c) {
  parse(c.options);
  FileWork work(c.argument);
  set_file_ends(run.settings, work);
  exit_with_ends(work, c.ends, std::string(work.input.name) == c.argument);
}

class FileEndsTable : public ::testing::TestWithParam<EndsCase> {};

TEST_P(FileEndsTable, MadeOnceFromTheOptionsAndTheArgument) {
  EXPECT_EXIT(make_named_ends(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FileEndsTable,
    ::testing::Values(
        EndsCase{"in_place", {}, "a/photo.jpg", "named in_place held=0 kept=0 target=a/photo.jpg"},
        // A dry run names no target, also with a destination: nothing is entered or made.
        EndsCase{"dry_run", {"-n"}, "a/photo.jpg", "named none held=0 kept=0 target="},
        EndsCase{"dry_run_into_a_destination",
                 {"-n", "-d", "/"},
                 "a/photo.jpg",
                 "named none held=0 kept=0 target="},
        EndsCase{"into_a_destination",
                 {"-d", "/"},
                 "a/photo.jpg",
                 "named into_directory held=0 kept=1 target=/photo.jpg"},
        EndsCase{"overwriting_in_a_destination",
                 {"-d", "/", "-o"},
                 "a/photo.jpg",
                 "named into_directory held=0 kept=0 target=/photo.jpg"},
        EndsCase{"updating_a_destination",
                 {"-d", "/", "-u"},
                 "a/photo.jpg",
                 "named into_directory held=0 kept=0 target=/photo.jpg"},
        // Bytes that may go out unchanged are held, and are the ones decoded.
        EndsCase{"to_standard_output",
                 {"-c"},
                 "a/photo.jpg",
                 "named standard_output held=1 kept=0 target="},
        EndsCase{"standard_input_to_standard_output",
                 {"-c"},
                 "-",
                 "standard_input standard_output held=1 kept=0 target="},
        EndsCase{"standard_input_in_a_dry_run",
                 {"-c", "-n"},
                 "-",
                 "standard_input none held=1 kept=0 target="}),
    [](const ::testing::TestParamInfo<EndsCase>& info) { return std::string(info.param.name); });

[[noreturn]] void make_walked_ends() {
  parse({"-r", "-d", "/"});
  const WalkedDir top{nullptr, "top", 0, 0, 0750, 0};
  const WalkedDir sub{&top, "sub", 0, 0, 0700, 1};
  const FileArgument walked{"top/sub/photo.jpg", "sub/photo.jpg", FileOrigin::walked, &sub,
                            "photo.jpg"};
  FileWork work(walked.path);
  set_file_ends(run.settings, work, &walked, 7);
  const FileInput& input = work.input;
  exit_with_ends(work, "walked into_directory held=0 kept=1 target=/sub/photo.jpg",
                 input.dir_fd == 7 && std::string(input.name) == "photo.jpg" &&
                     !input.follow_links && work.walked && work.output.source_dir == &sub);
}

TEST(FileEnds, WalkedFileIsReadInItsDirectoryAndKeepsItsPathBelowTheDestination) {
  EXPECT_EXIT(make_walked_ends(), ::testing::ExitedWithCode(0), "");
}

// ---- the walk's entry types ------------------------------------------------------

// Each kind of entry as the directory types it and as DT_UNKNOWN leaves it to fstatat,
// which never follows a link: a link to a directory or a file is a link either way.
TEST(WalkedEntryKind, KnownAndUnknownTypesAgree) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path;
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  write_file(dir + "/file.jpg", text_bytes("x"));
  ASSERT_EQ(mkfifo((dir + "/fifo.jpg").c_str(), 0644), 0);
  ASSERT_EQ(symlink("sub", (dir + "/to_dir").c_str()), 0);
  ASSERT_EQ(symlink("file.jpg", (dir + "/to_file.jpg").c_str()), 0);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  struct Row {
    const char* name;
    unsigned char type;
    EntryKind kind;
  };
  for (const Row& row :
       {Row{"sub", DT_DIR, EntryKind::directory}, Row{"file.jpg", DT_REG, EntryKind::regular},
        Row{"fifo.jpg", DT_FIFO, EntryKind::other}, Row{"to_dir", DT_LNK, EntryKind::link},
        Row{"to_file.jpg", DT_LNK, EntryKind::link}}) {
    for (unsigned char type : {row.type, static_cast<unsigned char>(DT_UNKNOWN)}) {
      struct stat st {};
      EXPECT_EQ(walked_entry_kind(fd, row.name, type, &st), row.kind)
          << row.name << " typed " << static_cast<int>(type);
      if (row.kind == EntryKind::directory) {
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << row.name;
      }
    }
  }
  struct stat st {};
  EXPECT_EQ(walked_entry_kind(fd, "gone.jpg", DT_UNKNOWN, &st), EntryKind::unknown);
  close(fd);
}

}  // namespace
