// krimpel interrupted: SIGINT, SIGTERM and SIGKILL sent into runs, lossless and lossy, either
// at the moment a temporary output appears (the program is writing) or at random moments of a
// run over many files. Every file ends as its original bytes or a complete optimized JPEG; a
// caught signal removes the temporary output and ends the run with status 1; only SIGKILL may
// leave a temporary output behind. The random runs are also made under -j 4.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// When the signal comes.
enum class Moment {
  writing,  // as soon as a temporary output appears, in a run over three big files (-v -v)
  random,   // at random moments of a whole run over a mixed library
};
struct SignalCase {
  const char* name;
  Moment moment;
  int signal_number;
  bool lossy;
  int signals;   // random: how many signals to send at most (writing: one)
  int seconds;   // and for how long at most (writing: to wait for the temporary)
  int jobs = 0;  // random, SIGINT or SIGTERM: -j with this many workers; 0: without -j
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Interrupted : public Krimpel, public ::testing::WithParamInterface<SignalCase> {
 protected:
  void while_writing(const SignalCase& c);
  void at_random_moments(const SignalCase& c);
};

// A photo that takes long enough to write for the test to catch its temporary output.
const Bytes& big_photo() {
  static const Bytes big = [] {
    ImageSpec recipe;
    recipe.width = 2400;
    recipe.height = 2000;
    return make_jpeg(recipe);
  }();
  return big;
}

TEST_P(Interrupted, EveryFileIsOriginalOrCompletelyOptimized) {
  const SignalCase& c = GetParam();
  if (c.moment == Moment::writing)
    while_writing(c);
  else
    at_random_moments(c);
}

// The signal comes while a file is being written: status 1, the notice last on standard output,
// every file as it was or completely optimized, and the file being written as it was.
void Interrupted::while_writing(const SignalCase& c) {
  const int sig = c.signal_number;
  const Bytes& big = big_photo();
  const std::vector<std::string> names = {"big1.jpg", "big2.jpg", "big3.jpg"};
  for (const std::string& name : names) put(name, big);
  std::vector<std::string> args = {"-v", "-v"};
  args.insert(args.end(), names.begin(), names.end());
  Running child = start_program(launch(args));
  // Wait for a temporary output to appear, then signal: the program is writing.
  bool signalled = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(c.seconds);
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
  const ProcessResult r = finish_program(child);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(r.exit_status, 1);
  const std::string notice = "krimpel: signal: " + std::to_string(sig) + "\n";
  ASSERT_GE(r.out.size(), notice.size());
  EXPECT_EQ(r.out.substr(r.out.size() - notice.size()), notice) << r.out;
  // Every file is either as it was or completely optimized.
  for (const std::string& name : names) {
    const Bytes now = read_file(at(name));
    EXPECT_TRUE(now == big || same_coefficients(big, now)) << name;
  }
  if (!std::regex_search(r.err,
                         std::regex(R"((^|\n)deleting: krimpel-\d+-\d+-[A-Za-z0-9]{6}\.tmp\n$)")))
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
  EXPECT_TRUE(read_file(at(current)) == big) << current << " was changed";
}

// Signals spread over whole runs: each run interrupted ends with status 1 (or by SIGKILL), and
// leaves every file original or complete, and no temporary output but a killed run's own.
void Interrupted::at_random_moments(const SignalCase& c) {
  const std::vector<UserFile> files = mixed_library(60);
  std::vector<std::string> argv = {krimpel_path};
  if (c.jobs > 0) argv.push_back("-j" + std::to_string(c.jobs));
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
      ASSERT_LE(temps.size(), 1u);
      if (!temps.empty()) {
        ASSERT_TRUE(is_temp_name_for(temps[0], pid)) << temps[0];
        unlink((dir_ + "/" + temps[0]).c_str());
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

// Under --json standard output holds JSON objects alone: the signal notice of -v -v goes to
// standard error, and the objects of the files done before are whole.
TEST_F(Krimpel, JsonRunInterruptedKeepsItsOutputJson) {
  const std::vector<std::string> names = {"small.jpg", "big.jpg"};
  put("small.jpg", photo());
  put("big.jpg", big_photo());
  Running child = start_program(launch({"-v", "-v", "--json", "small.jpg", "big.jpg"}));
  bool signalled = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!signalled && std::chrono::steady_clock::now() < give_up) {
    // The directory is listed only once small.jpg has been replaced, so a temporary file
    // seen then is big.jpg's, whose work begins after small.jpg's record has been written.
    if (read_file(at("small.jpg")) != photo())
      for (const std::string& name : list_dir(dir_))
        if (is_temp_name(name) && !signalled) signalled = kill(child.pid, SIGINT) == 0;
    if (!signalled) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!signalled) kill(child.pid, SIGKILL);
  const ProcessResult r = finish_program(child);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(json_valid(r.out, dir_, {"small.jpg"}));
  // The notice, then the handler's deletion of the temporary output, if there was one yet.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("(^|\n)krimpel: signal: " + std::to_string(SIGINT) +
                        R"(\n(deleting: krimpel-\d+-\d+-[A-Za-z0-9]{6}\.tmp\n)?$)")))
      << r.err;
  EXPECT_EQ(read_file(at("big.jpg")), big_photo());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Interrupted,
    ::testing::Values(SignalCase{"writing_sigint", Moment::writing, SIGINT, false, 1, 60},
                      SignalCase{"writing_sigterm", Moment::writing, SIGTERM, false, 1, 60},
                      SignalCase{"sigint_lossless", Moment::random, SIGINT, false, 60, 12},
                      SignalCase{"sigint_lossy", Moment::random, SIGINT, true, 60, 12},
                      SignalCase{"sigterm_lossless", Moment::random, SIGTERM, false, 60, 12},
                      SignalCase{"sigterm_lossy", Moment::random, SIGTERM, true, 60, 12},
                      // Under -j the handler runs on the driver's thread while workers
                      // create, write and rename their temporary files.
                      SignalCase{"sigint_lossless_jobs", Moment::random, SIGINT, false, 60, 12, 4},
                      SignalCase{"sigterm_lossy_jobs", Moment::random, SIGTERM, true, 60, 12, 4},
                      SignalCase{"sigkill_lossless", Moment::random, SIGKILL, false, 40, 10},
                      SignalCase{"sigkill_lossy", Moment::random, SIGKILL, true, 40, 10}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
