// What the krimpel CLI suites share: the texts the program prints, regular expressions of
// its result lines, the totals line computed from the sizes of a run's own result lines, and
// the fixture that runs the built program in a scratch directory of its own.
// Every suite that includes this is built with KRIMPEL_PATH (tests/CMakeLists.txt).
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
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
    const double p = (f.in - f.out) * 100.0 / f.in;
    percent_sum += p < 0 ? 0 : p;
    if (f.verdict == "optimized.") saved_kib += (f.in - f.out) / 1024.0;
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

// ---- running krimpel ------------------------------------------------------------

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
};
