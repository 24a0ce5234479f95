// What the krimpel CLI suites share: the texts the program prints, regular expressions of
// its result lines, the totals line computed from the sizes of a run's own result lines, and
// the fixture that runs the built program in a scratch directory of its own.
// Every suite that includes this is built with KRIMPEL_PATH (tests/CMakeLists.txt).
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "support.h"

inline const std::string krimpel_path = KRIMPEL_PATH;

// ---- texts the program prints -------------------------------------------------

inline const std::string missing_arguments =
    "krimpel: file arguments missing\nTry 'krimpel --help' for more information.\n";
inline const std::string bad_max = "krimpel: invalid argument for -m, --max.\n";
inline const std::string bad_jobs = "krimpel: invalid argument for -j, --jobs.\n";
inline const std::string bad_dest = "krimpel: invalid argument for option -d, --dest.\n";
inline const std::string target_exists = "target file already exists!\n";

// ---- regular expressions ------------------------------------------------------

inline const std::string notice_re = "[^\n]*[Cc]opyright[^\n]*\n";
inline const std::string version_re =
    quote_regex("krimpel v1.2.2+cvs  i486-pc-linux-gnu\n") + notice_re;

// The head of a result line: name, size and depth, marker label, status word.
inline std::string head(const std::string& name, const std::string& header = "64x48 24bit JFIF ",
                        const std::string& status = " [OK] ") {
  return name + " " + header + status;
}
inline const std::string sizes_re = R"(\d+ --> \d+ bytes \(-?\d+\.\d\d%\), )";
inline std::string line_re(const std::string& name, const std::string& verdict = "optimized.") {
  return quote_regex(head(name)) + sizes_re + quote_regex(verdict) + "\n";
}
inline std::string retry_line_re(const std::string& name) {
  return quote_regex(head(name) + "(retry w/lossless) ") + sizes_re + "optimized\\.\n";
}
inline const std::string a_line = line_re("a.jpg");
inline std::string sizes(long in, long out) {
  char text[128];
  std::snprintf(text, sizeof text, "%ld --> %ld bytes (%0.2f%%), ", in, out,
                (in - out) * 100.0 / in);
  return text;
}

// The sizes pieces of every result line in a run's output, in order.
struct Sizes {
  long in, out;
  std::string verdict;
};
inline std::vector<Sizes> sizes_in(const std::string& out) {
  std::vector<Sizes> found;
  static const std::regex piece(
      R"((\d+) --> (\d+) bytes \(-?\d+\.\d\d%\), (optimized\.|skipped\.))");
  for (std::sregex_iterator it(out.begin(), out.end(), piece), end; it != end; ++it)
    found.push_back({std::stol((*it)[1]), std::stol((*it)[2]), (*it)[3]});
  return found;
}

// The totals line computed from the sizes of the run's own result lines: the
// percentages summed at full precision with losses as 0, the savings of the files
// reported "optimized." (forced growth subtracting), then divided and rounded once.
inline std::string expected_totals(const std::vector<Sizes>& files) {
  double percent_sum = 0, saved_kib = 0;
  for (const Sizes& f : files) {
    if (f.verdict != "optimized.") continue;  // a skipped file saved nothing
    const double p = (f.in - f.out) * 100.0 / f.in;
    percent_sum += p < 0 ? 0 : p;
    saved_kib += (f.in - f.out) / 1024.0;
  }
  char text[160];
  std::snprintf(text, sizeof text, "Average compression (%ld files): %0.2f%% (%0.0fk)\n",
                static_cast<long>(files.size()), percent_sum / files.size(), saved_kib);
  return text;
}

// ---- fixtures ---------------------------------------------------------------------

// Optimized and without JFIF segment: the result gains the segment and grows.
inline Bytes larger_photo(unsigned seed = 1) {
  ImageSpec recipe;
  recipe.seed = seed;
  recipe.optimized = true;
  recipe.jfif = false;
  return make_jpeg(recipe);
}
// Access and modification times of whole seconds plus .25 s and .75 s.
inline void set_times(const std::string& path, time_t atime, time_t mtime) {
  timespec times[2] = {{atime, 250000000}, {mtime, 750000000}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat " + path);
}

// ---- --json ---------------------------------------------------------------------

// The schema of --json output and the independent checker (python3 with jsonschema,
// tools/debian-packages).
inline const std::string json_schema =
    std::string(KRIMPEL_SOURCE_DIR) + "/docs/krimpel-json.schema.json";
inline const std::string json_checker = std::string(KRIMPEL_SOURCE_DIR) + "/tests/json_check.py";

// Checks the output of a --json run against the schema, in a file written below `scratch`
// (and the file names the objects carry, in order, when `names` is not empty).
inline ::testing::AssertionResult json_valid(const std::string& out, const std::string& scratch,
                                             const std::vector<std::string>& names = {}) {
  const std::string output = scratch + "/json-output", named = scratch + "/json-names";
  write_file(output, text_bytes(out));
  std::vector<std::string> argv = {"python3", json_checker, json_schema, output};
  if (!names.empty()) {
    std::string all;
    for (const std::string& name : names) all += name + '\0';
    write_file(named, text_bytes(all));
    argv.push_back(named);
  }
  const ProcessResult checked = run_program(argv);
  unlink(output.c_str());
  unlink(named.c_str());
  if (checked.exit_status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << checked.out << checked.err;
}

// The --json twin of a text run (the same arguments plus --json, on the same fixtures): every
// object admitted by the schema; the sizes and verdicts of the text lines, in order; the
// totals line's figures; the same messages on standard error (temporary names aside). Under -q
// (`quiet`) the totals object stands where the text run has no totals line.
inline ::testing::AssertionResult json_agrees(const ProcessResult& text, const ProcessResult& json,
                                              const std::string& scratch, bool quiet = false) {
  if (::testing::AssertionResult valid = json_valid(json.out, scratch); !valid) return valid;
  if (json.exit_status != text.exit_status)
    return ::testing::AssertionFailure()
           << "status " << json.exit_status << " against " << text.exit_status;
  std::vector<Sizes> objects;
  static const std::regex sized(
      R"re("status":"(optimized|skipped)",(?:"reason":"[a-z_]+",)?"input_size":(\d+),"output_size":(\d+))re");
  for (std::sregex_iterator it(json.out.begin(), json.out.end(), sized), end; it != end; ++it)
    objects.push_back({std::stol((*it)[2]), std::stol((*it)[3]), (*it)[1].str() + "."});
  const std::vector<Sizes> lines = sizes_in(text.out);
  if (objects.size() != lines.size())
    return ::testing::AssertionFailure() << json.out << "against\n" << text.out;
  for (size_t i = 0; i < lines.size(); ++i)
    if (objects[i].in != lines[i].in || objects[i].out != lines[i].out ||
        objects[i].verdict != lines[i].verdict)
      return ::testing::AssertionFailure() << "file " << i << ": " << json.out << "against\n"
                                           << text.out;
  static const std::regex totals_line(
      R"(Average compression \((\d+) files\): (-?[\d.]+|-?nan)% \((-?\d+)k\))");
  // The totals object's fields by name, in whatever order and company they come.
  static const std::regex totals_object(R"re("totals":\{[^}]*\})re");
  std::smatch t, object;
  const bool has_line = std::regex_search(text.out, t, totals_line);
  const bool has_object = std::regex_search(json.out, object, totals_object);
  if (has_line != has_object && !(quiet && has_object))
    return ::testing::AssertionFailure() << "totals: " << json.out;
  const std::string totals = has_object ? object.str() : "";
  auto field = [&](const std::string& name) {
    std::smatch value;
    const std::regex pattern("\"" + name + "\":(-?[0-9.]+|null)");
    return std::regex_search(totals, value, pattern) ? value[1].str() : "missing";
  };
  const std::string average = field("average_saving_percent");
  if (has_line &&
      (t[1] != field("files") || t[3] != field("saved_kib") ||
       (average == "null" ? t[2].str().find("nan") == std::string::npos : t[2] != average)))
    return ::testing::AssertionFailure() << "totals: " << json.out << "against\n" << text.out;
  // The bytes before and after: a skipped file, held back or not, keeps its own.
  long long input_bytes = 0, output_bytes = 0;
  for (const Sizes& line : lines) {
    input_bytes += line.in;
    output_bytes += line.verdict == "optimized." ? line.out : line.in;
  }
  if (has_object && (field("input_bytes") != std::to_string(input_bytes) ||
                     field("output_bytes") != std::to_string(output_bytes) ||
                     field("saved_bytes") != std::to_string(input_bytes - output_bytes)))
    return ::testing::AssertionFailure() << "totals' bytes: " << json.out << "against\n"
                                         << text.out;
  static const std::regex temp_name(R"(krimpel-\d+-\d+-[A-Za-z0-9]{6})");
  if (std::regex_replace(json.err, temp_name, "krimpel-tmp") !=
      std::regex_replace(text.err, temp_name, "krimpel-tmp"))
    return ::testing::AssertionFailure() << "standard error:\n"
                                         << json.err << "against\n"
                                         << text.err;
  return ::testing::AssertionSuccess();
}

// ---- running krimpel ------------------------------------------------------------

// The environment setting that keeps LeakSanitizer (the sanitizer build) from ending a program
// run under strace, where it cannot work: for strace's -E.
inline std::string no_leak_check_under_tracer() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(asan && *asan ? asan + std::string(":") : "") +
         "detect_leaks=0";
}

// A prepare hook (see Launch) that runs the program as `user`, in that group only: for root,
// which reads every file, to meet a file or directory it may not read. The child ends with
// status 124 when the switch or the program's access fails, which a test takes for a machine
// that cannot run it.
inline std::function<void()> as_user(uid_t user) {
  return [user] {
    const gid_t groups[] = {static_cast<gid_t>(user)};
    if (setgroups(1, groups) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(124);
    if (access(krimpel_path.c_str(), X_OK) != 0) _exit(124);
  };
}

class Krimpel : public ScratchTest {
 protected:
  // krimpel with these arguments in the scratch directory; the caller may add limits
  // and a hook that prepares the child before it starts.
  Launch launch(std::vector<std::string> args) const {
    args.insert(args.begin(), krimpel_path);
    Launch l;
    l.argv = args;
    l.cwd = dir_;
    l.timeout_seconds = 60;
    return l;
  }
  ProcessResult run(std::vector<std::string> args) const { return run_launch(launch(args)); }
  // The same arguments with --json in front, checked against the text run `text`.
  ::testing::AssertionResult json_twin(std::vector<std::string> args,
                                       const ProcessResult& text) const {
    const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
    args.insert(args.begin(), "--json");
    return json_agrees(text, run(args), dir_, quiet);
  }
};
