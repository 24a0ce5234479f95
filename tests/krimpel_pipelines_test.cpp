// krimpel in pipelines and nightly runs: -c to standard output from a file, a
// pipe or a regular file on standard input; the command lines -c refuses.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
                      StdoutCase{"below_skip_below", {"--skip-below=90%"}, photo(10)}),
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

}  // namespace
