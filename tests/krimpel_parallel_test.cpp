// krimpel -j: one mixed argument list run with -j 1, -j 4 and -j 0 under a table of options
// (--json among them) gives the same files, the same standard output (each line written whole)
// and the same messages, which name their files; a fatal error under -j 4 leaves no temporary file;
// the threads doing codec work never outnumber N, --progressive trials included, and a run
// starts exactly N - 1 of them whatever its files. GCC 12 at -O1 with
// the sanitizers reports -Wmaybe-uninitialized inside the std::function members of <regex>'s own
// compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// Every regular file below `top` by its path relative to it, with its bytes; directories
// and other files by their path alone.
void collect_tree(const std::string& top, const std::string& relative,
                  std::map<std::string, Bytes>& files) {
  for (const std::string& name : list_dir(top + "/" + relative)) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((top + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      files[path + "/"] = {};
      collect_tree(top, path, files);
    } else {
      files[path] = S_ISREG(st.st_mode) ? read_file(top + "/" + path) : Bytes{};
    }
  }
}
std::map<std::string, Bytes> tree_of(const std::string& top) {
  std::map<std::string, Bytes> files;
  collect_tree(top, "", files);
  return files;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The mixed argument list: photos of a few sizes (some large enough for the workers to
// overlap), files that are no JPEG or are cut short, one already optimized, a directory, a
// FIFO, a missing file, the same file three times and once more under a second name (a hard
// link), and two files of the same name in different directories (one target under -d).
const std::vector<std::string> mixed_arguments = {
    "big1.jpg", "a.jpg",   "notes.jpg", "b.jpg", "sub",     "fifo",    "big2.jpg",
    "cut.jpg",  "c.jpg",   "c.jpg",     "c.jpg", "missing", "opt.jpg", "link-to-c.jpg",
    "x/d.jpg",  "y/d.jpg", "big3.jpg",  "e.jpg", "out"};

void make_mixed_tree(const std::string& top, bool with_destination) {
  ImageSpec big;
  big.width = 900;
  big.height = 700;
  for (int i = 1; i <= 3; ++i) {
    big.seed = static_cast<unsigned>(i);
    write_file(top + "/big" + std::to_string(i) + ".jpg", make_jpeg(big));
  }
  write_file(top + "/a.jpg", photo(1));
  write_file(top + "/b.jpg", photo(2));
  write_file(top + "/c.jpg", photo(3));
  write_file(top + "/e.jpg", larger_photo(5));
  write_file(top + "/opt.jpg", optimized_photo(6));
  write_file(top + "/notes.jpg", text_bytes("not a picture\n"));
  write_file(top + "/cut.jpg", truncate_bytes(photo(7), 400));
  mkdir((top + "/sub").c_str(), 0755);
  mkdir((top + "/x").c_str(), 0755);
  mkdir((top + "/y").c_str(), 0755);
  write_file(top + "/x/d.jpg", photo(8));
  write_file(top + "/y/d.jpg", photo(9));
  if (mkfifo((top + "/fifo").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  if (link((top + "/c.jpg").c_str(), (top + "/link-to-c.jpg").c_str()) != 0)
    throw std::runtime_error("link");
  mkdir((top + "/out").c_str(), 0755);
  if (with_destination) write_file(top + "/out/b.jpg", text_bytes("already here\n"));
}

struct JobsCase {
  const char* name;
  std::vector<std::string> options;
};
void PrintTo(const JobsCase& c, std::ostream* os) { *os << c.name; }
class SameAsOneJob : public Krimpel, public ::testing::WithParamInterface<JobsCase> {};

TEST_P(SameAsOneJob, FilesLinesTotalsAndMessages) {
  const JobsCase& c = GetParam();
  bool with_destination = false;
  for (const std::string& option : c.options) with_destination |= option == "-d";
  struct Outcome {
    ProcessResult result;
    std::map<std::string, Bytes> tree;
  };
  std::map<std::string, Outcome> outcomes;
  for (const char* jobs : {"-j1", "-j4", "-j0"}) {
    const std::string top = make_dir(std::string("run") + jobs);
    make_mixed_tree(top, with_destination);
    Launch l = launch({});
    l.cwd = top;
    l.argv.push_back(jobs);
    l.argv.insert(l.argv.end(), c.options.begin(), c.options.end());
    l.argv.insert(l.argv.end(), mixed_arguments.begin(), mixed_arguments.end());
    Outcome& o = outcomes[jobs];
    o.result = run_launch(l);
    o.tree = tree_of(top);
    // Every file of the mixed list is worked on, as the one-job run shows.
    ASSERT_EQ(o.result.exit_status, 0) << jobs << "\n" << o.result.err;
  }
  const Outcome& one = outcomes["-j1"];
  EXPECT_NE(one.result.out.find("c.jpg"), std::string::npos);
  if (std::find(c.options.begin(), c.options.end(), "--json") != c.options.end()) {
    EXPECT_TRUE(json_valid(one.result.out, dir_));
  }
  for (const char* jobs : {"-j4", "-j0"}) {
    SCOPED_TRACE(jobs);
    const Outcome& many = outcomes[jobs];
    // Lines in argument order, each whole: the very bytes of the one-job run (but the
    // name of the run's own directory in the destination paths --json gives).
    static const std::regex run_dir("/run-j[0-9]/");
    EXPECT_EQ(std::regex_replace(many.result.out, run_dir, "/run/"),
              std::regex_replace(one.result.out, run_dir, "/run/"));
    // Output files byte for byte, and nothing else created or left behind.
    EXPECT_TRUE(many.tree == one.tree);
    for (const auto& [path, bytes] : one.tree)
      EXPECT_TRUE(many.tree.count(path) && many.tree.at(path) == bytes) << path;
    // The same messages in the same order; each names the file it is about.
    const std::vector<std::string> one_err = lines_of(one.result.err);
    const std::vector<std::string> many_err = lines_of(many.result.err);
    ASSERT_EQ(many_err.size(), one_err.size()) << many.result.err;
    for (size_t i = 0; i < many_err.size(); ++i) {
      const std::string& message = many_err[i];
      bool names_a_file = false;
      for (const std::string& arg : mixed_arguments)
        names_a_file |= message.find(arg) != std::string::npos;
      EXPECT_TRUE(names_a_file) << message;
      const size_t named = message.find(": " + target_exists.substr(0, target_exists.size() - 1));
      EXPECT_EQ(named == std::string::npos ? message : message.substr(named + 2), one_err[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    MixedList, SameAsOneJob,
    ::testing::Values(JobsCase{"lossless", {"-t"}}, JobsCase{"lossy", {"-t", "-m75"}},
                      JobsCase{"verbose", {"-v", "-p"}}, JobsCase{"dry_run", {"-n", "-t"}},
                      JobsCase{"destination", {"-d", "out", "-t"}},
                      JobsCase{"destination_overwrite", {"-d", "out", "-o", "-t"}},
                      JobsCase{"progressive", {"--progressive", "-t"}},
                      JobsCase{"forced_stripped", {"-f", "--strip-all", "-t"}},
                      JobsCase{"json", {"--json", "-t", "-m75"}},
                      JobsCase{"json_destination", {"--json", "-d", "out"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With standard output and error in one file, a file's notices come after what its line
// holds, as without -j: the line a refused target leaves open is ended by the notice, and the
// next file's line begins a line of its own.
TEST_F(Krimpel, NoticesFollowTheLineTheyEnd) {
  make_dir("out");
  put("out/a.jpg", text_bytes("already here\n"));
  put("a.jpg", photo(1));
  put("b.jpg", photo(2));
  for (const char* jobs : {"-j1", "-j2"}) {
    SCOPED_TRACE(jobs);
    unlink(at("out/b.jpg").c_str());
    Launch l = launch({jobs, "-d", "out", "a.jpg", "b.jpg"});
    l.merge_output = true;
    const ProcessResult r = run_launch(l);
    EXPECT_EQ(r.exit_status, 0);
    const std::string named = std::string(jobs) == "-j1" ? "" : "a.jpg: ";
    EXPECT_TRUE(
        full_match(r.out, quote_regex(head("a.jpg") + named + target_exists) + line_re("b.jpg")))
        << r.out;
  }
}

// A fatal error while other workers hold temporary files: status 3, the fatal message last,
// every temporary file gone, every file either untouched or a complete result, and on standard
// output a whole line for each file that got its result, in argument order, and no other.
TEST_F(Krimpel, FatalErrorUnderJobsLeavesNoTemporaryFile) {
  ImageSpec big;
  big.width = 1200;
  big.height = 900;
  std::vector<std::string> args = {"-j4", "-d", "out", "-o"};
  std::vector<Bytes> originals;
  make_dir("out");
  for (int i = 0; i < 12; ++i) {
    big.seed = static_cast<unsigned>(i + 1);
    const std::string name = "p" + std::to_string(i) + ".jpg";
    originals.push_back(make_jpeg(big));
    put(name, originals.back());
    args.push_back(name);
  }
  // The target of p5.jpg is a directory: its rename fails and ends the run.
  make_dir("out/p5.jpg");
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 3);
  const std::string fatal = "krimpel: cannot rename temp file.\n";
  ASSERT_GE(r.err.size(), fatal.size());
  EXPECT_EQ(r.err.substr(r.err.size() - fatal.size()), fatal);
  EXPECT_EQ(temp_files_below(dir_), std::vector<std::string>{});
  std::string results;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    EXPECT_EQ(read_file(at(name)), originals[static_cast<size_t>(i)]) << name;
    if (i == 5) continue;
    const FileState out = state_of(at("out/" + name));
    if (out.exists) {
      EXPECT_TRUE(same_coefficients(out.bytes, originals[static_cast<size_t>(i)])) << name;
      results += quote_regex(head(name, "1200x900 24bit JFIF ")) + sizes_re + "optimized\\.\n";
    }
  }
  EXPECT_TRUE(full_match(r.out, results));
}

// The threads of the process, sampled while it runs, never exceed the driver plus N: the
// files and the --progressive trials share the run's one pool. Sampling can miss a moment; it
// cannot see more threads than there were.
TEST_F(Krimpel, CodecThreadsNeverOutnumberJobs) {
  ImageSpec big;
  big.width = 1600;
  big.height = 1200;
  for (const int jobs : {1, 2, 3}) {
    SCOPED_TRACE("-j" + std::to_string(jobs));
    std::vector<std::string> args = {"-j" + std::to_string(jobs), "--progressive", "-n"};
    for (int i = 0; i < 3; ++i) {
      big.seed = static_cast<unsigned>(i + 1);
      const std::string name = "p" + std::to_string(i) + ".jpg";
      put(name, make_jpeg(big));
      args.push_back(name);
    }
    Running child = start_program(launch(args));
    const std::string tasks = "/proc/" + std::to_string(child.pid) + "/task";
    int most = 0;
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid != 0)
        break;
      int count = 0;
      if (DIR* d = opendir(tasks.c_str())) {
        while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
        closedir(d);
      }
      if (count > most) most = count;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    const ProcessResult r = finish_program(child);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(sizes_in(r.out).size(), 3u) << r.out;
    // -j 1 works on the driver's thread itself. ThreadSanitizer's runtime starts a thread
    // of its own once the program starts one.
    const int sanitizer = KRIMPEL_THREAD_SANITIZED && jobs > 1 ? 1 : 0;
    EXPECT_LE(most, (jobs == 1 ? 1 : jobs + 1) + sanitizer);
    EXPECT_GE(most, 1);
  }
}

// The threads a run starts, from strace's log of every clone of the process (a log per
// thread, so no call is cut in two): N - 1, the main thread being the N-th, for every set of
// files, one small photo or photos of several sizes that keep the threads busy unevenly; N is
// that of -j, or the usable processors for --progressive without it, or 1 when nothing is
// shared out. ThreadSanitizer's runtime starts a thread of its own once the program starts one.
struct StartedThreadsCase {
  const char* name;
  std::vector<std::string> options;
  int codec_threads;  // N; 0: the usable processors
};
void PrintTo(const StartedThreadsCase& c, std::ostream* os) { *os << c.name; }
class StartedThreads : public Krimpel, public ::testing::WithParamInterface<StartedThreadsCase> {};

TEST_P(StartedThreads, AreTheCodecThreadsLessOneWhateverTheFiles) {
  const StartedThreadsCase& c = GetParam();
  const std::string strace = find_program("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  const int threads = c.codec_threads > 0 ? c.codec_threads : CPU_COUNT(&usable);
  const int sanitizer = KRIMPEL_THREAD_SANITIZED && threads > 1 ? 1 : 0;
  put("small.jpg", photo(1));
  std::vector<std::string> several;
  for (const int width : {1400, 160, 900, 640, 320}) {
    ImageSpec recipe;
    recipe.width = width;
    recipe.height = width * 3 / 4;
    recipe.seed = static_cast<unsigned>(width);
    several.push_back("w" + std::to_string(width) + ".jpg");
    put(several.back(), make_jpeg(recipe));
  }
  for (const std::vector<std::string>& files : {std::vector<std::string>{"small.jpg"}, several}) {
    SCOPED_TRACE(std::to_string(files.size()) + " files");
    const std::string log_dir = "logs" + std::to_string(files.size());
    const std::string logs = make_dir(log_dir) + "/clone";
    std::vector<std::string> argv = {strace,
                                     "-ff",
                                     "-qq",
                                     "-o",
                                     logs,
                                     "-e",
                                     "trace=clone,clone3",
                                     "-E",
                                     no_leak_check_under_tracer()};
    argv.insert(argv.end(), {krimpel_path, "-n"});
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), files.begin(), files.end());
    const ProcessResult r = run_program(argv, dir_);
    if (r.exit_status != 0 && list_dir(at(log_dir)).empty())
      GTEST_SKIP() << "strace cannot trace here: " << r.err;
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(sizes_in(r.out).size(), files.size()) << r.out;
    static const std::regex started(R"re(clone3?\(.*\) = [1-9][0-9]*\n)re");
    int count = 0;
    for (const std::string& log : list_dir(at(log_dir))) {
      const std::string text = text_of(read_file(at(log_dir + "/" + log)));
      count += static_cast<int>(std::distance(
          std::sregex_iterator(text.begin(), text.end(), started), std::sregex_iterator()));
    }
    EXPECT_EQ(count, threads - 1 + sanitizer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StartedThreads,
    ::testing::Values(StartedThreadsCase{"lossless", {}, 1},
                      StartedThreadsCase{"progressive", {"--progressive"}, 0},
                      StartedThreadsCase{"one_job_progressive", {"-j1", "--progressive"}, 1},
                      StartedThreadsCase{"three_jobs", {"-j3"}, 3},
                      StartedThreadsCase{"four_jobs_progressive", {"-j4", "--progressive"}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A closed standard stream (`>&-`, `2>&-`) is reopened on /dev/null before the run opens
// anything, so no file of the run takes its number and no result line or notice is written
// into a photo. Forty photos large enough that the driver writes while workers create their
// outputs: each is whole afterwards and optimized, and (strace, a process per log, so no
// call is cut in two) no open of a photo or a temporary output gave 0, 1 or 2, which is what
// lets a line land in one, however the threads happen to run.
struct ClosedStreamCase {
  const char* name;
  const char* redirection;  // closes the stream before the exec
  std::vector<std::string> options;
};
void PrintTo(const ClosedStreamCase& c, std::ostream* os) { *os << c.name; }
class ClosedStream : public Krimpel, public ::testing::WithParamInterface<ClosedStreamCase> {};

TEST_P(ClosedStream, NoFileOfTheRunTakesItsNumber) {
  const ClosedStreamCase& c = GetParam();
  const std::string strace = find_program("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const std::string logs = make_dir("logs") + "/open";
  std::vector<std::string> argv = {
      strace, "-ff", "-qq", "-o", logs, "-e", "trace=openat", "-E", no_leak_check_under_tracer()};
  argv.insert(argv.end(),
              {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirection, krimpel_path});
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  std::vector<std::string> names;
  std::vector<Bytes> originals;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    ImageSpec recipe;
    recipe.width = 730;
    recipe.height = 547;
    recipe.seed = seed;
    originals.push_back(make_jpeg(recipe));
    names.push_back("f" + std::to_string(seed) + ".jpg");
    put(names.back(), originals.back());
    argv.push_back(names.back());
  }
  const ProcessResult r = run_program(argv, dir_);
  if (r.exit_status != 0 && list_dir(at("logs")).empty())
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  for (size_t i = 0; i < names.size(); ++i) {
    const Bytes now = read_file(at(names[i]));
    EXPECT_TRUE(now.size() < originals[i].size() && same_coefficients(now, originals[i]))
        << names[i];
  }
  // The run's own files have relative names here; the loader's opens come before main.
  static const std::regex standard_number(
      R"re(openat\(AT_FDCWD, "[^/"][^"]*", [^)]*\) = [012]\n)re");
  for (const std::string& log : list_dir(at("logs"))) {
    const std::string text = text_of(read_file(at("logs/" + log)));
    EXPECT_FALSE(std::regex_search(text, standard_number)) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStream,
                         ::testing::Values(ClosedStreamCase{"output_jobs", ">&-", {"-j4"}},
                                           ClosedStreamCase{
                                               "error_jobs_verbose", "2>&-", {"-j4", "-v", "-v"}},
                                           ClosedStreamCase{"output_one_job", ">&-", {}}),
                         [](const auto& info) { return std::string(info.param.name); });
