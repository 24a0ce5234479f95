// krimpel interrupted at random moments: SIGINT, SIGTERM and SIGKILL sent into runs
// over many files, lossless and lossy. Every file ends as its original bytes or a
// complete optimized JPEG; only SIGKILL may leave a temporary output behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "harness.h"
#include "support.h"

namespace {

const std::string krimpel = KRIMPEL_PATH;

struct SignalCase {
  const char* name;
  int signal_number;
  bool lossy;
  int signals;  // how many signals to send at most
  int seconds;  // and for how long at most
};

class Interrupted : public ScratchTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Interrupted, EveryFileIsOriginalOrCompletelyOptimized) {
  const SignalCase& c = GetParam();
  const std::vector<UserFile> files = mixed_library(60);
  std::vector<std::string> argv = {krimpel};
  if (c.lossy) argv.push_back("-m75");
  for (const UserFile& f : files) argv.push_back(dir_ + "/" + f.name);
  auto restore = [&] {
    for (const UserFile& f : files) write_file(dir_ + "/" + f.name, f.original);
  };

  // How long an uninterrupted run takes here, so the signals spread over all of it.
  restore();
  auto started = std::chrono::steady_clock::now();
  ProcessResult whole = run_program(argv);
  const auto run_length = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_EQ(whole.exit_status, 0) << whole.err;

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> delay_us(0, run_length.count());
  int sent = 0, interrupted = 0, finished_first = 0, temps_left = 0;
  long files_checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.seconds);
  while (sent < c.signals && std::chrono::steady_clock::now() < deadline) {
    restore();
    Launch launch;
    launch.argv = argv;
    Running running = start_program(launch);
    // The handler is in place once the first result piece is out.
    ASSERT_TRUE(wait_for_output(running, 10000));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    const pid_t pid = running.pid;
    kill(pid, c.signal_number);
    ++sent;
    ProcessResult r = finish_program(running);
    if (r.exit_status == 0) {
      ++finished_first;  // the signal came after the end
    } else if (c.signal_number == SIGKILL) {
      ASSERT_EQ(r.term_signal, SIGKILL);
      ++interrupted;
    } else {
      ASSERT_EQ(r.exit_status, 1) << "signal " << r.term_signal << "\n" << r.err;
      ++interrupted;
    }
    const std::vector<std::string> temps = temp_files_in(dir_);
    if (c.signal_number == SIGKILL) {
      // Only this run's own temporary output may be left.
      const std::string own = temp_name_for(pid);
      ASSERT_LE(temps.size(), 1u);
      if (!temps.empty()) {
        ASSERT_EQ(temps[0], own);
        unlink((dir_ + "/" + own).c_str());
        ++temps_left;
      }
    } else {
      ASSERT_EQ(temps, std::vector<std::string>{}) << "after a signal at a random moment";
    }
    for (const UserFile& f : files) {
      ASSERT_NE(fate_of(read_file(dir_ + "/" + f.name), f.original, c.lossy), Fate::damaged)
          << f.name;
      ++files_checked;
    }
  }
  EXPECT_GT(interrupted, 0);
  std::printf(
      "signals %s: %d sent, %d runs interrupted, %d finished first, %d temporary files left, "
      "%ld files checked, none damaged\n",
      c.name, sent, interrupted, finished_first, temps_left, files_checked);
}

INSTANTIATE_TEST_SUITE_P(Runs, Interrupted,
                         ::testing::Values(SignalCase{"sigint_lossless", SIGINT, false, 60, 12},
                                           SignalCase{"sigint_lossy", SIGINT, true, 60, 12},
                                           SignalCase{"sigterm_lossless", SIGTERM, false, 60, 12},
                                           SignalCase{"sigterm_lossy", SIGTERM, true, 60, 12},
                                           SignalCase{"sigkill_lossless", SIGKILL, false, 40, 10},
                                           SignalCase{"sigkill_lossy", SIGKILL, true, 40, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
