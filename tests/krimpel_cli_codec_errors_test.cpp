// Codec errors of one file and of the run: broken and truncated input, a decoder error after
// the lossy output was written, no descriptor for the output, no memory for the rows. (A
// full disk, by a file-size limit or a small tmpfs, is one table in krimpel_faults_test.cpp.)
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// ---- codec errors ----------------------------------------------------------------

struct BrokenCase {
  const char* name;
  std::vector<std::string> options;
  Bytes content;
  std::string line;  // regular expression for the broken file's line
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
class BrokenInput : public Krimpel, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenInput, ErrorEndsOnlyThatFile) {
  const BrokenCase& c = GetParam();
  put("x.jpg", c.content);
  put("a.jpg", photo());
  const FileState before = state_of(at("x.jpg"));
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-t", "x.jpg", "a.jpg"});
  const ProcessResult r = run(args);
  EXPECT_EQ(r.exit_status, 0);
  const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
  EXPECT_TRUE(full_match(
      r.out, c.line + a_line + (quiet ? "" : R"(Average compression \(1 files\): [^\n]*\n)")));
  EXPECT_TRUE(unchanged(before, state_of(at("x.jpg"))));
  put("a.jpg", photo());
  EXPECT_TRUE(json_twin(args, r));
}

INSTANTIATE_TEST_SUITE_P(
    CodecErrors, BrokenInput,
    ::testing::Values(
        BrokenCase{"text_file", {}, text_bytes("hello, world"), quote_regex("x.jpg  [ERROR]\n")},
        BrokenCase{"text_file_verbose",
                   {"-v"},
                   text_bytes("hello, world"),
                   quote_regex("x.jpg  (Not a JPEG file: starts with 0x68 0x65)  [ERROR]\n")},
        BrokenCase{"empty_file_verbose",
                   {"-v"},
                   Bytes{},
                   quote_regex("x.jpg  (Empty input file)  [ERROR]\n")},
        BrokenCase{
            "text_file_quiet", {"-q"}, text_bytes("hello, world"), quote_regex("x.jpg  [ERROR]\n")},
        BrokenCase{"text_file_lossy",
                   {"-m90"},
                   text_bytes("hello, world"),
                   quote_regex("x.jpg  [ERROR]\n")},
        BrokenCase{"no_image_verbose",
                   {"-v"},
                   Bytes{0xFF, 0xD8, 0xFF, 0xD9},
                   quote_regex("x.jpg  (JPEG datastream contains no image)  [ERROR]\n")}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// A file cut short keeps its warning and its sizes, but the made-up rest of the
// picture never replaces it; -f still forces it in, as before.
TEST_F(Krimpel, TruncatedJpegIsAWarningAndReplacedOnlyWhenForced) {
  const Bytes image = photo();
  const Bytes cut = truncate_bytes(image, image.size() * 2 / 3);
  put("cut.jpg", cut);
  put("cut2.jpg", cut);
  put("cut3.jpg", cut);
  const ProcessResult quiet = run({"cut.jpg"});
  EXPECT_TRUE(
      full_match(quiet.out, quote_regex(head("cut.jpg", "64x48 24bit JFIF ", " [WARNING] ")) +
                                sizes_re + "skipped\\.\n"));
  const ProcessResult verbose = run({"-v", "cut2.jpg"});
  EXPECT_TRUE(full_match(verbose.out,
                         quote_regex("cut2.jpg 64x48 24bit JFIF  (Premature end of JPEG file) ") +
                             R"(( \([^)]*\) )* \[WARNING\] )" + sizes_re + "skipped\\.\n"));
  EXPECT_EQ(read_file(at("cut.jpg")), cut);
  EXPECT_EQ(read_file(at("cut2.jpg")), cut);
  const ProcessResult forced = run({"-f", "cut3.jpg"});
  EXPECT_TRUE(
      full_match(forced.out, quote_regex(head("cut3.jpg", "64x48 24bit JFIF ", " [WARNING] ")) +
                                 sizes_re + "optimized\\.\n"));
  const Bytes now = read_file(at("cut3.jpg"));
  EXPECT_LT(now.size(), cut.size());
  EXPECT_GT(decode_pixels(now).components, 0);
}

// A table definition that libjpeg rejects, standing after the image data: both
// passes read their file up to its end before any output exists (the lossy one
// once its rows are decoded, so that what follows the last scan counts before the
// verdict), and end it there.
Bytes bad_table_after_the_scan(const Bytes& jpeg) {
  Bytes bad(jpeg.begin(), jpeg.end() - 2);  // without the end-of-image marker
  const Bytes table = {0xFF, 0xC4, 0x00, 0x13, 0x00};
  bad.insert(bad.end(), table.begin(), table.end());
  bad.insert(bad.end(), 16, 0xFF);  // 4080 codes: more than a table can hold
  bad.push_back(0xFF);
  bad.push_back(0xD9);
  return bad;
}

TEST_F(Krimpel, DecoderErrorAfterTheLastScanComesBeforeAnyOutput) {
  put("x.jpg", bad_table_after_the_scan(photo()));
  put("y.jpg", bad_table_after_the_scan(photo()));
  put("a.jpg", photo(2));
  const FileState x = state_of(at("x.jpg")), y = state_of(at("y.jpg"));
  const ProcessResult lossless = run({"-v", "-v", "x.jpg"});
  EXPECT_EQ(lossless.out, "x.jpg 64x48 24bit JFIF  (Bogus Huffman table definition)  [ERROR]\n");
  EXPECT_EQ(lossless.err, "");
  const ProcessResult lossy = run({"-v", "-v", "-m90", "y.jpg", "a.jpg"});
  EXPECT_TRUE(full_match(
      lossy.out,
      quote_regex("y.jpg 64x48 24bit JFIF  (Bogus Huffman table definition)  [ERROR]\n") +
          "a\\.jpg 64x48 24bit JFIF  \\[OK\\] .*\n"));
  // No output was made for y.jpg; the next file renames its own.
  EXPECT_TRUE(
      full_match(lossy.err, quote_regex("Image quality limit set to: 90\n") +
                                R"(renaming: krimpel-\d+-\d+-[A-Za-z0-9]{6}\.tmp to a\.jpg\n)"));
  EXPECT_TRUE(unchanged(x, state_of(at("x.jpg"))));
  EXPECT_TRUE(unchanged(y, state_of(at("y.jpg"))));
  EXPECT_FALSE(same_coefficients(photo(2), read_file(at("a.jpg"))));
}

// No descriptor left for the output: opening it fails and ends the run.
struct NoDescriptorCase {
  const char* name;
  std::vector<std::string> options;
  const char* err;
};
void PrintTo(const NoDescriptorCase& c, std::ostream* os) { *os << c.name; }
class NoDescriptor : public Krimpel, public ::testing::WithParamInterface<NoDescriptorCase> {};

TEST_P(NoDescriptor, OutputCannotBeOpened) {
  put("a.jpg", photo());
  put("b.jpg", photo(2));
  const FileState a = state_of(at("a.jpg")), b = state_of(at("b.jpg"));
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {"a.jpg", "b.jpg"});
  Launch l = launch(args);
  l.only_standard_descriptors = true;
  l.descriptor_limit = 4;  // standard streams and the input
  // A leak checker run at exit needs descriptors of its own (sanitizer builds).
  l.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const ProcessResult r = run_launch(l);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, head("a.jpg"));
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_TRUE(unchanged(a, state_of(at("a.jpg"))));
  EXPECT_TRUE(unchanged(b, state_of(at("b.jpg"))));
}

INSTANTIATE_TEST_SUITE_P(
    OutputPlacement, NoDescriptor,
    ::testing::Values(NoDescriptorCase{"temporary", {}, "krimpel: error opening target file.\n"},
                      NoDescriptorCase{"lossy", {"-m90"}, "krimpel: error opening target file.\n"},
                      NoDescriptorCase{"dry_run", {"-n"}, "krimpel: error opening temp file.\n"}),
    [](const ::testing::TestParamInfo<NoDescriptorCase>& info) {
      return std::string(info.param.name);
    });

// A header that claims 30000x30000 pixels over a few kilobytes of data, in a file
// that 2.7 MB after its end make long enough for 21 million blocks: the lossy path
// asks for 2.7 GB of rows before it decodes anything, and under a 512 MB
// address-space limit that must end the run through die, with nothing written.
TEST_F(Krimpel, NoMemoryForTheRowsEndsTheRun) {
  if (KRIMPEL_SANITIZED) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
  Bytes huge = photo();
  for (size_t i = 2; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      huge[i + 5] = huge[i + 7] = 30000 >> 8;
      huge[i + 6] = huge[i + 8] = 30000 & 0xFF;
      break;
    }
  }
  huge = append_bytes(huge, Bytes(2700000, 0));
  put("huge.jpg", huge);
  put("a.jpg", photo(2));
  const FileState before = state_of(at("huge.jpg"));
  Launch l = launch({"-m80", "huge.jpg", "a.jpg"});
  l.address_space_limit = 512LL << 20;
  const ProcessResult r = run_launch(l);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "huge.jpg 30000x30000 24bit JFIF ");
  EXPECT_EQ(r.err, "krimpel: not enough memory.\n");
  EXPECT_TRUE(unchanged(before, state_of(at("huge.jpg"))));
  EXPECT_EQ(read_file(at("a.jpg")), photo(2));
}

// Under every address-space limit that lets the program get as far as naming the file, a run
// over a photo ends as a run may: the photo optimized, left with an error, or the run ended
// for memory (status 3); never by a signal, with no temporary file left and the photo intact
// or a complete result. Limits 2 KiB apart, from the least that names the file to the least
// that optimizes it: any allocation on the way may be the one that fails, and the stack a
// file needs must have been grown before the memory ran out.
TEST_F(Krimpel, EveryAddressSpaceLimitEndsTheRunCleanly) {
  if (KRIMPEL_SANITIZED)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limits";
  ImageSpec recipe;
  recipe.width = 640;
  recipe.height = 480;
  const Bytes input = make_jpeg(recipe);
  auto run_under = [&](long long kib) {
    put("a.jpg", input);
    Launch l = launch({"a.jpg"});
    l.address_space_limit = kib << 10;
    return run_launch(l);
  };
  long long kib = 1024;  // below this the dynamic loader alone fails
  while (run_under(kib).out.empty()) {
    kib += 256;
    ASSERT_LT(kib, 1LL << 20) << "the program never started";
  }
  int runs = 0;
  for (kib -= 256;; kib += 2) {
    const ProcessResult r = run_under(kib);
    SCOPED_TRACE(std::to_string(kib) + " KiB: " + r.out + r.err);
    if (r.out.empty() && r.err.empty()) {
      // It could not start (the loader, the stack it grows first), some 4 KiB either way
      // from run to run: it never reached the photo.
      EXPECT_EQ(read_file(at("a.jpg")), input);
      continue;
    }
    ++runs;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_TRUE(r.exit_status == 0 ||
                (r.exit_status == 3 && r.err == "krimpel: not enough memory.\n"));
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"a.jpg"});
    const Bytes now = read_file(at("a.jpg"));
    if (now != input) EXPECT_EQ(fate_of(now, input, false), Fate::lossless);
    if (r.out.find("optimized.") != std::string::npos || ::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(runs, 10) << "a narrow span of limits";
}

}  // namespace
