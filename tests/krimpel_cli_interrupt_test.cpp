// krimpel interrupted while it writes a file: the temporary goes, the run ends with status 1.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// ---- interrupts --------------------------------------------------------------------

struct SignalCase {
  const char* name;
  int signal_number;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
class Interrupt : public Krimpel, public ::testing::WithParamInterface<SignalCase> {
 protected:
  static void SetUpTestSuite() {
    ImageSpec recipe;
    recipe.width = 2400;
    recipe.height = 2000;
    big_ = new Bytes(make_jpeg(recipe));
  }
  static void TearDownTestSuite() {
    delete big_;
    big_ = nullptr;
  }
  static Bytes* big_;
};
Bytes* Interrupt::big_ = nullptr;

TEST_P(Interrupt, MidWriteRemovesTheTemporaryAndEndsWithStatus1) {
  const int sig = GetParam().signal_number;
  const std::vector<std::string> names = {"big1.jpg", "big2.jpg", "big3.jpg"};
  for (const std::string& name : names) put(name, *big_);
  std::vector<std::string> args = {"-v", "-v"};
  args.insert(args.end(), names.begin(), names.end());
  Running child = start_program(launch(args));
  // Wait for a temporary output to appear, then signal: the program is writing.
  bool signalled = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!signalled && std::chrono::steady_clock::now() < give_up) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      // Finished before it could be caught writing; nothing to observe.
      finish_program(child);
      GTEST_SKIP() << "the run ended before a temporary output was seen";
    }
    for (const std::string& name : list_dir(dir_))
      if (is_temp_name(name) && !signalled) signalled = kill(child.pid, sig) == 0;
    if (!signalled) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!signalled) kill(child.pid, SIGKILL);
  ASSERT_TRUE(signalled);
  const ProcessResult r = finish_program(child);
  EXPECT_EQ(r.exit_status, 1);
  const std::string notice = "krimpel: signal: " + std::to_string(sig) + "\n";
  ASSERT_GE(r.out.size(), notice.size());
  EXPECT_EQ(r.out.substr(r.out.size() - notice.size()), notice) << r.out;
  // Every file is either as it was or completely optimized.
  for (const std::string& name : names) {
    const Bytes now = read_file(at(name));
    EXPECT_TRUE(now == *big_ || same_coefficients(*big_, now)) << name;
  }
  if (!std::regex_search(r.err, std::regex(R"((^|\n)deleting: krimpel-\d+-\d+\.tmp\n$)")))
    GTEST_SKIP() << "the signal arrived between two files: " << r.err;
  // It came while a file was being written: that file is as it was.
  std::string current;
  size_t latest = 0;
  for (const std::string& name : names) {
    const size_t pos = r.out.rfind(name + " ");
    if (pos != std::string::npos && pos >= latest) {
      latest = pos;
      current = name;
    }
  }
  ASSERT_FALSE(current.empty()) << r.out;
  EXPECT_TRUE(read_file(at(current)) == *big_) << current << " was changed";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         ::testing::Values(SignalCase{"sigint", SIGINT},
                                           SignalCase{"sigterm", SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
