// Where krimpel's outputs land and how they replace their targets: destinations, existing
// and odd targets, dry runs, times, modes and owners, planted temporaries, long paths.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// ---- output placement --------------------------------------------------------------

TEST_F(Krimpel, DestinationTargetExistsLeavesTheLineOpen) {
  put("a.jpg", photo(1));
  put("b.jpg", photo(2));
  make_dir("out");
  put("out/a.jpg", text_bytes("old"));
  const FileState old = state_of(at("out/a.jpg"));
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-d", "out"}, {"-q", "-d", "out"}, {"-m", "90", "-d", "out"}}) {
    remove((at("out/b.jpg")).c_str());
    std::vector<std::string> args = options;
    args.insert(args.end(), {"a.jpg", "b.jpg"});
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    const std::string extra = options[0] == "-m" ? quote_regex("krimpel: can't open 90\n") : "";
    EXPECT_TRUE(full_match(r.out, quote_regex(head("a.jpg")) + line_re("b.jpg")));
    EXPECT_TRUE(full_match(r.err, extra + quote_regex(target_exists)));
    EXPECT_TRUE(unchanged(old, state_of(at("out/a.jpg"))));
    EXPECT_GT(decode_pixels(read_file(at("out/b.jpg"))).components, 0);
  }
  EXPECT_EQ(read_file(at("a.jpg")), photo(1));
  EXPECT_EQ(read_file(at("b.jpg")), photo(2));
}

TEST_F(Krimpel, DestinationSameNameTwice) {
  make_dir("x");
  make_dir("y");
  make_dir("out");
  put("x/a.jpg", photo(1));
  put("y/a.jpg", photo(2));
  const ProcessResult refused = run({"-d", "out", "x/a.jpg", "y/a.jpg"});
  EXPECT_EQ(refused.out, head("x/a.jpg") +
                             sizes(photo(1).size(), read_file(at("out/a.jpg")).size()) +
                             "optimized.\n" + head("y/a.jpg"));
  EXPECT_EQ(refused.err, target_exists);
  EXPECT_TRUE(same_coefficients(read_file(at("out/a.jpg")), photo(1)));

  const ProcessResult overwritten = run({"-o", "-d", "out", "x/a.jpg", "y/a.jpg"});
  EXPECT_TRUE(full_match(overwritten.out, line_re("x/a.jpg") + line_re("y/a.jpg")));
  EXPECT_TRUE(same_coefficients(read_file(at("out/a.jpg")), photo(2)));
  EXPECT_EQ(read_file(at("x/a.jpg")), photo(1));
  EXPECT_EQ(read_file(at("y/a.jpg")), photo(2));
}

TEST_F(Krimpel, DestinationIsTheInputsOwnDirectory) {
  put("a.jpg", photo(1));
  put("b.jpg", photo(2));
  const FileState a = state_of(at("a.jpg")), b = state_of(at("b.jpg"));
  const ProcessResult r = run({"-d", ".", "a.jpg", "b.jpg"});
  EXPECT_EQ(r.exit_status, 0);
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
  const uid_t user = 54321, other = 54322;
  put("a.jpg", photo(), 0644);
  put("b.jpg", photo(2), 0644);
  make_dir("out");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(at("out").c_str(), 01777), 0);  // like /tmp: everyone writes, nobody deletes
  put("out/a.jpg", text_bytes("old"), 0600);
  if (root) {
    ASSERT_EQ(chown(at("out/a.jpg").c_str(), other, other), 0);
  }
  const FileState old = state_of(at("out/a.jpg"));
  // Not root: the test's own file, made unreadable for the run only.
  if (!root) {
    ASSERT_EQ(chmod(at("out/a.jpg").c_str(), 0000), 0);
  }
  // Very verbose: a target found only by the rename would show its renaming and
  // deleting notices; one found before the encode creates no temporary file at all.
  Launch l = launch({"--dest=out", "-v", "-v", "a.jpg", "b.jpg"});
  if (root) l.prepare = as_user(user);
  const ProcessResult r = run_launch(l);
  if (!root) {
    ASSERT_EQ(chmod(at("out/a.jpg").c_str(), 0600), 0);
  }
  if (r.exit_status == 124) GTEST_SKIP() << "the program cannot run as an unprivileged user here";
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, quote_regex(head("a.jpg")) + line_re("b.jpg")));
  EXPECT_TRUE(full_match(
      r.err, quote_regex(target_exists) +
                 R"(renaming: [^\n]*krimpel-\d+-\d+-[A-Za-z0-9]{6}\.tmp to [^\n]*b\.jpg\n)"));
  EXPECT_TRUE(unchanged(old, state_of(at("out/a.jpg"))));
  EXPECT_TRUE(same_coefficients(read_file(at("out/b.jpg")), photo(2)));
  EXPECT_EQ(read_file(at("a.jpg")), photo());
}

// A dangling link in the destination is an existing entry: neither replaced nor
// followed to create the file it names.
TEST_F(Krimpel, DanglingSymlinkTargetCountsAsExisting) {
  put("a.jpg", photo());
  make_dir("out");
  ASSERT_EQ(symlink("nowhere.jpg", at("out/a.jpg").c_str()), 0);
  const ProcessResult r = run({"--dest=out", "-v", "-v", "a.jpg"});  // no temporary output made
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, head("a.jpg"));
  EXPECT_EQ(r.err, target_exists);
  EXPECT_TRUE(state_of(at("out/a.jpg")).is_link);
  EXPECT_FALSE(state_of(at("out/nowhere.jpg")).exists);
  EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(read_file(at("a.jpg")), photo());
  // With -o the link itself is replaced, and still nothing is created through it.
  const ProcessResult overwritten = run({"-o", "-d", "out", "a.jpg"});
  EXPECT_TRUE(full_match(overwritten.out, a_line));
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
  ASSERT_EQ(mkfifo(at("out/a.jpg").c_str(), 0644), 0);
  const ProcessResult r = run({"-d", "out", "a.jpg", "b.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, quote_regex(head("a.jpg")) + line_re("b.jpg")));
  EXPECT_EQ(r.err, target_exists);
}

TEST_F(Krimpel, SymlinkTargetIsReplacedOnlyWithOverwrite) {
  put("a.jpg", photo());
  put("other.jpg", text_bytes("other"));
  make_dir("out");
  ASSERT_EQ(symlink("../other.jpg", at("out/a.jpg").c_str()), 0);
  const FileState other = state_of(at("other.jpg"));
  ProcessResult r = run({"-d", "out", "a.jpg"});
  EXPECT_EQ(r.out, head("a.jpg"));
  EXPECT_EQ(r.err, target_exists);
  EXPECT_TRUE(state_of(at("out/a.jpg")).is_link);
  r = run({"-o", "-d", "out", "a.jpg"});
  EXPECT_TRUE(full_match(r.out, a_line));
  EXPECT_FALSE(state_of(at("out/a.jpg")).is_link);  // the link itself is replaced
  EXPECT_TRUE(unchanged(other, state_of(at("other.jpg"))));
}

TEST_F(Krimpel, TargetThatIsADirectoryCannotBeReplaced) {
  put("a.jpg", photo());
  put("b.jpg", photo(2));
  make_dir("out");
  make_dir("out/a.jpg");
  const FileState a = state_of(at("a.jpg"));
  const ProcessResult r = run({"-v", "-v", "-d", "out", "-o", "a.jpg", "b.jpg"});
  EXPECT_EQ(r.exit_status, 3);
  // b.jpg never reached; a result that did not land is not called "optimized.".
  EXPECT_EQ(r.out, "directory: out  skipped\n" + head("a.jpg"));
  EXPECT_TRUE(
      full_match(r.err,
                 "Destination directory: [^\n]*\n"
                 "renaming: [^\n]*/krimpel-\\d+-\\d+-[A-Za-z0-9]{6}\\.tmp to [^\n]*/out/a\\.jpg\n" +
                     quote_regex("krimpel: cannot rename temp file.\n") +
                     "deleting: [^\n]*/out/krimpel-\\d+-\\d+-[A-Za-z0-9]{6}\\.tmp\n"));
  EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"a.jpg"});
  EXPECT_TRUE(list_dir(at("out/a.jpg")).empty());
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
}

TEST_F(Krimpel, DryRunTouchesNothing) {
  put("a.jpg", photo(1));
  put("same.jpg", optimized_photo());
  make_dir("out");
  put("out/a.jpg", text_bytes("old"));
  set_times(at("a.jpg"), 1000000000, 1000000100);
  const FileState a = state_of(at("a.jpg")), same = state_of(at("same.jpg")),
                  old = state_of(at("out/a.jpg"));
  const ProcessResult dry = run({"-n", "-p", "-f", "a.jpg", "same.jpg"});
  const ProcessResult dry_dest = run({"-n", "-d", "out", "a.jpg"});  // never refuses
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
  EXPECT_TRUE(unchanged(same, state_of(at("same.jpg"))));
  EXPECT_TRUE(unchanged(old, state_of(at("out/a.jpg"))));
  EXPECT_EQ(dry_dest.err, "");

  // The same lines as a real run.
  const ProcessResult real = run({"-f", "a.jpg", "same.jpg"});
  EXPECT_EQ(dry.out, real.out);
  EXPECT_EQ(dry_dest.out, real.out.substr(0, real.out.find('\n') + 1));
}

TEST_F(Krimpel, DryRunCreatesNoTemporaryBesideTheInput) {
  // The directory is watched: a run that created anything in it, even for a
  // moment, shows up as a creation event.
  put("a.jpg", photo());
  const FileState a = state_of(at("a.jpg"));
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const ProcessResult r = run({"-n", "-m100", "a.jpg"});
  alignas(inotify_event) char events[4096];
  const ssize_t length = read(watch, events, sizeof events);
  close(watch);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, line_re("a.jpg")));
  std::string created;
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    created += std::string(event->len ? event->name : "") + " ";
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  EXPECT_EQ(created, "");
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
}

TEST_F(Krimpel, KeepTimes) {
  put("a.jpg", photo(1));
  put("b.jpg", photo(2));
  put("same.jpg", optimized_photo());
  make_dir("out");
  for (const char* name : {"a.jpg", "b.jpg", "same.jpg"})
    set_times(at(name), 1000000000, 1000000100);
  const FileState same = state_of(at("same.jpg"));

  // To the nanosecond (set_times gives .25 s and .75 s), as tools that compare
  // times exactly (rsync, make) need.
  EXPECT_EQ(run({"-p", "a.jpg", "same.jpg"}).exit_status, 0);
  const FileState kept = state_of(at("a.jpg"));
  EXPECT_EQ(kept.atime.tv_sec, 1000000000);
  EXPECT_EQ(kept.atime.tv_nsec, 250000000);
  EXPECT_EQ(kept.mtime.tv_sec, 1000000100);
  EXPECT_EQ(kept.mtime.tv_nsec, 750000000);
  EXPECT_TRUE(unchanged(same, state_of(at("same.jpg"))));  // skipped: untouched

  EXPECT_EQ(run({"-p", "-d", "out", "b.jpg"}).exit_status, 0);
  const FileState placed = state_of(at("out/b.jpg"));
  EXPECT_EQ(placed.atime.tv_sec, 1000000000);
  EXPECT_EQ(placed.atime.tv_nsec, 250000000);
  EXPECT_EQ(placed.mtime.tv_sec, 1000000100);
  EXPECT_EQ(placed.mtime.tv_nsec, 750000000);

  EXPECT_EQ(run({"b.jpg"}).exit_status, 0);
  EXPECT_NE(state_of(at("b.jpg")).mtime.tv_sec, 1000000100);  // without -p: written now
}

TEST_F(Krimpel, SkippedFileKeepsEverything) {
  put("same.jpg", optimized_photo(), 0640);
  set_times(at("same.jpg"), 1000000000, 1000000100);
  const FileState before = state_of(at("same.jpg"));
  const ProcessResult r = run({"-v", "-v", "same.jpg"});
  EXPECT_TRUE(full_match(r.out, line_re("same.jpg", "skipped.")));
  EXPECT_TRUE(full_match(r.err, R"(deleting: krimpel-\d+-\d+-[A-Za-z0-9]{6}\.tmp\n)"));
  EXPECT_TRUE(unchanged(before, state_of(at("same.jpg"))));
}

TEST_F(Krimpel, SymlinkArgumentIsReplacedByARegularFile) {
  make_dir("real");
  put("real/photo.jpg", photo());
  ASSERT_EQ(symlink("real/photo.jpg", at("link.jpg").c_str()), 0);
  const FileState pointee = state_of(at("real/photo.jpg"));
  const ProcessResult r = run({"link.jpg"});
  EXPECT_TRUE(full_match(r.out, line_re("link.jpg")));
  const FileState link = state_of(at("link.jpg"));
  EXPECT_FALSE(link.is_link);
  EXPECT_TRUE(S_ISREG(link.mode));
  EXPECT_TRUE(same_coefficients(link.bytes, photo()));
  EXPECT_LT(link.bytes.size(), photo().size());
  EXPECT_TRUE(unchanged(pointee, state_of(at("real/photo.jpg"))));
}

struct ModeCase {
  const char* name;
  mode_t mode;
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
    ASSERT_EQ(chown(at("a.jpg").c_str(), 1234, 5678), 0);
  }
  // After the chown, which clears set-id bits.
  ASSERT_EQ(chmod(at("a.jpg").c_str(), c.mode), 0);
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
  EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_TRUE(same_coefficients(read_file(target), photo()));
}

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
  const gid_t own_group = 54321, file_group = 54323;
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  put("a.jpg", photo(), 0664);
  ASSERT_EQ(chown(at("a.jpg").c_str(), owner, file_group), 0);
  Launch l = launch({"a.jpg"});
  l.prepare = [&] {
    const gid_t groups[] = {own_group, file_group};
    if (setgroups(2, groups) != 0 || setgid(own_group) != 0 || setuid(user) != 0) _exit(124);
    if (access(krimpel_path.c_str(), X_OK) != 0) _exit(124);
  };
  const ProcessResult r = run_launch(l);
  if (r.exit_status == 124) GTEST_SKIP() << "the program cannot run as an unprivileged user here";
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, a_line));
  struct stat st;
  ASSERT_EQ(stat(at("a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, file_group);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// Files and links planted where a temporary output might go (the pattern of this
// run's names itself, and the name of older versions, krimpel-UID-PID.tmp): the run
// neither writes through them nor removes them, and puts its result through a
// name of its own, chosen at random.
struct PlantCase {
  const char* name;
  const char* kind;  // "file", "dangling link", "link"
  bool into_dest;
};
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }
class PlantedTemporary : public Krimpel, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedTemporary, LeftAloneAndTheRunGoesOn) {
  const PlantCase& c = GetParam();
  put("a.jpg", photo());
  put("victim.txt", text_bytes("victim"));
  make_dir("out");
  const FileState victim = state_of(at("victim.txt"));
  const std::string where = c.into_dest ? "out/" : "";
  const std::string kind = c.kind;
  std::vector<std::string> args = {"-v", "-v", "a.jpg"};
  if (c.into_dest) args.insert(args.begin(), {"-d", "out"});
  const std::string dir = dir_;
  // The names for a process id: the pattern, and the older fixed name.
  const auto names_for = [&](pid_t pid) {
    const std::string pattern = temp_name_for(pid);
    return std::vector<std::string>{where + pattern,
                                    where + pattern.substr(0, pattern.size() - 11) + ".tmp"};
  };
  Launch l = launch(args);
  l.prepare = [&] {
    for (const std::string& temp : names_for(getpid())) {
      if (kind == "file") write_file(temp, text_bytes("planted"), 0600);
      if (kind == "dangling link" && symlink((dir + "/nothing.txt").c_str(), temp.c_str()) != 0)
        _exit(125);
      if (kind == "link" && symlink((dir + "/victim.txt").c_str(), temp.c_str()) != 0) _exit(125);
    }
  };
  Running child = start_program(l);
  const pid_t pid = child.pid;
  for (const std::string& temp : names_for(pid)) plant(at(temp));
  const ProcessResult r = finish_program(child);
  ASSERT_NE(r.exit_status, 125);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(full_match(
      r.out, std::string(c.into_dest ? "directory: out  skipped\n" : "") + line_re("a.jpg")));
  // The result went through a name of the pattern that nobody planted, gone afterwards.
  const std::string target = c.into_dest ? "out/a.jpg" : "a.jpg";
  std::smatch used;
  ASSERT_TRUE(std::regex_match(r.err, used,
                               std::regex("renaming: [^\n]*?" + quote_regex(where) +
                                          "([^\n/]*) to [^\n]*" + quote_regex(target) + "\n")))
      << r.err;
  EXPECT_TRUE(is_temp_name_for(used[1], pid)) << used[1];
  EXPECT_NE(where + std::string(used[1]), names_for(pid)[0]);
  for (const std::string& planted : planted_) {
    const FileState after = state_of(planted);
    ASSERT_TRUE(after.exists) << planted;
    EXPECT_EQ(after.is_link, kind != "file");
    if (kind == "file") {
      EXPECT_TRUE(after.bytes == text_bytes("planted")) << planted;
    }
  }
  EXPECT_EQ(temp_files_in(at(where)).size(), 2u);
  EXPECT_TRUE(unchanged(victim, state_of(at("victim.txt"))));
  EXPECT_FALSE(state_of(at("nothing.txt")).exists);
  EXPECT_TRUE(same_coefficients(read_file(at(target)), photo()));
  EXPECT_LT(read_file(at(target)).size(), photo().size());
  if (c.into_dest) {
    EXPECT_EQ(read_file(at("a.jpg")), photo());
  }
}

INSTANTIATE_TEST_SUITE_P(OutputPlacement, PlantedTemporary,
                         ::testing::Values(PlantCase{"file", "file", false},
                                           PlantCase{"dangling_link", "dangling link", false},
                                           PlantCase{"link_to_a_file", "link", false},
                                           PlantCase{"file_in_dest", "file", true}),
                         [](const ::testing::TestParamInfo<PlantCase>& info) {
                           return std::string(info.param.name);
                         });

// Paths near the 4096-byte limit: padded_path makes an argument as long as needed that still
// names a file of the scratch directory.// A real directory whose canonical path is about `length`
// bytes long.
std::string deep_dir(const std::string& top, size_t length) {
  std::string path = top;
  while (path.size() + 1 < length) {
    const size_t room = length - path.size() - 1;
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
  ProcessResult r = run({fits, "a.jpg"});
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
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "krimpel: splitdir() failed!.\n");
  EXPECT_TRUE(unchanged(b, state_of(at("b.jpg"))));
  r = run({"-n", splits, "b.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "krimpel: can't open " + splits + "\n");
}

// The temporary path right at the edge of its 4096-byte buffer, with the process
// id krimpel really runs with: 4095 bytes and the terminating NUL fit, one byte
// more does not. The child computes the argument after fork, when its process id
// is the program's, and execs the program itself.
TEST_F(Krimpel, TemporaryPathAtTheBufferEdge) {
  const Bytes original = photo();
  const ScratchDir capture;  // the child's report, outside the directory under test
  for (const size_t temp_length : {4095u, 4096u}) {
    SCOPED_TRACE("temporary path of " + std::to_string(temp_length) + " bytes");
    put("a.jpg", original);
    const FileState before = state_of(at("a.jpg"));
    const std::string argument_file = capture / "argument";
    Launch l = launch({});
    l.prepare = [&] {
      const std::string temp = temp_name_for(getpid());
      std::string argument = padded_path("a.jpg", temp_length - temp.size());
      std::vector<char*> argv = {const_cast<char*>(krimpel_path.c_str()), argument.data(), nullptr};
      write_file(argument_file, text_bytes(argument));
      execv(argv[0], argv.data());
      _exit(127);
    };
    Running child = start_program(l);
    const pid_t pid = child.pid;
    const ProcessResult r = finish_program(child);
    const std::string argument = text_of(read_file(argument_file));
    ASSERT_EQ(argument.size() - 5 + temp_name_for(pid).size(), temp_length);
    if (temp_length < 4096) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_TRUE(full_match(r.out, line_re(argument)));
      EXPECT_TRUE(same_coefficients(original, read_file(at("a.jpg"))));
      EXPECT_LT(read_file(at("a.jpg")).size(), original.size());
    } else {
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
  const std::string name(240, 'n');
  put(name, photo(2));
  const std::string real_dir = real_path(dir_);
  // The target (destination, '/', 240-byte name) does not fit; a.jpg's would.
  const std::string dest = deep_dir(real_dir, 4000);
  ProcessResult r = run({"-d", dest, name});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, head(name));
  EXPECT_EQ(r.err, "krimpel: target file path too long.\n");
  EXPECT_TRUE(list_dir(dest).empty());
  r = run({"-d", dest, "a.jpg"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(full_match(r.out, line_re("a.jpg")));
  EXPECT_TRUE(same_coefficients(read_file(dest + "/a.jpg"), photo()));
  // Room for "/a.jpg" but not for the temporary name.
  const std::string deeper = deep_dir(dest, 4085);
  r = run({"-d", deeper, "a.jpg"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, head("a.jpg"));
  EXPECT_EQ(r.err, "krimpel: temporary file path too long.\n");
  EXPECT_TRUE(list_dir(deeper).empty());
}

}  // namespace
