// How a run ends and what it tells a script: the exit status with and without
// --strict, standard output that cannot be written, the --json reason codes and
// counts, --skip-below, --only-problems and the --bar progress line.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
                      LostOutputCase{"parallel", {"-j", "2"}, false},
                      LostOutputCase{"parallel_json", {"-j", "3", "--json"}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
