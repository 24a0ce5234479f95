// End-to-end table for imgconv: each row runs the built program,
// with the real ImageMagick library behind it, in a scratch directory of its
// own, and checks the exit status, the whole of standard error (so that the
// front end is seen to write nothing but the performance line), standard
// output where it matters, and the files left behind, decoded by this file's
// own PPM/PNG/JPEG header readers rather than by the code under test; no row may
// leave a temporary file of the library behind. Then the behaviours that need a
// clock, a signal or a pipe, and every example of the manual page and the README.

// GCC 12 warns falsely inside libstdc++'s std::regex when optimising (the
// sanitizer build's -O1): GCC PR 105562. Nothing of ours is concerned.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "support.h"

#ifndef IMGCONV_PATH
#error "IMGCONV_PATH must name the built imgconv program"
#endif
#ifndef IMGCONV_SOURCE_DIR
#error "IMGCONV_SOURCE_DIR must name the source tree (for the manual page and the README)"
#endif

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// ---- fixture images, made in code --------------------------------------------

struct Picture {
  int width = 0, height = 0;
  Bytes rgb;  // width * height * 3 samples
};

// A smooth gradient: compresses well and survives JPEG closely.
Picture gradient(int width, int height) {
  Picture picture{width, height, {}};
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      picture.rgb.push_back(static_cast<unsigned char>(x * 255 / (width - 1)));
      picture.rgb.push_back(static_cast<unsigned char>(y * 255 / (height - 1)));
      picture.rgb.push_back(static_cast<unsigned char>((x + y) * 255 / (width + height - 2)));
    }
  return picture;
}

// Seeded noise: it does not compress, so the compressed stream is long and a
// cut in its middle lands inside the image data.
Picture noise(int width, int height) {
  Picture picture{width, height, {}};
  unsigned state = 12345;
  for (int i = 0; i < width * height * 3; i++) {
    state = state * 1103515245u + 12345u;
    picture.rgb.push_back(static_cast<unsigned char>(state >> 16));
  }
  return picture;
}

Bytes ppm_bytes(const Picture& picture) {
  std::string header =
      "P6\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
  Bytes bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), picture.rgb.begin(), picture.rgb.end());
  return bytes;
}

// ---- independent readers -------------------------------------------------------

// Reads a binary PPM (P6, maxval 255), as ImageMagick writes it. False if the
// bytes are not one.
bool parse_ppm(const Bytes& bytes, Picture* picture) {
  size_t pos = 0;
  auto skip_space = [&] {
    while (pos < bytes.size() && (std::isspace(bytes[pos]) || bytes[pos] == '#')) {
      if (bytes[pos] == '#')
        while (pos < bytes.size() && bytes[pos] != '\n') pos++;
      else
        pos++;
    }
  };
  auto number = [&](int* value) {
    skip_space();
    if (pos >= bytes.size() || !std::isdigit(bytes[pos])) return false;
    *value = 0;
    while (pos < bytes.size() && std::isdigit(bytes[pos]))
      *value = *value * 10 + (bytes[pos++] - '0');
    return true;
  };
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return false;
  pos = 2;
  int maxval = 0;
  if (!number(&picture->width) || !number(&picture->height) || !number(&maxval) || maxval != 255)
    return false;
  pos++;  // the single white-space character before the samples
  size_t size = static_cast<size_t>(picture->width) * picture->height * 3;
  if (bytes.size() - pos != size) return false;
  picture->rgb.assign(bytes.begin() + static_cast<long>(pos), bytes.end());
  return true;
}

// Width and height from a PNG's IHDR; false if the bytes are not a PNG.
bool png_size(const Bytes& bytes, int* width, int* height) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 24 || std::memcmp(bytes.data(), signature, 8) != 0 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
    return false;
  auto be32 = [&](size_t at) {
    return static_cast<int>((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) |
                            bytes[at + 3]);
  };
  *width = be32(16);
  *height = be32(20);
  // A complete PNG ends with the IEND chunk.
  return bytes.size() >= 12 && std::memcmp(bytes.data() + bytes.size() - 8, "IEND", 4) == 0;
}

// Width and height from a JPEG's SOFn segment; false if the bytes are not a
// whole JPEG (SOI at the start, EOI at the end).
bool jpeg_size(const Bytes& bytes, int* width, int* height) {
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[bytes.size() - 2] != 0xFF ||
      bytes[bytes.size() - 1] != 0xD9)
    return false;
  size_t pos = 2;
  while (pos + 9 < bytes.size()) {
    if (bytes[pos] != 0xFF) return false;
    unsigned char code = bytes[pos + 1];
    size_t length = (bytes[pos + 2] << 8) | bytes[pos + 3];
    bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (sof) {
      *height = (bytes[pos + 5] << 8) | bytes[pos + 6];
      *width = (bytes[pos + 7] << 8) | bytes[pos + 8];
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

double mean_abs_difference(const Picture& a, const Picture& b) {
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); i++) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
  return a.rgb.empty() ? 0 : sum / static_cast<double>(a.rgb.size());
}

// ---- running the program -------------------------------------------------------

struct RunResult {
  int status = -1;  // exit status, or -1 if it did not exit normally
  std::string out, err;
};

// The support library's result, with the status as this file's checks read it.
RunResult result_of(const ProcessResult& r) {
  RunResult result;
  result.status = r.exit_status;
  result.out = r.out;
  result.err = r.err;
  return result;
}

// ---- the table -------------------------------------------------------------------

// Fixtures, made in the scratch work directory before the row runs. The
// derived ones are converted by imgconv itself from the PPMs this file writes.
enum Fixture {
  SOURCE_PPM,   // src.ppm: 32x24 gradient written here
  SOURCE_JPEG,  // src.jpg: src.ppm converted by imgconv
  SOURCE_PNG,   // src.png: src.ppm converted by imgconv
  CUT_JPEG,     // cut.jpg: a 96x64 noise JPEG cut to half its bytes
  CUT_PNG,      // cut.png: a 96x64 noise PNG cut to half its bytes
  PHOTO,        // photo.png and photo.jpg: an 800x600 gradient, as the pages' examples name it
  GOOD_JPEG,    // good.jpg: a copy of photo.jpg
  SMALL_JPEG,   // small.jpg: 640x480 noise, whose PNG is far larger than a pipe holds
};

enum FileCheck {
  ABSENT,
  JPEG_SOURCE_SIZE,   // a whole JPEG of src.ppm's size
  PNG_SOURCE_SIZE,    // a whole PNG of src.ppm's size
  PNG_NOISE_SIZE,     // a whole PNG of the noise image's size
  PPM_EQUALS_SOURCE,  // a PPM with src.ppm's very pixels
  PPM_NEAR_SOURCE,    // a PPM with src.ppm's size and pixels close to it (JPEG)
};

// How a captured stream is checked. A bare string is a WHOLE match, which
// proves that nothing else was written. The library's usage and its trace
// log are long, and libstdc++'s std::regex recurses once per character of
// a "[\\s\\S]*", so those are searched for instead of matched whole.
enum Match { WHOLE, CONTAINS, ONCE };

struct TextCheck {
  TextCheck(const char* pattern) : how(WHOLE), pattern(pattern) {}
  TextCheck(Match how, const char* pattern) : how(how), pattern(pattern) {}
  Match how;
  const char* pattern;  // ECMAScript regex
};

bool text_passes(const std::string& text, const TextCheck& check) {
  std::regex pattern(check.pattern);
  if (check.how == WHOLE) return std::regex_match(text, pattern);
  auto begin = std::sregex_iterator(text.begin(), text.end(), pattern);
  long found = std::distance(begin, std::sregex_iterator());
  return check.how == CONTAINS ? found > 0 : found == 1;
}

struct Expected {
  const char* file;  // relative to the work directory
  FileCheck check;
};

struct CliRow {
  const char* name;
  std::vector<Fixture> fixtures;
  std::vector<std::string>
      args;  // "@" at the start of an argument stands for the work directory + "/"
  int status;
  TextCheck err;  // standard error
  TextCheck out;  // standard output
  std::vector<Expected> files;
  const char* stdin_file = nullptr;  // relative to the work directory; /dev/null if not given
};

// The performance line: its format, never its numbers (STYLE 9). %g may print
// an exponent, or "inf" should the timer read no elapsed time at all.
#define PERF "Performance: (?:[-+0-9.e]+|inf)ips [0-9]+\\.[0-9]{3}u [0-9]+:[0-9]{2,}\n"
// One report of the library, as CatchException writes it for this client.
#define REPORT(text) "imgconv: " text "[^\n]*\n"
// The library's reports for the cut JPEG: libjpeg's end-of-data warnings,
// which ImageMagick records as CorruptImageWarning (325).
#define CUT_JPEG_WARNINGS "(" REPORT("[^\n]*`[^\n]*cut\\.jpg' @ warning/jpeg\\.c/") ")+"
// ImageMagick's trace log lines (log.xml sends them to the console, stderr).
#define TRACE_LOG TextCheck(CONTAINS, " Trace imgconv\\[[0-9]+\\]: ")

const CliRow cli_rows[] = {
    // ---- real conversions --------------------------------------------------
    {"ppm_to_jpeg",
     {SOURCE_PPM},
     {"@src.ppm", "@out.jpg"},
     0,
     "",
     "",
     {{"out.jpg", JPEG_SOURCE_SIZE}}},
    {"jpeg_back_to_ppm",
     {SOURCE_JPEG},
     {"@src.jpg", "@back.ppm"},
     0,
     "",
     "",
     {{"back.ppm", PPM_NEAR_SOURCE}}},
    {"ppm_to_png",
     {SOURCE_PPM},
     {"@src.ppm", "@out.png"},
     0,
     "",
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},
    {"png_back_to_ppm_lossless",
     {SOURCE_PNG},
     {"@src.png", "@back.ppm"},
     0,
     "",
     "",
     {{"back.ppm", PPM_EQUALS_SOURCE}}},
    {"relative_output_lands_in_working_directory",
     {SOURCE_PPM},
     {"@src.ppm", "rel.png"},
     0,
     "",
     "",
     {{"rel.png", PNG_SOURCE_SIZE}}},

    // ---- failures and the warning rule ---------------------------------------
    // ConvertImageCommand fails with an error (OptionError after the
    // FileOpenError): result false, severity >= 400 -> status 1.
    {"missing_input",
     {},
     {"@absent.ppm", "@out.jpg"},
     1,
     REPORT("unable to open image `[^\n]*absent\\.ppm': No such file or directory")
         REPORT("no images defined"),
     "",
     {{"out.jpg", ABSENT}}},
    {"missing_input_regarded",
     {},
     {"-regard-warnings", "@absent.ppm", "@out.jpg"},
     1,
     REPORT("unable to open image `[^\n]*absent\\.ppm'") REPORT("no images defined"),
     "",
     {{"out.jpg", ABSENT}}},
    // Fails with only warnings recorded. ConvertImageCommand ANDs into its
    // result, for every input, "an image came back and no error is recorded".
    // ImageMagick 6.9's PNG reader gives back no image for the cut PNG and
    // records nothing in the caller's record: libpng's "Read Exception" (and
    // its short-IDAT warning) go to the image's own exception record, which
    // is destroyed with the image ("-debug Exception,Coder" shows them). So
    // the result becomes false; the cut JPEG before it decodes with libjpeg's
    // end-of-data warnings only, so the conversion goes on and the output is
    // written, yet the command returns false with a warning severity (325).
    // Every row that reads a bad input puts a readable one first: what the
    // library does after a first input it cannot read is no rule of the front
    // end's (see the library's behaviours below).
    {"fails_with_only_warnings",
     {CUT_PNG, CUT_JPEG},
     {"@cut.jpg", "@cut.png", "@out.png"},
     0,
     CUT_JPEG_WARNINGS,
     "",
     {{"out.png", PNG_NOISE_SIZE}}},
    {"fails_with_only_warnings_regarded",
     {CUT_PNG, CUT_JPEG},
     {"-regard-warnings", "@cut.jpg", "@cut.png", "@out.png"},
     1,
     CUT_JPEG_WARNINGS,
     "",
     {{"out.png", PNG_NOISE_SIZE}}},
    // The same false result with nothing recorded at all (severity 0): the
    // other input is a good PPM. CatchException is called but has nothing
    // to say, so stderr stays empty.
    {"fails_with_nothing_recorded",
     {CUT_PNG, SOURCE_PPM},
     {"@src.ppm", "@cut.png", "@out.png"},
     0,
     "",
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},
    {"fails_with_nothing_recorded_regarded",
     {CUT_PNG, SOURCE_PPM},
     {"+regard-warnings", "@src.ppm", "@cut.png", "@out.png"},
     1,
     "",
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},
    // Mixed case is the front end's only: the conversion command would reject
    // "+Regard-Warnings", so it is hidden from it as the key of "-set KEY VALUE".
    {"regard_warnings_mixed_case_hidden_from_convert",
     {CUT_PNG, SOURCE_PPM},
     {"@src.ppm", "@cut.png", "-set", "+Regard-Warnings", "x", "@out.png"},
     1,
     "",
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},
    // Succeeds with a warning recorded: the cut JPEG alone. The reader hands
    // back the partly decoded image with the CorruptImageWarning, the PNG is
    // written and the command returns true; a true result is never turned
    // false, so "-regard-warnings" changes nothing, and the warnings are
    // reported either way.
    {"succeeds_with_warning",
     {CUT_JPEG},
     {"@cut.jpg", "@out.png"},
     0,
     CUT_JPEG_WARNINGS,
     "",
     {{"out.png", PNG_NOISE_SIZE}}},
    {"succeeds_with_warning_regarded",
     {CUT_JPEG},
     {"-regard-warnings", "@cut.jpg", "@out.png"},
     0,
     CUT_JPEG_WARNINGS,
     "",
     {{"out.png", PNG_NOISE_SIZE}}},
    // Succeeds with an error recorded: "-process" with a filter module that
    // does not exist records a ModuleError (455), but convert ignores the
    // filter's result and returns true. True stays true: status 0, reported.
    {"succeeds_with_error_recorded",
     {SOURCE_PPM},
     {"-regard-warnings", "@src.ppm", "-process", "nosuchfilter", "@out.png"},
     0,
     REPORT("unable to load module `nosuchfilter[^\n]* @ error/module\\.c/"),
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},

    // ---- repetitions ----------------------------------------------------------
    {"bench_0_runs_nothing",
     {SOURCE_PPM},
     {"-bench", "0", "@src.ppm", "@out.jpg"},
     0,
     "",
     "",
     {{"out.jpg", ABSENT}}},
    {"bench_0_of_a_failing_conversion",
     {},
     {"-bench", "0", "@absent.ppm", "@out.jpg"},
     0,
     "",
     "",
     {{"out.jpg", ABSENT}}},
    {"bench_1_no_performance_line",
     {SOURCE_PPM},
     {"-bench", "1", "@src.ppm", "@out.jpg"},
     0,
     "",
     "",
     {{"out.jpg", JPEG_SOURCE_SIZE}}},
    {"bench_3",
     {SOURCE_PPM},
     {"-bench", "3", "@src.ppm", "@out.jpg"},
     0,
     PERF,
     "",
     {{"out.jpg", JPEG_SOURCE_SIZE}}},
    // "+BENCH" is the front end's word (2 repetitions, performance line), but
    // ConvertImageCommand itself matches its options by their letters and
    // rejects "+BENCH": both repetitions report it and fail.
    {"plus_upper_case_bench_recognised",
     {SOURCE_PPM},
     {"+BENCH", "2", "@src.ppm", "@out.jpg"},
     1,
     REPORT("unrecognized option `\\+BENCH'") REPORT("unrecognized option `\\+BENCH'") PERF,
     "",
     {{"out.jpg", ABSENT}}},
    // Hidden from the conversion command as the key of "-set KEY VALUE", the
    // same words reach only the front end: the conversion succeeds twice.
    {"plus_upper_case_bench_hidden_from_convert",
     {SOURCE_PPM},
     {"@src.ppm", "-set", "+BENCH", "2", "@out.jpg"},
     0,
     PERF,
     "",
     {{"out.jpg", JPEG_SOURCE_SIZE}}},
    // The library takes a value only after "-bench": after "+bench" it reads the
    // count as an input file, which does not exist; it still writes the good
    // input read before it, and both repetitions fail.
    {"plus_bench_count_read_as_input_by_library",
     {SOURCE_PPM},
     {"@src.ppm", "+bench", "2", "@out.png"},
     1,
     "(" REPORT("unable to open image `2'") REPORT("no decode delegate") "){2}" PERF,
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},
    // The library checks the values itself: "2abc" is a count of 2 here, but not
    // a number to the library; an unknown event name is refused as well.
    {"bench_value_refused_by_library",
     {SOURCE_PPM},
     {"-bench", "2abc", "@src.ppm", "@out.png"},
     1,
     "(" REPORT("invalid argument for option `-bench': 2abc") "){2}" PERF,
     "",
     {{"out.png", ABSENT}}},
    {"debug_value_refused_by_library",
     {SOURCE_PPM},
     {"-debug", "Nonsense", "@src.ppm", "@out.png"},
     1,
     REPORT("unrecognized event type `Nonsense'"),
     "",
     {{"out.png", ABSENT}}},
    // "--bench" is not the front end's (its name would be "-bench"): one
    // repetition (one report for "--bench"), no performance line. The
    // conversion command takes "--bench" and "2" for input files, reports
    // them (the library tries "2" twice), still writes the good input read
    // before them and fails.
    {"double_hyphen_bench_not_recognised",
     {SOURCE_PPM},
     {"@src.ppm", "--bench", "2", "@out.jpg"},
     1,
     REPORT("unable to open image `--bench'") REPORT("no decode delegate") "(" REPORT(
         "unable to open image `2'") "|" REPORT("no decode delegate") ")+",
     "",
     {{"out.jpg", JPEG_SOURCE_SIZE}}},
    // -5: no conversion, but the count read as unsigned is 2^32-5 > 1.
    {"bench_negative_performance_line_only",
     {SOURCE_PPM},
     {"-bench", "-5", "@src.ppm", "@out.jpg"},
     0,
     PERF,
     "",
     {{"out.jpg", ABSENT}}},
    {"bench_not_a_number_is_0",
     {SOURCE_PPM},
     {"-bench", "abc", "@src.ppm", "@out.jpg"},
     0,
     "",
     "",
     {{"out.jpg", ABSENT}}},
    // "-regard-warnings" consumed as the count reads as 0.
    {"bench_takes_regard_warnings_as_count",
     {CUT_PNG, SOURCE_PPM},
     {"-bench", "-regard-warnings", "@cut.png", "@src.ppm", "@out.png"},
     0,
     "",
     "",
     {{"out.png", ABSENT}}},
    // As the second-to-last argument "-bench" takes the last one as its count
    // (two repetitions); the conversion command finds no output name.
    {"bench_second_to_last_takes_last",
     {SOURCE_PPM},
     {"@src.ppm", "-bench", "2"},
     1,
     REPORT("missing an image filename `2'") REPORT("missing an image filename `2'") PERF,
     "",
     {{"2", ABSENT}}},
    // As the last argument it is never examined: one repetition.
    {"bench_last_not_examined",
     {SOURCE_PPM},
     {"@src.ppm", "@out.jpg", "-bench"},
     1,
     REPORT("unable to open image `[^\n]*out\\.jpg'") REPORT("missing an image filename `-bench'"),
     "",
     {{"out.jpg", ABSENT}}},
    // Every repetition runs after a failure and the last decides: twice the
    // error, status 1.
    {"every_repetition_runs_after_failure",
     {},
     {"-bench", "2", "@absent.ppm", "@out.jpg"},
     1,
     "(" REPORT("unable to open image `[^\n]*absent\\.ppm'")
         REPORT("no images defined") "){2}" PERF,
     "",
     {{"out.jpg", ABSENT}}},
    // The first repetition fails (later.png does not exist yet), flattens the
    // good input alone and writes it as later.png with "-write"; the second and
    // third read it too and succeed: one report, status 0. A status taken from
    // any failed repetition instead of the last one would be 1.
    {"first_fails_last_succeeds",
     {SOURCE_PPM},
     {"-bench", "3", "@src.ppm", "@later.png", "-flatten", "-write", "@later.png", "@out.png"},
     0,
     REPORT("unable to open image `[^\n]*later\\.png'") PERF,
     "",
     {{"later.png", PNG_SOURCE_SIZE}, {"out.png", PNG_SOURCE_SIZE}}},

    // ---- no argument, one argument ----------------------------------------------
    // Nothing is scanned; the conversion runs once and prints its usage.
    {"no_argument_usage_once", {}, {}, 0, "", TextCheck(ONCE, "Usage: imgconv \\[options"), {}},
    {"single_bench_not_scanned",
     {},
     {"-bench"},
     0,
     "",
     TextCheck(ONCE, "Usage: imgconv \\[options"),
     {}},

    // ---- the log event mask ---------------------------------------------------------
    {"debug_mask_reaches_log",
     {SOURCE_PPM},
     {"-debug", "Trace", "@src.ppm", "@out.png"},
     0,
     TRACE_LOG,
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},
    // As the key of "-set", "-debug" is never seen by the conversion command,
    // so any log output comes from the front end's own SetLogEventMask.
    {"debug_mask_from_front_end_alone",
     {SOURCE_PPM},
     {"@src.ppm", "-set", "+DEBUG", "Trace", "@out.png"},
     0,
     TRACE_LOG,
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},
    // Every "debug" calls SetLogEventMask in order: the last mask is in force.
    {"debug_masks_in_order_none_last",
     {SOURCE_PPM},
     {"@src.ppm", "-set", "-debug", "Trace", "-set", "-debug", "None", "@out.png"},
     0,
     "",
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},
    {"debug_masks_in_order_trace_last",
     {SOURCE_PPM},
     {"@src.ppm", "-set", "-debug", "None", "-set", "-debug", "Trace", "@out.png"},
     0,
     TRACE_LOG,
     "",
     {{"out.png", PNG_SOURCE_SIZE}}},

    // ---- standard input -------------------------------------------------------------
    // The first repetition reads standard input to its end and writes the output;
    // the second finds nothing left to read and fails, and the last one decides.
    {"bench_from_standard_input_second_fails",
     {SOURCE_PNG},
     {"-bench", "2", "-", "@out.png"},
     1,
     REPORT("no decode delegate for this image format `'") REPORT("no images defined") PERF,
     "",
     {{"out.png", PNG_SOURCE_SIZE}},
     "src.png"},
};

void PrintTo(const CliRow& row, std::ostream* out) { *out << row.name; }

// The scratch directory of the support library's fixture: `work` is the programs' working
// directory, `magick-tmp` is the library's temporary directory (MAGICK_TEMPORARY_PATH), which
// every test expects empty at its end, and `bin` holds "imgconv" for the shell examples.
class Scratch : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    scratch_ = dir_;
    work_ = scratch_ / "work";
    magick_tmp_ = scratch_ / "magick-tmp";
    bin_ = scratch_ / "bin";
    for (const fs::path& dir : {work_, magick_tmp_, bin_}) fs::create_directory(dir);
    fs::create_symlink(IMGCONV_PATH, bin_ / "imgconv");
  }

  void TearDown() override {
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(magick_tmp_))
      left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "the library left " << left.size() << " temporary file(s), "
                              << (left.empty() ? "" : left[0]);
    ScratchTest::TearDown();
  }

  std::string expand(const std::string& arg) const {
    if (!arg.empty() && arg[0] == '@') return (work_ / arg.substr(1)).string();
    return arg;
  }

  Launch launch(const std::vector<std::string>& argv) {
    Launch launch;
    launch.argv = argv;
    launch.cwd = work_.string();
    launch.env.push_back({"MAGICK_TEMPORARY_PATH", magick_tmp_.string()});
    return launch;
  }

  // imgconv with the given arguments ("@name" expanded), standard input from
  // `stdin_file` in the work directory or from /dev/null.
  RunResult run(const std::vector<std::string>& args, const char* stdin_file = nullptr) {
    std::vector<std::string> argv = {IMGCONV_PATH};
    for (const std::string& arg : args) argv.push_back(expand(arg));
    Launch program = launch(argv);
    if (stdin_file) program.stdin_path = (work_ / stdin_file).string();
    return result_of(run_launch(program));
  }

  // A command line for bash in the work directory, with "imgconv" on the path;
  // standard output and standard error merged into `out`, as a terminal shows them.
  RunResult shell(const std::string& command) {
    Launch program = launch({"/bin/bash", "-c", command});
    program.merge_output = true;
    const char* path = std::getenv("PATH");
    program.env.push_back({"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")});
    return result_of(run_launch(program));
  }

  // A fixture conversion by imgconv itself, which must succeed silently.
  void convert_fixture(const std::string& from, const std::string& to) {
    RunResult result = run({"@" + from, "@" + to});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.err, "");
  }

  void cut_in_half(const std::string& name) {
    Bytes bytes = read_file(work_ / name);
    ASSERT_GT(bytes.size(), 1000u);
    bytes.resize(bytes.size() / 2);
    write_file(work_ / name, bytes);
  }

  void make(Fixture fixture) {
    switch (fixture) {
      case SOURCE_PPM: write_file(work_ / "src.ppm", ppm_bytes(source_)); break;
      case SOURCE_JPEG:
        make(SOURCE_PPM);
        convert_fixture("src.ppm", "src.jpg");
        break;
      case SOURCE_PNG:
        make(SOURCE_PPM);
        convert_fixture("src.ppm", "src.png");
        break;
      case CUT_JPEG:
        write_file(work_ / "noise.ppm", ppm_bytes(noise_));
        convert_fixture("noise.ppm", "cut.jpg");
        cut_in_half("cut.jpg");
        break;
      case CUT_PNG:
        write_file(work_ / "noise.ppm", ppm_bytes(noise_));
        convert_fixture("noise.ppm", "cut.png");
        cut_in_half("cut.png");
        break;
      case PHOTO:
        write_file(work_ / "photo.ppm", ppm_bytes(gradient(800, 600)));
        convert_fixture("photo.ppm", "photo.png");
        convert_fixture("photo.ppm", "photo.jpg");
        fs::remove(work_ / "photo.ppm");
        break;
      case GOOD_JPEG:
        if (!fs::exists(work_ / "photo.jpg")) make(PHOTO);
        fs::copy_file(work_ / "photo.jpg", work_ / "good.jpg");
        break;
      case SMALL_JPEG:
        write_file(work_ / "small.ppm", ppm_bytes(noise(640, 480)));
        convert_fixture("small.ppm", "small.jpg");
        break;
    }
  }

  void check(const Expected& expected) {
    fs::path path = work_ / expected.file;
    SCOPED_TRACE(path.string());
    if (expected.check == ABSENT) {
      EXPECT_FALSE(fs::exists(path));
      return;
    }
    ASSERT_TRUE(fs::is_regular_file(path));
    Bytes bytes = read_file(path);
    int width = 0, height = 0;
    Picture picture;
    switch (expected.check) {
      case ABSENT: break;
      case JPEG_SOURCE_SIZE:
        ASSERT_TRUE(jpeg_size(bytes, &width, &height));
        EXPECT_EQ(width, source_.width);
        EXPECT_EQ(height, source_.height);
        break;
      case PNG_SOURCE_SIZE:
        ASSERT_TRUE(png_size(bytes, &width, &height));
        EXPECT_EQ(width, source_.width);
        EXPECT_EQ(height, source_.height);
        break;
      case PNG_NOISE_SIZE:
        ASSERT_TRUE(png_size(bytes, &width, &height));
        EXPECT_EQ(width, noise_.width);
        EXPECT_EQ(height, noise_.height);
        break;
      case PPM_EQUALS_SOURCE:
        ASSERT_TRUE(parse_ppm(bytes, &picture));
        EXPECT_EQ(picture.width, source_.width);
        EXPECT_EQ(picture.height, source_.height);
        EXPECT_TRUE(picture.rgb == source_.rgb);
        break;
      case PPM_NEAR_SOURCE:
        ASSERT_TRUE(parse_ppm(bytes, &picture));
        ASSERT_EQ(picture.width, source_.width);
        ASSERT_EQ(picture.height, source_.height);
        EXPECT_LT(mean_abs_difference(picture, source_), 6.0);
        break;
    }
  }

  const Picture source_ = gradient(32, 24);
  const Picture noise_ = noise(96, 64);
  fs::path scratch_, work_, magick_tmp_, bin_;
};

class Cli : public Scratch, public ::testing::WithParamInterface<CliRow> {};

TEST_P(Cli, Row) {
  const CliRow& row = GetParam();
  for (Fixture fixture : row.fixtures) {
    make(fixture);
    if (HasFatalFailure()) return;
  }

  RunResult result = run(row.args, row.stdin_file);

  EXPECT_EQ(result.status, row.status) << "stderr:\n" << result.err;
  EXPECT_TRUE(text_passes(result.err, row.err))
      << "stderr:\n"
      << result.err.substr(0, 4000) << "\ndoes not match:\n"
      << row.err.pattern;
  EXPECT_TRUE(text_passes(result.out, row.out))
      << "stdout (" << result.out.size() << " bytes) does not match:\n"
      << row.out.pattern;
  for (const Expected& expected : row.files) check(expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Cli, ::testing::ValuesIn(cli_rows),
                         [](const ::testing::TestParamInfo<CliRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- what the suite takes from the library --------------------------------------------

// The rows above and the pages' examples rest on these behaviours of ImageMagick 6's
// conversion command, not on anything of the front end's; a security update of the
// library may change any of them, so each is named here and no row leans on more:
// - an input that cannot be opened, or that the library reads as no image, is
//   reported ("unable to open image", "no decode delegate") and passed over when a
//   readable input came before it; the conversion writes the rest and answers
//   failure. (When the first input cannot be read, builds differ: Debian's
//   6.9.11.60+dfsg-1.6+deb12u17 then reads no image at all, older ones went on. Every
//   row therefore puts a readable input first.)
// - a truncated PNG is read as no image with nothing recorded in the caller's record,
//   so the conversion answers failure with severity 0 (the manual page's warning rule;
//   pinned by the test below);
// - a truncated JPEG decodes as far as it goes, with libjpeg's end-of-data warnings
//   recorded as CorruptImageWarning, and the conversion succeeds;
// - option words are the library's with a lower-case first letter only, and only
//   "-bench" and "-debug" take a value; "+bench" takes none;
// - "-process" with a filter module that does not exist records a ModuleError and the
//   conversion still answers success;
// - standard input ("-") is read to its end once, so a second repetition finds it empty;
// - the library removes its temporary files on every path, also on a write error and
//   when a signal ends it with the signal's number as the exit status.
// Messages are matched by their leading words only, never by the library's line numbers.

// The warning rule of the manual page shows a conversion that fails with nothing
// recorded: a truncated PNG after a good input. Should the library ever record
// something for it, or stop reading it as no image, this test names the behaviour that
// changed, and the rows and examples built on it are to be revisited.
TEST_F(Scratch, LibraryReadsATruncatedPngAsNoImageAndRecordsNothing) {
  make(SOURCE_PPM);
  make(CUT_PNG);
  if (HasFatalFailure()) return;
  RunResult plain = run({"@src.ppm", "@cut.png", "-append", "@out.png"});
  EXPECT_EQ(plain.err, "") << "the library now records something for a truncated PNG";
  EXPECT_EQ(plain.status, 0) << "a conversion that failed with nothing recorded is a success";
  check({"out.png", PNG_SOURCE_SIZE});  // the good input alone: the PNG added no image
  RunResult regarded = run({"-regard-warnings", "@src.ppm", "@cut.png", "-append", "@out.png"});
  EXPECT_EQ(regarded.status, 1)
      << "the library no longer answers failure for a truncated PNG read as no image";
  EXPECT_EQ(regarded.err, "");
}

// ---- a reader that goes away ----------------------------------------------------------

// `imgconv small.jpg png:- | head -c 100`: head leaves after 100 bytes of a PNG far
// larger than the pipe holds, so the library's next write meets a closed pipe. It
// must be a write error the library reports and cleans up after (status 1, its
// temporary file removed: Scratch checks the library's directory), not the end of
// the process by SIGPIPE (status 141 in the shell), also under -bench.
TEST_F(Scratch, ClosedPipeIsAWriteErrorAndLeavesNoTemporaryFile) {
  make(SMALL_JPEG);
  for (const char* bench : {"", "-bench 3 "}) {
    SCOPED_TRACE(bench);
    RunResult result =
        shell(std::string("imgconv ") + bench +
              "small.jpg png:- | head -c 100 > head.out; echo \"status ${PIPESTATUS[0]}\"");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(
        text_passes(result.out, TextCheck(CONTAINS, "unable to write blob `-': Broken pipe")))
        << result.out;
    EXPECT_TRUE(text_passes(result.out, TextCheck(CONTAINS, "\nstatus 1\n$"))) << result.out;
    EXPECT_EQ(fs::file_size(work_ / "head.out"), 100u);
  }
}

// A handler, not an ignored signal: an ignored SIGPIPE would be inherited across exec by
// the programs the library starts. A decode delegate of the test's own (delegates.xml under
// MAGICK_CONFIGURE_PATH) records the signals its process ignores, then hands the picture on.
TEST_F(Scratch, DelegateStartsWithBrokenPipeNotIgnored) {
  make(SOURCE_PPM);
  fs::copy_file(work_ / "src.ppm", work_ / "in.rec");
  const fs::path config = scratch_ / "config", record = work_ / "ignored.txt";
  fs::create_directory(config);
  const std::string delegates =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<delegatemap>\n"
      "  <delegate decode=\"sigrecord\" command=\"grep SigIgn /proc/self/status &gt; '" +
      record.string() + "'; cp '%i' '%o'\"/>\n</delegatemap>\n";
  write_file(config / "delegates.xml", text_bytes(delegates));
  Launch program =
      launch({IMGCONV_PATH, "sigrecord:" + (work_ / "in.rec").string(), expand("@out.png")});
  program.env.push_back({"MAGICK_CONFIGURE_PATH", config.string()});
  const RunResult result = result_of(run_launch(program));
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(fs::exists(record)) << "the delegate did not run: " << result.err;
  const std::string line = text_of(read_file(record));
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
  EXPECT_TRUE(fs::exists(work_ / "out.png"));
}

// ---- signals ------------------------------------------------------------------------

// The library's own handlers end the process with the signal's number as its exit
// status (so a calling shell loop goes on) and remove its temporary files. The
// signal comes while the conversion waits for the rest of its input from a FIFO,
// which the library opened inside the conversion, so its handlers are in place.
TEST_F(Scratch, SignalsEndWithTheSignalNumberAsStatus) {
  make(SOURCE_PNG);
  Bytes png = read_file(work_ / "src.png");
  const std::pair<int, int> rows[] = {{SIGINT, 2}, {SIGTERM, 15}, {SIGHUP, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(strsignal(row.first));
    fs::path fifo = work_ / "slow.png";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Launch program = launch({IMGCONV_PATH, fifo.string(), expand("@out.png")});
    Running running = start_program(program);
    const pid_t pid = running.pid;
    int writer = open(fifo.c_str(), O_WRONLY);  // returns once imgconv opened it
    ASSERT_GE(writer, 0);
    // Half the file, well inside what a pipe holds, so the write cannot block.
    ASSERT_EQ(write(writer, png.data(), png.size() / 2), static_cast<ssize_t>(png.size() / 2));
    usleep(200 * 1000);
    kill(pid, row.first);
    RunResult result = result_of(finish_program(running));
    close(writer);
    EXPECT_EQ(result.status, row.second) << result.err;
    EXPECT_FALSE(fs::exists(work_ / "out.png"));
  }
}

// ---- the performance line against a clock ---------------------------------------

// The first of two repetitions reads its input from a FIFO that a writer fills
// only after a pause, so the loop takes a known time that costs no CPU. The line
// must say so: count / rate is the time the loop took (no less than the pause, no
// more than the process lived), and the CPU figure stays far below it.
TEST_F(Scratch, PerformanceLineMeasuresTheLoop) {
  const double pause = 1.0;
  make(SOURCE_PNG);
  Bytes png = read_file(work_ / "src.png");
  fs::path fifo = work_ / "slow.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::fflush(nullptr);
  pid_t writer = fork();
  if (writer == 0) {
    signal(SIGPIPE, SIG_IGN);
    for (int repetition = 0; repetition < 2; repetition++) {
      // The library keeps the first repetition's descriptor of the FIFO open, so
      // the second open here need not wait for the second repetition: it comes
      // only once the first has seen the end of its input, and the end stays
      // open a while after the write, until the second has opened and read it.
      if (repetition == 1) usleep(100 * 1000);
      int fd = open(fifo.c_str(), O_WRONLY);
      if (fd < 0) _exit(1);
      if (repetition == 0) usleep(static_cast<useconds_t>(pause * 1e6));
      if (write(fd, png.data(), png.size()) != static_cast<ssize_t>(png.size())) _exit(1);
      if (repetition == 1) usleep(500 * 1000);
      close(fd);
    }
    _exit(0);
  }
  ASSERT_GT(writer, 0);
  auto started = std::chrono::steady_clock::now();
  RunResult result = run({"-bench", "2", "@slow.png", "@out.png"});
  double lived = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  kill(writer, SIGKILL);  // in case a repetition never opened the FIFO
  waitpid(writer, nullptr, 0);

  ASSERT_EQ(result.status, 0) << result.err;
  double rate = 0, cpu = 0;
  long minutes = -1, seconds = -1;
  int used = 0;
  ASSERT_EQ(std::sscanf(result.err.c_str(), "Performance: %lfips %lfu %ld:%ld\n%n", &rate, &cpu,
                        &minutes, &seconds, &used),
            4)
      << result.err;
  EXPECT_EQ(static_cast<size_t>(used), result.err.size()) << result.err;
  double elapsed = 2 / rate;
  EXPECT_GE(elapsed, pause - 0.01) << result.err;
  EXPECT_LE(elapsed, lived + 0.01) << result.err;
  EXPECT_LT(cpu, elapsed / 4) << result.err;
  EXPECT_EQ(minutes, 0);
  EXPECT_GE(seconds, static_cast<long>(std::ceil(elapsed - 0.001)));
  EXPECT_LE(seconds, static_cast<long>(std::ceil(elapsed + 0.001)));
}

// ---- the pages' examples ------------------------------------------------------------

// An example is a "$ command" line in a console block of man/imgconv.1.in (between .EX
// and .EE) or of the README's imgconv section, followed by the lines it prints.
struct PageExample {
  std::string command;
  std::vector<std::string> shown;
};

// One block's examples run in order in one work directory.
using ExampleBlock = std::vector<PageExample>;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void add_example_line(const std::string& line, ExampleBlock* block) {
  if (line.compare(0, 2, "$ ") == 0)
    block->push_back({line.substr(2), {}});
  else if (!block->empty())
    block->back().shown.push_back(line);
}

// The roff escapes that appear in the page's examples.
std::string unescape_roff(std::string line) {
  const std::pair<const char*, const char*> escapes[] = {
      {"\\-", "-"}, {"\\(aq", "'"}, {"\\(ga", "`"}, {"\\(dq", "\""}, {"\\&", ""}, {"\\e", "\\"}};
  for (const auto& escape : escapes)
    for (size_t at; (at = line.find(escape.first)) != std::string::npos;)
      line.replace(at, std::strlen(escape.first), escape.second);
  return line;
}

std::vector<ExampleBlock> man_page_examples() {
  std::vector<ExampleBlock> blocks;
  bool inside = false;
  for (const std::string& line :
       lines_of(text_of(read_file(fs::path(IMGCONV_SOURCE_DIR) / "man/imgconv.1.in")))) {
    if (line == ".EX") {
      inside = true;
      blocks.emplace_back();
    } else if (line == ".EE") {
      inside = false;
    } else if (inside) {
      add_example_line(unescape_roff(line), &blocks.back());
    }
  }
  return blocks;
}

std::vector<ExampleBlock> readme_examples() {
  std::vector<ExampleBlock> blocks;
  bool section = false, inside = false;
  for (const std::string& line :
       lines_of(text_of(read_file(fs::path(IMGCONV_SOURCE_DIR) / "README.md")))) {
    if (line.compare(0, 3, "## ") == 0) section = line.compare(0, 11, "## imgconv:") == 0;
    if (!section) continue;
    if (line.compare(0, 3, "```") == 0) {
      inside = !inside;
      if (inside) blocks.emplace_back();
    } else if (inside) {
      add_example_line(line, &blocks.back());
    }
  }
  return blocks;
}

// A shown line is compared literally, except in the performance line, the
// library's log lines (which begin with a date) and its reports (which end with
// a line number of its source), where a run of digits stands for any run of
// digits: those are one machine's times, dates and process ids, or one version's.
std::string line_pattern(const std::string& shown) {
  bool digits_vary = shown.compare(0, 13, "Performance: ") == 0 ||
                     shown.compare(0, 9, "imgconv: ") == 0 ||
                     std::regex_search(shown, std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T"));
  std::string pattern;
  for (size_t i = 0; i < shown.size(); i++) {
    char c = shown[i];
    if (digits_vary && std::isdigit(static_cast<unsigned char>(c))) {
      while (i + 1 < shown.size() && std::isdigit(static_cast<unsigned char>(shown[i + 1]))) i++;
      pattern += "[0-9]+";
    } else if (std::strchr("\\^$.|?*+()[]{}", c)) {
      pattern += std::string("\\") + c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

class PageExamples : public Scratch {
 protected:
  // Every block gets a fresh work directory with the files the examples name.
  void run_blocks(const std::vector<ExampleBlock>& blocks, size_t least) {
    size_t examples = 0;
    for (const ExampleBlock& block : blocks) examples += block.size();
    // A page whose examples the reader no longer finds must not pass unseen.
    ASSERT_GE(examples, least);
    for (const ExampleBlock& block : blocks) {
      fs::remove_all(work_);
      fs::create_directory(work_);
      for (Fixture fixture : {PHOTO, GOOD_JPEG, CUT_PNG, CUT_JPEG}) {
        make(fixture);
        if (HasFatalFailure()) return;
      }
      for (const PageExample& example : block) {
        SCOPED_TRACE(example.command);
        RunResult result = shell(example.command);
        // An example that fails shows it (`; echo $?`, `|| echo`): the command
        // line itself ends with status 0.
        EXPECT_EQ(result.status, 0) << result.out;
        std::vector<std::string> printed = lines_of(result.out);
        ASSERT_EQ(printed.size(), example.shown.size()) << result.out;
        for (size_t i = 0; i < printed.size(); i++)
          EXPECT_TRUE(std::regex_match(printed[i], std::regex(line_pattern(example.shown[i]))))
              << "printed: " << printed[i] << "\npage:    " << example.shown[i];
      }
    }
  }
};

TEST_F(PageExamples, ManualPage) { run_blocks(man_page_examples(), 5); }

TEST_F(PageExamples, Readme) { run_blocks(readme_examples(), 3); }

}  // namespace
