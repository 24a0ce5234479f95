// krimpel in pipelines and nightly runs: -c to standard output from a file, a
// pipe or a regular file on standard input, and the command lines it refuses;
// -u and --since passing over what is done; --copy-unchanged completing the
// destination; -r making a destination that does not exist.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// ---- -c: the result to standard output -----------------------------------------

struct StdoutCase {
  std::string name;
  std::vector<std::string> options;
  Bytes input;
};
void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }
class ToStandardOutput : public Krimpel, public ::testing::WithParamInterface<StdoutCase> {};

// Whatever the mode, standard output gets the bytes the same options leave in a
// file optimized in place (the input's own when that run keeps it), and standard
// error the line that run prints; the input is never touched. The input comes
// named, as a regular file on standard input, and through a pipe.
TEST_P(ToStandardOutput, GivesWhatAnInPlaceRunLeaves) {
  const StdoutCase& c = GetParam();
  put("a.jpg", c.input);
  make_dir("in-place");
  put("in-place/a.jpg", c.input);
  std::vector<std::string> args = c.options;
  args.push_back("in-place/a.jpg");
  const ProcessResult in_place = run(args);
  ASSERT_EQ(in_place.exit_status, 0) << in_place.err;
  const Bytes expected = read_file(at("in-place/a.jpg"));
  const FileState before = state_of(at("a.jpg"));

  std::string options;
  for (const std::string& option : c.options) options += " " + option;
  struct Way {
    const char* name;
    std::vector<std::string> argv;
    std::string stdin_path;
    std::string line_name;
  };
  const std::vector<Way> ways = {
      {"named", {krimpel_path, "-c"}, "/dev/null", "a.jpg"},
      {"regular file on standard input", {krimpel_path, "-c"}, at("a.jpg"), "-"},
      {"pipe",
       {"/bin/sh", "-c", "cat a.jpg | '" + krimpel_path + "' -c" + options + " -"},
       "",
       "-"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Launch launch;
    launch.argv = way.argv;
    if (way.argv[0] == krimpel_path) {
      launch.argv.insert(launch.argv.end(), c.options.begin(), c.options.end());
      launch.argv.push_back(way.line_name == "-" ? "-" : "a.jpg");
      launch.stdin_path = way.stdin_path;
    }
    launch.cwd = dir_;
    launch.timeout_seconds = 60;
    const ProcessResult piped = run_launch(launch);
    EXPECT_EQ(piped.exit_status, 0) << piped.err;
    EXPECT_TRUE(piped.out == text_of(expected)) << "standard output is not the expected image";
    EXPECT_EQ(piped.err, replaced(in_place.out, "in-place/a.jpg", way.line_name));
    EXPECT_TRUE(unchanged(before, state_of(at("a.jpg"))));
  }
}

Bytes with_tail(const Bytes& jpeg) { return append_bytes(jpeg, random_bytes(3000, 7)); }

INSTANTIATE_TEST_SUITE_P(
    Pipelines, ToStandardOutput,
    ::testing::Values(StdoutCase{"lossless", {}, photo(1)}, StdoutCase{"lossy", {"-m60"}, photo(2)},
                      StdoutCase{"lossy_retry", {"-m100"}, optimized_photo(3)},
                      StdoutCase{"progressive", {"--progressive"}, photo(4)},
                      StdoutCase{"keep_all", {"--keep=all"}, photo(5)},
                      StdoutCase{"strip_all", {"--strip-all"}, photo(6)},
                      StdoutCase{"not_smaller", {}, optimized_photo(7)},
                      StdoutCase{"forced_growth", {"-f"}, larger_photo(8)},
                      StdoutCase{"data_after_image", {"-v"}, with_tail(photo(9))},
                      StdoutCase{"data_after_image_kept", {"--keep=multi"}, with_tail(photo(9))},
                      StdoutCase{"below_skip_below", {"--skip-below=90%"}, photo(10)},
                      StdoutCase{"only_problems", {"--only-problems"}, photo(11)}),
    [](const ::testing::TestParamInfo<StdoutCase>& info) { return info.param.name; });

// An input that cannot be decoded at all gives a pipeline nothing, and fails
// the run; one whose image data the decoder had to make up goes out as it came.
TEST_F(Krimpel, StandardOutputGetsNothingOfAnUndecodableInput) {
  struct Row {
    const char* name;
    Bytes input;
    int status;
    bool image_out;
  };
  const std::vector<Row> rows = {
      {"not a JPEG", text_bytes("no picture here\n"), 1, false},
      {"empty", {}, 1, false},
      {"header cut short", truncate_bytes(photo(1), 40), 1, false},
      {"image data cut short", truncate_bytes(photo(1), photo(1).size() * 2 / 3), 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put("in.jpg", row.input);
    Launch launch = this->launch({"-c", "-"});
    launch.stdin_path = at("in.jpg");
    const ProcessResult result = run_launch(launch);
    EXPECT_EQ(result.exit_status, row.status) << result.err;
    EXPECT_EQ(result.out, row.image_out ? text_of(row.input) : "");
    EXPECT_EQ(result.err.rfind("- ", 0), 0u) << result.err;
    launch.argv.insert(launch.argv.begin() + 1, "--strict");
    EXPECT_EQ(run_launch(launch).exit_status, 1);
  }
}

// --json's object and the totals go to standard error with the image on
// standard output; the object names standard input `-`.
TEST_F(Krimpel, StandardOutputKeepsOnlyTheImageUnderJsonAndTotals) {
  put("a.jpg", photo(1));
  Launch launch = this->launch({"-c", "--json", "-t", "-"});
  launch.stdin_path = at("a.jpg");
  const ProcessResult json = run_launch(launch);
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_EQ(sof_marker(text_bytes(json.out)), 0xC0);
  EXPECT_TRUE(json_valid(json.err, dir_, {"-"})) << json.err;
  const ProcessResult text = run({"-c", "-t", "a.jpg"});
  EXPECT_TRUE(text.out == json.out);
  EXPECT_TRUE(full_match(text.err, line_re("a.jpg", "optimized.") + "Average compression.*\n"))
      << text.err;
}

// Only one image fits on standard output, and none on a terminal: refused
// before anything is read (standard input is left unread), status 3, 2 with
// --strict.
TEST_F(Krimpel, StandardOutputRefusesWhatCannotGoThere) {
  put("a.jpg", photo(1));
  put("b.jpg", photo(2));
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  const bool have_terminal = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0;
  const std::string terminal = have_terminal ? ptsname(master) : "";
  const std::string many =
      "krimpel: -c, --stdout takes exactly one file argument, without -r or "
      "--dest.\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool on_terminal;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"two files", {"a.jpg", "b.jpg"}, false, many},
      {"a file and standard input", {"a.jpg", "-"}, false, many},
      {"no file", {"-v"}, false, many},
      {"-r", {"-r", "."}, false, many},
      {"--dest", {"--dest=.", "a.jpg"}, false, many},
      {"a terminal",
       {"a.jpg"},
       true,
       "krimpel: standard output is a terminal: -c, --stdout writes no image there.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.on_terminal && terminal.empty()) continue;  // no pseudo-terminals here
    for (const bool strict : {false, true}) {
      std::vector<std::string> args = row.args;
      args.insert(args.begin(), "-c");
      if (strict) args.insert(args.begin(), "--strict");
      Launch launch = this->launch(args);
      launch.stdin_path = at("a.jpg");
      if (row.on_terminal)
        launch.prepare = [&terminal] {
          const int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
          if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(124);
        };
      const ProcessResult result = run_launch(launch);
      EXPECT_EQ(result.exit_status, strict ? 2 : 3);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, row.message);
    }
  }
  EXPECT_TRUE(read_file(at("a.jpg")) == photo(1));
  if (master >= 0) close(master);
}

// ---- runs that pass over what is done ---------------------------------------------

// A modification time to the nanosecond (the access time a second before it).
void set_mtime(const std::string& path, timespec mtime) {
  const timespec times[2] = {{mtime.tv_sec - 1, mtime.tv_nsec}, mtime};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat " + path);
}
constexpr timespec base_time{1700000000, 500000000};
timespec shifted(long nanoseconds) { return {base_time.tv_sec, base_time.tv_nsec + nanoseconds}; }

// --update: a target not older than its file, to the nanosecond, is up to date
// without the file being read as a JPEG (an undecodable one is no error then);
// an older one is replaced; one that is missing is made. The up-to-date files
// stay out of the totals line and are counted in the JSON totals.
TEST_F(Krimpel, UpdatePassesOverTargetsThatAreNotOlder) {
  struct Row {
    const char* name;
    Bytes source;
    long target_offset_ns;  // the target's time against the file's; 1: no target
    bool target_is_link;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"equal.jpg", text_bytes("no picture here\n"), 0, false, "src/equal.jpg up to date.\n"},
      {"newer.jpg", photo(2), 1, false, "src/newer.jpg up to date.\n"},
      {"older.jpg", photo(3), -1, false, line_re("src/older.jpg")},
      {"link.jpg", photo(4), 1, true, line_re("src/link.jpg")},
      {"new.jpg", photo(5), 0, false, line_re("src/new.jpg")},
  };
  make_dir("src");
  make_dir("out");
  const Bytes old_target = optimized_photo(9);
  for (const Row& row : rows) {
    put("src/" + std::string(row.name), row.source);
    set_mtime(at("src/" + std::string(row.name)), base_time);
    if (std::string(row.name) == "new.jpg") continue;
    const std::string target = at("out/" + std::string(row.name));
    if (row.target_is_link) {
      put("elsewhere.jpg", old_target);
      set_mtime(at("elsewhere.jpg"), shifted(1));
      ASSERT_EQ(symlink(at("elsewhere.jpg").c_str(), target.c_str()), 0);
    } else {
      put("out/" + std::string(row.name), old_target);
      set_mtime(target, shifted(row.target_offset_ns));
    }
  }
  std::vector<std::string> args = {"-u", "-t", "--dest=out"};
  for (const Row& row : rows) args.push_back("src/" + std::string(row.name));
  const ProcessResult text = run(args);
  EXPECT_EQ(text.exit_status, 0);
  EXPECT_EQ(text.err, "");
  std::string expected;
  for (const Row& row : rows) expected += row.line;
  const std::string totals = R"(Average compression \(3 files\): .*\n)";
  EXPECT_TRUE(full_match(text.out, expected + totals)) << text.out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes now = read_file(at("out/" + std::string(row.name)));
    const bool replaced = row.line != std::string("src/") + row.name + " up to date.\n";
    EXPECT_EQ(replaced, now != old_target);
    if (replaced) {
      EXPECT_EQ(fate_of(now, row.source, false), Fate::lossless);
    }
  }
  // The link was replaced, never followed.
  EXPECT_TRUE(read_file(at("elsewhere.jpg")) == old_target);

  // Again, everything is up to date; --json counts the files.
  args.insert(args.begin(), "--json");
  const ProcessResult json = run(args);
  EXPECT_TRUE(json_valid(json.out, dir_)) << json.out;
  EXPECT_NE(json.out.find(R"("status":"up_to_date","reason":"up_to_date")"), std::string::npos);
  EXPECT_NE(json.out.find(R"("files":0,)"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("up_to_date":5,)"), std::string::npos) << json.out;
}

// --since passes over, in place, every file not modified after the reference
// was, to the nanosecond; silently, or named with -v. A directory stays what it
// was, however old.
TEST_F(Krimpel, SincePassesOverFilesNotModifiedAfterTheReference) {
  put("reference", {});
  set_mtime(at("reference"), base_time);
  make_dir("old");
  set_mtime(at("old"), shifted(-1));
  struct Row {
    const char* name;
    long offset_ns;
  };
  const std::vector<Row> rows = {{"before.jpg", -1}, {"same.jpg", 0}, {"after.jpg", 1}};
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    std::vector<std::string> args = {"--since=reference", "old"};
    if (verbose) args.push_back("-v");
    for (const Row& row : rows) {
      put(row.name, photo(3));
      set_mtime(at(row.name), shifted(row.offset_ns));
      args.push_back(row.name);
    }
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_status, 0);
    const std::string passed_over = verbose ? "directory: old  skipped\n"
                                              "not modified since: before.jpg  skipped\n"
                                              "not modified since: same.jpg  skipped\n"
                                            : "";
    EXPECT_TRUE(full_match(result.out, quote_regex(passed_over) + line_re("after.jpg")))
        << result.out;
    EXPECT_TRUE(read_file(at("before.jpg")) == photo(3));
    EXPECT_TRUE(read_file(at("same.jpg")) == photo(3));
    EXPECT_TRUE(read_file(at("after.jpg")) != photo(3));
  }
}

// The options that need another say so before any file is touched.
TEST_F(Krimpel, UpdateSinceAndCopyNeedWhatTheyWorkWith) {
  put("a.jpg", photo(1));
  const std::string need_dest = "krimpel: -u, --update and --copy-unchanged need -d, --dest.\n";
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"-u", "a.jpg"}, need_dest},
      {{"--copy-unchanged", "a.jpg"}, need_dest},
      {{"--since=missing", "a.jpg"}, "krimpel: invalid argument for option --since.\n"},
      {{"-d", "missing", "a.jpg"}, bad_dest},
      {{"-d", "missing", "-V"}, bad_dest},
  };
  for (const Row& row : rows) {
    for (const bool strict : {false, true}) {
      std::vector<std::string> args = row.args;
      if (strict) args.insert(args.begin(), "--strict");
      const ProcessResult result = run(args);
      EXPECT_EQ(result.exit_status, strict ? 2 : 3) << args[strict ? 1 : 0];
      EXPECT_EQ(result.err, row.message);
    }
  }
  EXPECT_TRUE(read_file(at("a.jpg")) == photo(1));
  EXPECT_EQ(access(at("missing").c_str(), F_OK), -1);
}

// ---- a complete destination ---------------------------------------------------

// --copy-unchanged: the destination holds every JPEG file of the tree, those not
// optimized byte for byte with their times and permissions, but the ones that
// failed; a second run with -u finds all of them up to date.
TEST_F(Krimpel, CopyUnchangedMakesACompleteDestination) {
  struct Row {
    const char* path;
    Bytes data;
    const char* verdict;  // null: an error, not copied
    mode_t mode;
  };
  const std::vector<Row> rows = {
      {"photos/a.jpg", photo(1), "optimized.", 0644},
      {"photos/small/b.jpg", optimized_photo(2), "copied.", 0640},
      {"photos/small/c.jpg", with_tail(photo(3)), "copied.", 0600},
      {"photos/bad.jpg", text_bytes("no picture here\n"), nullptr, 0644},
  };
  make_dir("photos");
  make_dir("photos/small");
  for (const Row& row : rows) {
    put(row.path, row.data, row.mode);
    set_mtime(at(row.path), base_time);
  }
  const ProcessResult result = run({"-r", "--copy-unchanged", "--dest=out", "photos"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string target = at("out/" + std::string(row.path).substr(7));
    if (!row.verdict) {
      EXPECT_EQ(access(target.c_str(), F_OK), -1);
      continue;
    }
    EXPECT_NE(result.out.find(std::string(row.path) + " "), std::string::npos);
    const FileState copy = state_of(target);
    EXPECT_EQ(copy.mode & 07777, row.mode);
    if (std::string(row.verdict) == "copied.") {
      EXPECT_TRUE(copy.bytes == row.data);
      EXPECT_EQ(copy.mtime.tv_sec, base_time.tv_sec);
      EXPECT_EQ(copy.mtime.tv_nsec, base_time.tv_nsec);
    }
    EXPECT_NE(result.out.find(std::string(row.path) + " 64x48"), std::string::npos);
  }
  EXPECT_TRUE(full_match(result.out, line_re("photos/a.jpg") +
                                         quote_regex(head("photos/bad.jpg", "", "")) + ".*\n" +
                                         line_re("photos/small/b.jpg", "copied.") +
                                         ".*photos/small/c.jpg.*copied\\.\n"))
      << result.out;

  const ProcessResult again =
      run({"--json", "-t", "-r", "-u", "--copy-unchanged", "--dest=out", "photos"});
  EXPECT_TRUE(json_valid(again.out, dir_)) << again.out;
  EXPECT_NE(again.out.find(R"("up_to_date":3,)"), std::string::npos) << again.out;

  // A file below --skip-below is copied too, and --json names where it went.
  put("c.jpg", photo(4));
  const ProcessResult below =
      run({"--json", "--copy-unchanged", "--skip-below=99%", "--dest=out", "c.jpg"});
  EXPECT_TRUE(json_valid(below.out, dir_)) << below.out;
  EXPECT_NE(below.out.find(R"("status":"copied","reason":"below_min_saving")"), std::string::npos)
      << below.out;
  EXPECT_NE(below.out.find(R"("output":")" + real_path(dir_) + "/out/c.jpg\""), std::string::npos)
      << below.out;
  EXPECT_TRUE(read_file(at("out/c.jpg")) == photo(4));

  // A target that exists follows the destination's rules: left alone without
  // -o, replaced by the copy with it.
  put("d.jpg", optimized_photo(5));
  put("out/d.jpg", photo(6));
  const ProcessResult kept = run({"--copy-unchanged", "--dest=out", "d.jpg"});
  EXPECT_EQ(kept.err, target_exists);
  EXPECT_TRUE(read_file(at("out/d.jpg")) == photo(6));
  const ProcessResult overwritten = run({"--copy-unchanged", "-o", "--dest=out", "d.jpg"});
  EXPECT_TRUE(full_match(overwritten.out, line_re("d.jpg", "copied."))) << overwritten.out;
  EXPECT_TRUE(read_file(at("out/d.jpg")) == optimized_photo(5));
}

// -r makes a destination that does not exist in one that does, as it makes the
// directories below it; not a dry run, not one whose parent is missing, not in
// place of a link.
TEST_F(Krimpel, RecursiveDestinationIsMadeWhenMissing) {
  make_dir("photos");
  make_dir("photos/sub");
  put("photos/sub/a.jpg", photo(1));
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  struct Row {
    const char* dest;
    std::vector<std::string> more;
    int status;
    bool made;
  };
  const std::vector<Row> rows = {
      {"new", {}, 0, true},
      {"new-dry", {"-n"}, 0, false},
      {"gone/new", {}, 3, false},
      {"dangling", {}, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dest);
    std::vector<std::string> args = row.more;
    args.insert(args.end(), {"--dest=" + std::string(row.dest), "-r", "photos"});
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_status, row.status) << result.err;
    if (row.status != 0) {
      EXPECT_EQ(result.err, bad_dest);
    }
    struct stat st;
    EXPECT_EQ(lstat(at(row.dest).c_str(), &st) == 0 && S_ISDIR(st.st_mode), row.made);
    if (row.made) {
      EXPECT_EQ(fate_of(read_file(at(std::string(row.dest) + "/sub/a.jpg")), photo(1), false),
                Fate::lossless);
    }
  }
  struct stat link;
  EXPECT_TRUE(lstat(at("dangling").c_str(), &link) == 0 &&
              S_ISLNK(link.st_mode));  // still the link
}

}  // namespace
