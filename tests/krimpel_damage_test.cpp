// krimpel on input that would give less than it holds or ask for too much: a read
// error, image data the decoder lost, a progressive file cut at a scan boundary,
// and small files that ask for much work. Every original stays byte-identical
// unless -f forces a complete result in (or the result is lossless), and no
// temporary file remains.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>
#include <jerror.h>

#include "fault_injection.h"
#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

Bytes photo(int width, int height, unsigned seed, bool progressive = false) {
  ImageSpec recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.seed = seed;
  recipe.progressive = progressive;
  return make_jpeg(recipe);
}

// The sizes piece and the verdict, the sizes captured.
const std::string captured_sizes_re = R"((\d+) --> (\d+) bytes \(-?\d+\.\d\d%\), )";

// The scratch directory by its real path, as the program names it.
class Damage : public Krimpel {
 protected:
  std::string dir;
  void SetUp() override {
    Krimpel::SetUp();
    dir = dir_ = real_path(dir_);
  }
};

// What a table row expects of the file under test afterwards: the original, a complete
// result (decodes without a warning) with the coefficients libjpeg read, or a lossy pass's
// complete result (or its lossless retry's).
void expect_after(Fate after, const Bytes& now, const Bytes& original) {
  switch (after) {
    case Fate::original: EXPECT_EQ(now, original) << "the original was changed"; break;
    case Fate::lossless: EXPECT_EQ(fate_of(now, original, false), Fate::lossless); break;
    case Fate::lossy: EXPECT_TRUE(is_optimized(fate_of(now, original, true))); break;
    case Fate::damaged: ADD_FAILURE() << "no row expects a damaged file"; break;
  }
}

// ---- a read error -----------------------------------------------------------

class ReadError : public Damage, public ::testing::WithParamInterface<std::vector<std::string>> {};

// EIO from the second read of a 160 KB photo (strace injects it at the system
// call): the file ends with " [ERROR]", nothing replaces it, and the next file is
// optimized. Taken for the end of the file, the error had the rest of the picture
// made up grey and the photo replaced by it.
TEST_P(ReadError, EndsTheFileWithAnErrorAndKeepsTheOriginal) {
  const std::string strace = find_program("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const Bytes big = photo(1024, 768, 3), next = photo(64, 48, 4);
  ASSERT_GT(big.size(), 2u * 65536) << "fixture: the input must take several reads";
  put("a.jpg", big);
  put("b.jpg", next);
  const std::string log = at("strace.log");
  // LeakSanitizer cannot work under a tracer (the sanitizer build); leaks are the long runs'.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string no_leak_check =
      "ASAN_OPTIONS=" + std::string(asan && *asan ? asan + std::string(":") : "") +
      "detect_leaks=0";
  // Only the reads of a.jpg are traced and counted; the second one fails.
  std::vector<std::string> args = {strace, "-o", log, "-qq", "-P", at("a.jpg")};
  args.insert(args.end(), {"-e", "trace=read", "-e", "inject=read:error=EIO:when=2"});
  args.insert(args.end(), {"-E", no_leak_check, krimpel_path});
  for (const std::string& option : GetParam()) args.push_back(option);
  args.push_back(at("a.jpg"));
  args.push_back(at("b.jpg"));
  const ProcessResult r = run_program(args, dir);
  const Bytes traced = read_file(log);
  const std::string trace(traced.begin(), traced.end());
  unlink(log.c_str());
  if (trace.find("read(") == std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  if (trace.find("(INJECTED)") == std::string::npos) {
    if (!on_x86_64()) GTEST_SKIP() << "strace injects no errors on this architecture";
    FAIL() << "the read error was not injected:\n" << trace;
  }
  const bool json = !GetParam().empty() && GetParam()[0] == "--json";
  if (json) {
    // The file's reason tells the failed read from a file that is damaged, and --strict
    // counts it as the failure it is.
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(json_valid(r.out, dir));
    EXPECT_EQ(
        r.out.rfind("{\"file\":\"" + at("a.jpg") +
                        "\",\"status\":\"error\",\"error\":\"decoding\",\"reason\":\"read_error\"",
                    0),
        0u)
        << r.out;
  } else {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(quote_regex(at("a.jpg") + " 1024x768 24bit JFIF  [ERROR]\n" +
                                      at("b.jpg") + " 64x48 24bit JFIF  [OK] ") +
                          captured_sizes_re + "optimized\\.\n")))
        << r.out;
  }
  EXPECT_EQ(read_file(at("a.jpg")), big);
  const bool lossy = !GetParam().empty() && GetParam()[0] == "-m80";
  EXPECT_TRUE(is_optimized(fate_of(read_file(at("b.jpg")), next, lossy)));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadError,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-m80"},
                                           std::vector<std::string>{"--json", "--strict"}),
                         [](const auto& info) {
                           return std::string(info.param.empty()        ? "lossless"
                                              : info.param[0] == "-m80" ? "lossy"
                                                                        : "json_strict");
                         });

// ---- image data the decoder lost, and harmless warnings -----------------------

struct WarningCase {
  const char* name;
  std::vector<std::string> options;
  bool damaged;      // one 0xFF byte in the image data
  bool junk;         // three bytes in front of the scan header: a harmless first warning
  const char* head;  // the line between the name and " [WARNING] "
  const char* verdict;
  Fate after;
};

class Warnings : public Damage, public ::testing::WithParamInterface<WarningCase> {};

// One 0xFF byte turned into a restart marker ends the scan a third of the way in:
// libjpeg makes up the rest of the picture and the result is much smaller. The
// line keeps its warning and sizes, but the verdict is "skipped." and the file is
// left as it is, also when a harmless warning came first (the library passes only
// the first warning on); -f forces the result in. A harmless warning alone keeps
// the file optimized as before.
TEST_P(Warnings, DataLossKeepsTheOriginalUnlessForced) {
  const WarningCase& c = GetParam();
  Bytes input = photo(256, 192, 5);
  if (c.damaged) input = damage_one_byte(input, 0.3);
  if (c.junk) input = junk_before_marker(input, 0xDA, 3);
  ASSERT_GT(warning_count_of(input), 0) << "fixture: libjpeg must warn";
  put("x.jpg", input);
  std::vector<std::string> args = c.options;
  args.push_back("x.jpg");
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(r.out, m,
                       std::regex(quote_regex("x.jpg " + std::string(c.head) + " [WARNING] ") +
                                  captured_sizes_re + quote_regex(c.verdict) + "\n")))
      << r.out;
  EXPECT_LT(std::stol(m[2]), std::stol(m[1])) << "the result should have been smaller";
  expect_after(c.after, read_file(at("x.jpg")), input);
}

// The warnings as -v shows them: the junk is met while the header is read, the
// damage while the image data is.
const char* const plain = "256x192 24bit JFIF ";
const char* const with_hit_marker =
    "256x192 24bit JFIF  (Corrupt JPEG data: premature end of data segment) ";
const char* const with_extraneous =
    " (Corrupt JPEG data: 3 extraneous bytes before marker 0xda) 256x192 24bit JFIF ";

INSTANTIATE_TEST_SUITE_P(
    Cases, Warnings,
    ::testing::Values(
        WarningCase{"damaged", {}, true, false, plain, "skipped.", Fate::original},
        WarningCase{
            "damaged_verbose", {"-v"}, true, false, with_hit_marker, "skipped.", Fate::original},
        WarningCase{"damaged_lossy", {"-m80"}, true, false, plain, "skipped.", Fate::original},
        WarningCase{"damaged_dry_run", {"-n"}, true, false, plain, "skipped.", Fate::original},
        WarningCase{"damaged_forced", {"-f"}, true, false, plain, "optimized.", Fate::lossless},
        WarningCase{"harmless_then_damaged_verbose",
                    {"-v"},
                    true,
                    true,
                    with_extraneous,
                    "skipped.",
                    Fate::original},
        WarningCase{"harmless_only_verbose",
                    {"-v"},
                    false,
                    true,
                    with_extraneous,
                    "optimized.",
                    Fate::lossless},
        WarningCase{
            "harmless_only_lossy", {"-m80"}, false, true, plain, "optimized.", Fate::lossy}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- an undecodable Huffman code ----------------------------------------------

struct BadCodeCase {
  const char* name;
  std::vector<std::string> options;
  const char* verdict;
  Fate after;
};

class BadCode : public Damage, public ::testing::WithParamInterface<BadCodeCase> {};

// Six stuffed 0xFF put into the scan of a colour and of a grey photo early, in the
// middle and near its end: a bad code, which taking the 12 bytes out would repair.
// Every code is checked, wherever it falls: each file warns of it and is left as it
// was, unless -f forces a complete result in. libjpeg-turbo's fast Huffman path,
// which it takes while 512 bytes a block are buffered, decoded such a code as zero
// without a word, and the misread picture replaced the photo.
TEST_P(BadCode, FoundWhereverItFalls) {
  const BadCodeCase& c = GetParam();
  // A grey photo too: with one block an MCU, the fast path needs only 512 bytes buffered.
  ImageSpec grey;
  grey.width = 256;
  grey.height = 192;
  grey.seed = 5;
  grey.components = 1;
  const std::vector<std::tuple<std::string, Bytes, std::string>> photos = {
      {"", photo(256, 192, 5), "24bit"}, {"grey-", make_jpeg(grey), "8bit"}};
  const std::vector<std::pair<std::string, double>> places = {
      {"early.jpg", 0.05}, {"middle.jpg", 0.5}, {"end.jpg", 0.97}};
  std::vector<std::string> args = c.options;
  args.push_back("-v");
  std::string expected;
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const auto& [prefix, clean, depth] : photos)
    for (const auto& [place, fraction] : places) {
      const std::string name = prefix + place;
      inputs.emplace_back(name, insert_bad_code(clean, fraction));
      ASSERT_GT(warning_count_of(inputs.back().second), 0) << "fixture: libjpeg must warn";
      put(name, inputs.back().second);
      args.push_back(name);
      expected += quote_regex(name + " 256x192 " + depth +
                              " JFIF  (Corrupt JPEG data: bad Huffman code)  [WARNING] ") +
                  captured_sizes_re + quote_regex(c.verdict) + "\n";
    }
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(expected))) << r.out;
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    expect_after(c.after, read_file(at(name)), input);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BadCode,
    ::testing::Values(
        BadCodeCase{"lossless", {}, "skipped.", Fate::original},
        BadCodeCase{"progressive", {"--progressive"}, "skipped.", Fate::original},
        BadCodeCase{"lossy", {"-m80"}, "skipped.", Fate::original},
        BadCodeCase{"lossy_progressive", {"-m80", "--progressive"}, "skipped.", Fate::original},
        BadCodeCase{"forced", {"-f"}, "optimized.", Fate::lossy},
        BadCodeCase{"forced_lossy", {"-f", "-m80"}, "optimized.", Fate::lossy}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- bytes the decoder skips ----------------------------------------------------

enum class Padding { before_restart, after_scan, between_segments };
struct PaddingCase {
  const char* name;
  Padding where;
  bool progressive;  // a progressive photo (else sequential, with restart markers)
  std::vector<std::string> options;
  const char* warning;  // the -v text of the warning, a regular expression
  const char* verdict;
  Fate after;
};

class SkippedBytes : public Damage, public ::testing::WithParamInterface<PaddingCase> {};

// Sixteen zero bytes where the decoder skips them with JWRN_EXTRANEOUS_DATA. After a
// scan's data began, before an RST marker or the marker that ends the data (EOI, or
// the next table or scan of a progressive file), they mean the data was not read
// as it was written: the file is held back like any other that lost data, unless
// -f. Between header segments (before a table, before a later scan's header) they
// are a harmless habit of some writers, and the file is optimized as before.
TEST_P(SkippedBytes, InsideAScanHoldTheFileBack) {
  const PaddingCase& c = GetParam();
  ImageSpec recipe;
  recipe.width = 256;
  recipe.height = 192;
  recipe.seed = 5;
  recipe.progressive = c.progressive;
  recipe.restart_interval = c.where == Padding::before_restart ? 4 : 0;
  const Bytes clean = make_jpeg(recipe);
  Bytes input;
  switch (c.where) {
    case Padding::before_restart: input = junk_before_marker(clean, 0xD2, 16); break;
    case Padding::after_scan: input = junk_after_first_scan(clean, 16); break;
    case Padding::between_segments:
      input = c.progressive ? junk_before_marker(clean, 0xDA, 16, 2)
                            : junk_before_marker(clean, 0xC4, 16);
      break;
  }
  put("x.jpg", input);
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-v", "x.jpg"});
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Met while the header is read, the warning comes before the image's size.
  const std::string warning = std::string(" \\(Corrupt JPEG data: ") + c.warning + "\\) ";
  const bool in_header = c.where == Padding::between_segments && !c.progressive;
  const std::string head =
      in_header ? quote_regex("x.jpg ") + warning + quote_regex("256x192 24bit JFIF ")
                : quote_regex("x.jpg 256x192 24bit JFIF ") + warning;
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(head + quote_regex(" [WARNING] ") + captured_sizes_re +
                                         quote_regex(c.verdict) + "\n")))
      << r.out;
  expect_after(c.after, read_file(at("x.jpg")), input);
}

INSTANTIATE_TEST_SUITE_P(Cases, SkippedBytes,
                         ::testing::Values(PaddingCase{"before_a_restart_marker",
                                                       Padding::before_restart,
                                                       false,
                                                       {},
                                                       "16 extraneous bytes before marker 0xd2",
                                                       "skipped.",
                                                       Fate::original},
                                           PaddingCase{"before_the_end_of_image",
                                                       Padding::after_scan,
                                                       false,
                                                       {},
                                                       "\\d+ extraneous bytes before marker 0xd9",
                                                       "skipped.",
                                                       Fate::original},
                                           PaddingCase{"before_the_end_of_image_lossy",
                                                       Padding::after_scan,
                                                       false,
                                                       {"-m80"},
                                                       "\\d+ extraneous bytes before marker 0xd9",
                                                       "skipped.",
                                                       Fate::original},
                                           PaddingCase{"before_a_restart_marker_forced",
                                                       Padding::before_restart,
                                                       false,
                                                       {"-f"},
                                                       "16 extraneous bytes before marker 0xd2",
                                                       "optimized.",
                                                       Fate::lossless},
                                           PaddingCase{
                                               "after_a_progressive_scan",
                                               Padding::after_scan,
                                               true,
                                               {"-m80"},
                                               "\\d+ extraneous bytes before marker 0x[0-9a-f]{2}",
                                               "skipped.",
                                               Fate::original},
                                           PaddingCase{"between_header_segments",
                                                       Padding::between_segments,
                                                       false,
                                                       {},
                                                       "16 extraneous bytes before marker 0xc4",
                                                       "optimized.",
                                                       Fate::lossless},
                                           PaddingCase{"before_a_later_scan_header",
                                                       Padding::between_segments,
                                                       true,
                                                       {"-m80"},
                                                       "16 extraneous bytes before marker 0xda",
                                                       "optimized.",
                                                       Fate::lossy}),
                         [](const auto& info) { return std::string(info.param.name); });

// In the totals a damaged file counts as a file that saved nothing.
TEST_F(Damage, DamagedFileCountsAsSavingNothing) {
  const Bytes good = photo(64, 48, 6);
  put("bad.jpg", damage_one_byte(photo(256, 192, 5), 0.3));
  put("good.jpg", good);
  const ProcessResult r = run({"-t", "bad.jpg", "good.jpg"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex(quote_regex("good.jpg 64x48 24bit JFIF  [OK] ") + captured_sizes_re)))
      << r.out;
  const long in = std::stol(m[1]), out = std::stol(m[2]);
  char totals[128];
  std::snprintf(totals, sizeof totals, "Average compression (2 files): %0.2f%% (%0.0fk)\n",
                (in - out) * 100.0 / in / 2, (in - out) / 1024.0);
  EXPECT_NE(r.out.find("bad.jpg"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.rfind("Average")), totals);
}

// ---- each class of lost data on its own ----------------------------------------

// Files that raise one class of data-losing warning and no other: above all not the
// hit-marker warning of a scan cut short, which holds a file back by itself.
Bytes wrong_restart_number() {
  ImageSpec recipe;
  recipe.restart_interval = 1;
  // The third restart marker says RST6: the decoder resynchronizes past it.
  return renumber_restart(make_jpeg(recipe), 2, 6);
}
Bytes repeated_progressive_scan() { return repeat_scan(photo(64, 48, 11, true), 0); }
// A greyscale picture of two blocks: both are the last MCUs of the file, so every code in
// them is checked, however the decoder buffers its input.
Bytes two_gray_blocks() {
  ImageSpec recipe;
  recipe.width = 16;
  recipe.height = 8;
  recipe.components = 1;
  return make_jpeg(recipe);
}
// In standard Huffman tables, the scan written by hand: block 1 is DC difference 0 ("00") and
// end of block ("1010"); block 2 starts with 17 one-bits, which no code of the DC table begins
// (a bad code, taken for difference 0), then end of block, then five one-bits of padding.
Bytes bad_huffman_code() {
  return with_entropy_data(two_gray_blocks(), 0, {0x2B, 0xFF, 0x00, 0xFF, 0x00, 0x5F});
}
Bytes bad_arithmetic_code() { return with_bad_arithmetic_code(recode(two_gray_blocks(), true)); }
// A sequential scan whose header claims coefficients 0..62 only.
Bytes not_sequential_scan() { return with_scan_parameters(photo(64, 48, 13), 0, 0, 62, 0, 0); }
Bytes missing_eoi() {
  const Bytes whole = photo(64, 48, 14);
  return truncate_bytes(whole, whole.size() - 2);
}

struct LossCase {
  const char* name;
  Bytes (*make)();
  int code;             // the one warning code the file raises
  const char* message;  // its text, as -v shows it
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LostDataClass : public Damage, public ::testing::WithParamInterface<LossCase> {};

// Each class holds the file back on its own, lossless and lossy: "skipped." with the
// warning in the line, the original byte-identical, although the result (without the
// input's ICC profile) is smaller.
TEST_P(LostDataClass, HoldsTheFileBackOnItsOwn) {
  const LossCase& c = GetParam();
  const Bytes input = insert_segments(c.make(), {{0xE2, icc_payload(3000)}});
  const std::vector<int> codes = warning_codes_of(input);
  ASSERT_FALSE(codes.empty()) << "fixture: libjpeg must warn";
  for (int code : codes) ASSERT_EQ(code, c.code) << "fixture: a warning of another class";
  put("x.jpg", input);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-v"}, std::vector<std::string>{"-v", "-m80"}}) {
    SCOPED_TRACE(options.back());
    std::vector<std::string> args = options;
    args.push_back("x.jpg");
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m,
        std::regex("x\\.jpg [^\n]*" + quote_regex(std::string(" (") + c.message + ") ") +
                   "[^\n]* \\[WARNING\\]  \\(dropped icc 3004\\) " + captured_sizes_re +
                   "skipped\\.\n")))
        << r.out;
    EXPECT_LT(std::stol(m[2]), std::stol(m[1])) << "the result should have been smaller";
    EXPECT_EQ(read_file(at("x.jpg")), input) << "the original was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, LostDataClass,
    ::testing::Values(
        LossCase{"wrong_restart_number", wrong_restart_number, JWRN_MUST_RESYNC,
                 "Corrupt JPEG data: found marker 0xd6 instead of RST2"},
        LossCase{"repeated_progressive_scan", repeated_progressive_scan, JWRN_BOGUS_PROGRESSION,
                 "Inconsistent progression sequence for component 0 coefficient 0"},
        LossCase{"bad_huffman_code", bad_huffman_code, JWRN_HUFF_BAD_CODE,
                 "Corrupt JPEG data: bad Huffman code"},
        LossCase{"bad_arithmetic_code", bad_arithmetic_code, JWRN_ARITH_BAD_CODE,
                 "Corrupt JPEG data: bad arithmetic code"},
        LossCase{"not_sequential_scan", not_sequential_scan, JWRN_NOT_SEQUENTIAL,
                 "Invalid SOS parameters for sequential JPEG"},
        LossCase{"missing_eoi", missing_eoi, JWRN_JPEG_EOF, "Premature end of JPEG file"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a progressive file cut at a scan boundary --------------------------------

struct RefinementCase {
  const char* name;
  std::vector<std::string> options;
  bool cut;  // the last four of the ten scans are missing
  const char* line;
  Fate after;
};

class Refinement : public Damage, public ::testing::WithParamInterface<RefinementCase> {};

// A progressive file without its last refinement scans is valid and decodes
// without a warning, but libjpeg smooths its unrefined blocks, and would not
// smooth a sequential copy of the same coefficients: lossless, it is "skipped."
// unless -f. The lossy mode recompresses what the decoder shows, so it may
// replace it. (An ICC profile, which is dropped, makes every result smaller.)
TEST_P(Refinement, UnrefinedInputIsKeptLosslessly) {
  const RefinementCase& c = GetParam();
  Bytes input = photo(256, 192, 7, true);
  if (c.cut) input = keep_scans(input, 6);
  input = insert_segments(input, {{0xE2, icc_payload(6000)}});
  ASSERT_EQ(warning_count_of(input), 0) << "fixture: a valid file";
  put("p.jpg", input);
  std::vector<std::string> args = c.options;
  args.push_back("p.jpg");
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string line = c.line;  // "@" stands for the sizes piece
  const size_t sizes_at = line.find('@');
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex(quote_regex("p.jpg 256x192 24bit JFIF " + line.substr(0, sizes_at)) +
                 captured_sizes_re + quote_regex(line.substr(sizes_at + 1)) + "\n")))
      << r.out;
  EXPECT_LT(std::stol(m[2]), std::stol(m[1])) << "the result should have been smaller";
  expect_after(c.after, read_file(at("p.jpg")), input);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refinement,
    ::testing::Values(RefinementCase{"cut", {}, true, " [OK] @skipped.", Fate::original},
                      RefinementCase{"cut_verbose",
                                     {"-v"},
                                     true,
                                     " (progressive refinement incomplete)  [OK]  (dropped icc "
                                     "6004) @skipped.",
                                     Fate::original},
                      RefinementCase{
                          "cut_forced", {"-f"}, true, " [OK] @optimized.", Fate::lossless},
                      RefinementCase{"cut_lossy", {"-m80"}, true, " [OK] @optimized.", Fate::lossy},
                      RefinementCase{"complete", {}, false, " [OK] @optimized.", Fate::lossless}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- small files that ask for much work ---------------------------------------

struct HostileCase {
  const char* name;
  Hostile kind;
  std::vector<std::string> options;
  const char* line;  // up to " [ERROR]"
};

class HostileInput : public Damage, public ::testing::WithParamInterface<HostileCase> {};

// Each file is refused before the work it asks for: " [ERROR]" (with -v the
// bound it broke), the original untouched, and the run goes on.
TEST_P(HostileInput, RefusedAndTheRunGoesOn) {
  const HostileCase& c = GetParam();
  const Bytes input = hostile_jpeg(c.kind), next = photo(64, 48, 8);
  put("x.jpg", input);
  put("a.jpg", next);
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"x.jpg", "a.jpg"});
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(quote_regex(std::string(c.line) + " [ERROR]\n" +
                                                             "a.jpg 64x48 24bit JFIF  [OK] ") +
                                                 captured_sizes_re + "optimized\\.\n")))
      << r.out;
  EXPECT_EQ(read_file(at("x.jpg")), input);
  const bool lossy = !c.options.empty() && c.options[0] == "-m80";
  EXPECT_TRUE(is_optimized(fate_of(read_file(at("a.jpg")), next, lossy)));
}

const char* const scans_line =
    "x.jpg 4096x4096 8bit Unknown  (Corrupt JPEG data: premature end of data segment)  (Too "
    "many scans: a component in more than 32) ";
const char* const segments_line = "x.jpg  (Too many kept metadata segments: more than 1000) ";
const char* const grey_65500_line =
    "x.jpg 65500x65500 8bit JFIF  (Image of 67043344 blocks in a file of 280 bytes: less than a "
    "bit a block) ";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileInput,
    ::testing::Values(
        HostileCase{"scans", Hostile::scans, {"-v"}, scans_line},
        HostileCase{"scans_lossy", Hostile::scans, {"-m80", "-v"}, scans_line},
        HostileCase{"segments", Hostile::segments, {"-v"}, segments_line},
        HostileCase{"segments_lossy", Hostile::segments, {"-m80", "-v"}, segments_line},
        HostileCase{"dimensions",
                    Hostile::dimensions,
                    {"-v"},
                    "x.jpg 65500x65500 24bit JFIF  (Image needs 12277 MiB of memory: more than "
                    "the limit of 8192 MiB) "},
        HostileCase{"dimensions_lossy",
                    Hostile::dimensions,
                    {"-m80", "-v"},
                    "x.jpg 65500x65500 24bit JFIF  (Image needs 24552 MiB of memory: more than "
                    "the limit of 8192 MiB) "},
        HostileCase{"dimensions_quiet", Hostile::dimensions, {}, "x.jpg 65500x65500 24bit JFIF "},
        // Just under the memory bound, but a few hundred bytes cannot hold the blocks.
        HostileCase{"grey_65500", Hostile::grey_65500, {"-v"}, grey_65500_line},
        HostileCase{"grey_65500_progressive",
                    Hostile::grey_65500,
                    {"--progressive", "-v"},
                    grey_65500_line},
        HostileCase{"grey_65500_quiet", Hostile::grey_65500, {}, "x.jpg 65500x65500 8bit JFIF "},
        HostileCase{"colour_53000",
                    Hostile::colour_53000,
                    {"-v"},
                    "x.jpg 53000x53000 24bit JFIF  (Image of 65842563 blocks in a file of 427 "
                    "bytes: less than a bit a block) "},
        HostileCase{"grey_53000_lossy",
                    Hostile::grey_53000,
                    {"-m80", "-v"},
                    "x.jpg 53000x53000 8bit JFIF  (Image of 43890625 blocks in a file of 280 "
                    "bytes: less than a bit a block) "},
        HostileCase{"colour_37800_lossy_progressive",
                    Hostile::colour_37800,
                    {"-m80", "--progressive", "-v"},
                    "x.jpg 37800x37800 24bit JFIF  (Image of 33493163 blocks in a file of 427 "
                    "bytes: less than a bit a block) "},
        HostileCase{"colour_37800_forced",
                    Hostile::colour_37800,
                    {"-m80", "-f", "-v"},
                    "x.jpg 37800x37800 24bit JFIF  (Image of 33493163 blocks in a file of 427 "
                    "bytes: less than a bit a block) "}),
    [](const auto& info) { return std::string(info.param.name); });

// An arithmetic-coded file can hold a whole image in less than a bit a block (a
// flat one in almost nothing): a 2048x2048 grey image of quality 1 takes about
// 3.3 KB for its 65,536 blocks. Every result is Huffman-coded, at least a bit a
// block (8 KB), so none could replace it: it is refused before decoding, in the
// lossy mode too; -f asks for the result whatever its size, and gets it. A small
// arithmetic-coded photo with more bytes than that is read as any other.
TEST_F(Damage, ArithmeticCodingBelowABitABlock) {
  ImageSpec flat;
  flat.width = flat.height = 2048;
  flat.components = 1;
  flat.quality = 1;
  flat.arithmetic = true;
  const Bytes small = make_jpeg(flat);
  ASSERT_LT(small.size() * 8, 65536u) << "fixture: fewer bytes than blocks / 8";
  ImageSpec recipe;
  recipe.arithmetic = true;
  const Bytes photo_input = make_jpeg(recipe);
  ASSERT_EQ(warning_count_of(small), 0);
  put("flat.jpg", small);
  put("photo.jpg", photo_input);
  const std::string refused = quote_regex(
      "flat.jpg 2048x2048 8bit JFIF  (A result of 65536 blocks could never be "
      "smaller than the file's " +
      std::to_string(small.size()) + " bytes)  [ERROR]\n");
  for (const char* mode : {"", "-m80"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"-v", "flat.jpg", "photo.jpg"};
    if (*mode) args.insert(args.begin(), mode);
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(refused + quote_regex("photo.jpg 64x48 24bit JFIF ") + "[^\n]*\n")))
        << r.out;
    EXPECT_EQ(read_file(at("flat.jpg")), small);
  }
  const ProcessResult forced = run({"-f", "flat.jpg"});
  EXPECT_EQ(forced.exit_status, 0) << forced.err;
  EXPECT_TRUE(
      std::regex_match(forced.out, std::regex(quote_regex("flat.jpg 2048x2048 8bit JFIF  [OK] ") +
                                              captured_sizes_re + "optimized\\.\n")))
      << forced.out;
  EXPECT_EQ(fate_of(read_file(at("flat.jpg")), small, false), Fate::lossless);
  EXPECT_GT(read_file(at("flat.jpg")).size(), small.size());
}

// The bounds themselves are allowed: 32 scans of one component are read (and,
// all empty, lose data), the 33rd is refused; 1000 comments are kept byte for byte,
// the 1001st is refused.
TEST_F(Damage, BoundsAdmitWhatTheyName) {
  const Bytes scans32 = empty_scans_jpeg(64, 64, 32), scans33 = empty_scans_jpeg(64, 64, 33);
  put("scans32.jpg", scans32);
  put("scans33.jpg", scans33);
  std::vector<Segment> comments;
  for (int k = 0; k < 1000; ++k) {
    const std::string text = "comment " + std::to_string(k);
    comments.push_back({0xFE, text_bytes(text)});
  }
  const Bytes kept = insert_segments(photo(64, 48, 9), comments);
  comments.push_back({0xFE, {}});
  const Bytes refused = insert_segments(photo(64, 48, 9), comments);
  put("com1000.jpg", kept);
  put("com1001.jpg", refused);
  const ProcessResult r = run({"scans32.jpg", "scans33.jpg", "com1000.jpg", "com1001.jpg"});
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(quote_regex("scans32.jpg 64x64 8bit Unknown  [WARNING] ") + captured_sizes_re +
                 quote_regex("skipped.\nscans33.jpg 64x64 8bit Unknown  [ERROR]\n"
                             "com1000.jpg 64x48 24bit JFIF  [OK] ") +
                 captured_sizes_re + quote_regex("optimized.\ncom1001.jpg  [ERROR]\n"))))
      << r.out;
  const Bytes now = read_file(at("com1000.jpg"));
  EXPECT_TRUE(same_coefficients(kept, now));
  // A JFIF APP0 (the input's, and the one the output writes itself), then the comments in order.
  const std::vector<Segment> copied = metadata_segments(now), given = metadata_segments(kept);
  ASSERT_EQ(copied.size(), 1001u);
  ASSERT_EQ(given.size(), copied.size());
  for (size_t k = 1; k < copied.size(); ++k) {
    EXPECT_EQ(copied[k].code, given[k].code);
    EXPECT_EQ(copied[k].data, given[k].data);
  }
  EXPECT_EQ(read_file(at("scans32.jpg")), scans32);
  EXPECT_EQ(read_file(at("scans33.jpg")), scans33);
  EXPECT_EQ(read_file(at("com1001.jpg")), refused);
}

// The least a Huffman-coded file can hold is a bit a block: a header of exactly one bit
// a block for the file's size is read (and, its scan cut short, held back); one of a
// column of blocks more is refused.
TEST_F(Damage, ABitABlockIsAdmitted) {
  ImageSpec recipe;
  recipe.width = recipe.height = 16;
  recipe.components = 1;
  const Bytes small = make_jpeg(recipe);
  const int width = 8 * static_cast<int>(small.size());  // 64 rows: width / 8 * 8 blocks
  put("exact.jpg", with_dimensions(small, width, 64));
  put("short.jpg", with_dimensions(small, width + 8, 64));
  const ProcessResult r = run({"-v", "exact.jpg", "short.jpg"});
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(quote_regex("exact.jpg " + std::to_string(width) + "x64 8bit JFIF ") +
                        "[^\n]* \\[WARNING\\] " + captured_sizes_re + "skipped\\.\n" +
                        quote_regex("short.jpg " + std::to_string(width + 8) +
                                    "x64 8bit JFIF  (Image of " + std::to_string(width + 8) +
                                    " blocks in a file of " + std::to_string(small.size()) +
                                    " bytes: less than a bit a block)  [ERROR]\n"))))
      << r.out;
}

// The bounds count what they name. 40 scans of one component each are scans per component
// of 14, 13 and 13; 1,001 XMP segments are dropped, never held, so they count against no
// bound; a progressive header's coefficients are read whole before the first row of a lossy
// pass, so they count in its memory: 32768x32768 in 4:4:4 needs 6 GiB without them and 12 GiB
// with them.
TEST_F(Damage, BoundsCountWhatTheyBound) {
  std::vector<ScanScript> scans;
  const int bands[] = {13, 12, 12};
  for (int c = 0; c < 3; ++c) scans.push_back({{c}, 0, 0, 0, 0});
  for (int c = 0; c < 3; ++c)
    for (int b = 0; b < bands[c]; ++b)
      scans.push_back({{c}, 1 + 63 * b / bands[c], 63 * (b + 1) / bands[c], 0, 0});
  ASSERT_EQ(scans.size(), 40u);
  const Bytes scans40 = recode(photo(64, 48, 15), false, scans);
  ASSERT_EQ(warning_count_of(scans40), 0) << "fixture: a valid file";
  const Bytes xmp1001 =
      insert_segments(photo(64, 48, 16), std::vector<Segment>(1001, {0xE1, xmp_payload(100)}));
  put("scans40.jpg", scans40);
  put("xmp1001.jpg", xmp1001);
  const ProcessResult r = run({"scans40.jpg", "xmp1001.jpg"});
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(quote_regex("scans40.jpg 64x48 24bit JFIF  [OK] ") + captured_sizes_re +
                        quote_regex("optimized.\nxmp1001.jpg 64x48 24bit JFIF  [OK] ") +
                        captured_sizes_re + quote_regex("optimized.\n"))))
      << r.out;
  EXPECT_EQ(fate_of(read_file(at("scans40.jpg")), scans40, false), Fate::lossless);
  const Bytes xmp_result = read_file(at("xmp1001.jpg"));
  EXPECT_EQ(fate_of(xmp_result, xmp1001, false), Fate::lossless);
  EXPECT_EQ(metadata_segments(xmp_result).size(), 1u) << "only the output's own JFIF segment";

  ImageSpec recipe;
  recipe.h_samp = recipe.v_samp = 1;
  recipe.progressive = true;
  const Bytes huge = with_dimensions(make_jpeg(recipe), 32768, 32768);
  put("huge.jpg", huge);
  const ProcessResult lossy = run({"-m80", "-v", "huge.jpg"});
  EXPECT_EQ(lossy.out,
            "huge.jpg 32768x32768 24bit JFIF  (Image needs 12289 MiB of memory: more than the "
            "limit of 8192 MiB)  [ERROR]\n");
  EXPECT_EQ(read_file(at("huge.jpg")), huge);
}

}  // namespace
