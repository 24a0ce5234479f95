// krimpel over long runs: hundreds of mixed files per process under valgrind memcheck
// (LeakSanitizer in the sanitizer build), the peak memory of 1,000 files against the
// largest alone, and every file read as if it were the only one of its run.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

const std::string valgrind = VALGRIND_PATH;
constexpr bool sanitized = KRIMPEL_SANITIZED;

struct LongRunCase {
  const char* name;
  std::vector<std::string> options;
  bool lossy;
  bool use_dest;
  // RLIMIT_FSIZE of the run (-1: none). Under a limit, the files with large kept
  // comments end with a write error of the compressor.
  long long file_size_limit = -1;
};

int occurrences(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size()))
    ++n;
  return n;
}

class LongRun : public ScratchTest, public ::testing::WithParamInterface<LongRunCase> {};

// 300 files, a directory and a missing name in one run: every file gets its line,
// no memory error or leak is reported, and every file is original or optimized.
TEST_P(LongRun, MixedLibraryUnderMemoryChecker) {
  const LongRunCase& c = GetParam();
  std::vector<std::string> checker;
  if (sanitized) {
    // The program carries its own checker: ASan reports and LeakSanitizer runs at exit.
  } else if (!valgrind.empty()) {
    checker = {valgrind,
               "--tool=memcheck",
               "--quiet",
               "--error-exitcode=99",
               "--leak-check=full",
               "--show-leak-kinds=definite,indirect,possible",
               "--errors-for-leak-kinds=definite,indirect,possible",
               "--track-fds=no"};
  } else {
    GTEST_SKIP() << "neither valgrind nor a sanitizer build: no memory checker to run under";
  }
  const std::vector<UserFile> files = mixed_library(300);
  const std::string in = make_dir("in"), dest = make_dir("dest");
  make_dir("in/a-directory.jpg");
  for (const UserFile& f : files) write_file(in + "/" + f.name, f.original);
  const bool disk_fills = c.file_size_limit >= 0;
  std::vector<UserFile> filling;
  if (disk_fills) {
    // Two comments of 65,000 bytes take each result past the limit.
    for (int i = 0; i < 20; ++i) {
      ImageSpec recipe;
      recipe.seed = static_cast<unsigned>(1000 + i);
      const Bytes comment(65000, static_cast<unsigned char>('a' + i % 26));
      filling.push_back({"filling-" + std::to_string(i) + ".jpg",
                         insert_segments(make_jpeg(recipe), {{0xFE, comment}, {0xFE, comment}})});
      write_file(in + "/" + filling.back().name, filling.back().original);
    }
  }

  Launch launch;
  launch.argv = checker;
  launch.argv.push_back(krimpel_path);
  launch.argv.insert(launch.argv.end(), c.options.begin(), c.options.end());
  if (c.use_dest) launch.argv.push_back("-d" + dest);
  launch.argv.push_back(in + "/a-directory.jpg");
  launch.argv.push_back(in + "/missing.jpg");
  for (const UserFile& f : files) launch.argv.push_back(in + "/" + f.name);
  for (const UserFile& f : filling) launch.argv.push_back(in + "/" + f.name);
  launch.file_size_limit = c.file_size_limit;
  launch.ignore_sigxfsz = disk_fills;
  ProcessResult r = run_launch(launch);

  EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 20000);
  EXPECT_EQ(r.err, "krimpel: can't open " + in + "/missing.jpg\n") << r.err.substr(0, 20000);
  const int lines = occurrences(r.out, "\n"), optimized = occurrences(r.out, "optimized.\n"),
            errors = occurrences(r.out, " [ERROR]\n");
  EXPECT_EQ(lines, static_cast<int>(files.size() + filling.size()));
  EXPECT_GT(optimized, static_cast<int>(files.size()) / 2);
  EXPECT_GT(errors, 0);
  EXPECT_EQ(occurrences(r.out, " [Compress ERROR]\n"), static_cast<int>(filling.size()));
  for (const UserFile& f : filling) EXPECT_EQ(read_file(in + "/" + f.name), f.original) << f.name;
  const std::string out_dir = c.use_dest ? dest : in;
  for (const UserFile& f : files) {
    if (c.use_dest) {
      EXPECT_EQ(read_file(in + "/" + f.name), f.original) << f.name;
      struct stat st;
      if (stat((dest + "/" + f.name).c_str(), &st) != 0) continue;
    }
    // Not a JPEG, or past repair: the original. Everything else: a complete result.
    EXPECT_NE(fate_of(read_file(out_dir + "/" + f.name), f.original, c.lossy), Fate::damaged)
        << f.name;
  }
  EXPECT_EQ(temp_files_in(in), std::vector<std::string>{});
  EXPECT_EQ(temp_files_in(dest), std::vector<std::string>{});
  std::printf("long run %s: %zu files under %s, no memory error, no leak\n", c.name, files.size(),
              sanitized ? "ASan/LeakSanitizer" : "valgrind memcheck");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LongRun,
    ::testing::Values(LongRunCase{"lossless", {}, false, false},
                      LongRunCase{"lossy", {"-m70"}, true, false},
                      LongRunCase{
                          "lossy_retry_to_dest", {"-m100", "-p", "--strip-all"}, true, true},
                      LongRunCase{"lossy_disk_fills", {"-m70"}, true, false, 100000}),
    [](const auto& info) { return std::string(info.param.name); });

// The codec objects and every per-file buffer are reused or released: a run over
// 1,000 files needs no more memory than a run over the largest of them alone.
class LongRunMemory : public ScratchTest {};

TEST_F(LongRunMemory, PeakIsThatOfTheLargestFile) {
  if (sanitized) GTEST_SKIP() << "ASan's quarantine keeps freed memory on purpose";
  const std::string dir = dir_;
  ImageSpec large;
  large.width = 1600;
  large.height = 1200;
  large.progressive = true;
  write_file(dir + "/largest.jpg", make_jpeg(large));
  const std::vector<UserFile> files = mixed_library(999);
  for (const UserFile& f : files) write_file(dir + "/" + f.name, f.original);
  for (const char* mode : {"", "-m80"}) {
    SCOPED_TRACE(*mode ? mode : "lossless");
    write_file(dir + "/largest.jpg", make_jpeg(large));
    std::vector<std::string> one = {krimpel_path, "-n"};
    if (*mode) one.push_back(mode);
    std::vector<std::string> all = one;
    one.push_back(dir + "/largest.jpg");
    for (const UserFile& f : files) all.push_back(dir + "/" + f.name);
    all.push_back(dir + "/largest.jpg");  // last, after all the small ones
    long peak_one = 0, peak_all = 0;
    Launch launch;
    launch.argv = one;
    Running running = start_program(launch);
    ASSERT_EQ(finish_program(running, &peak_one).exit_status, 0);
    launch.argv = all;
    running = start_program(launch);
    ProcessResult r = finish_program(running, &peak_all);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // 1 MiB of slack for what a run over many files may page in once and for the
    // allocator's arrangement of rows of many widths; anything kept per file, a
    // kilobyte or more, would exceed it.
    EXPECT_LE(peak_all, peak_one + 1024)
        << "KiB: one file " << peak_one << ", 1,000 files " << peak_all;
    std::printf("peak memory %s: largest file alone %ld KiB, 1,000 files %ld KiB\n",
                *mode ? mode : "lossless", peak_one, peak_all);
  }
}

// A read error ends a lossy pass while its decoded rows are held (the only fatal
// decoder error that comes after them): they go with the file. strace fails
// every second read of the inputs, the first of each file being whole; a row
// buffer kept per file would add about 1.4 MB a file to the peak.
TEST_F(LongRunMemory, RowsOfFilesEndedByAReadErrorAreReleased) {
  if (sanitized) GTEST_SKIP() << "ASan's quarantine keeps freed memory on purpose";
  const std::string strace = find_program("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  ImageSpec recipe;
  recipe.width = 800;
  recipe.height = 600;
  recipe.quality = 97;
  const Bytes photo_bytes = make_jpeg(recipe);
  ASSERT_GT(photo_bytes.size(), 65536u * 1.5) << "each file must need more than one read";
  constexpr int count = 30;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(at("photo-" + std::to_string(i) + ".jpg"));
    write_file(names.back(), photo_bytes);
  }
  auto peak_of = [&](int files, ProcessResult* result) {
    Launch launch;
    launch.argv = {strace,       "-f",        "-qq",
                   "-o",         "/dev/null", "-e",
                   "trace=read", "-e",        "inject=read:error=EIO:when=2+2"};
    for (int i = 0; i < files; ++i) launch.argv.insert(launch.argv.end(), {"-P", names[i]});
    launch.argv.insert(launch.argv.end(), {krimpel_path, "-m80"});
    for (int i = 0; i < files; ++i) launch.argv.push_back(names[i]);
    Running running = start_program(launch);
    long peak = 0;
    *result = finish_program(running, &peak);
    return peak;
  };
  ProcessResult one, all;
  const long peak_one = peak_of(1, &one), peak_all = peak_of(count, &all);
  if (one.exit_status != 0 && one.out.empty())
    GTEST_SKIP() << "strace cannot trace here: " << one.err;
  if (one.out.find(" [ERROR]\n") == std::string::npos) {
    if (!on_x86_64()) GTEST_SKIP() << "strace injects no errors on this architecture";
    FAIL() << "the read error was not injected:\n" << one.out << one.err;
  }
  ASSERT_EQ(all.exit_status, 0) << all.err;
  int errors = 0;
  for (size_t at = all.out.find(" [ERROR]\n"); at != std::string::npos;
       at = all.out.find(" [ERROR]\n", at + 1))
    ++errors;
  EXPECT_EQ(errors, count) << all.out;
  for (const std::string& name : names) EXPECT_EQ(read_file(name), photo_bytes) << name;
  EXPECT_LE(peak_all, peak_one + 4096)
      << "KiB: one file " << peak_one << ", " << count << " files " << peak_all;
  std::printf("peak memory -m80 with read errors: one file %ld KiB, %d files %ld KiB\n", peak_one,
              count, peak_all);
}

// ---- nothing passes from one file to the next -----------------------------

// The file without the table segments a test names: every DHT, or the
// quantization table of one slot (taken out of the DQT segments that hold it).
Bytes without_tables(const Bytes& jpeg, bool huffman, int quant_slot) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    const int code = jpeg[i + 1];
    const size_t length = static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
    const size_t end = i + 2 + length;
    if (code == 0xDB) {
      Bytes kept;
      for (size_t t = i + 4; t < end;) {
        const size_t size = (jpeg[t] >> 4) == 0 ? 65 : 129;
        if ((jpeg[t] & 15) != quant_slot)
          kept.insert(kept.end(), jpeg.begin() + t, jpeg.begin() + t + size);
        t += size;
      }
      if (!kept.empty()) {
        out.insert(out.end(), {0xFF, 0xDB, static_cast<unsigned char>((kept.size() + 2) >> 8),
                               static_cast<unsigned char>((kept.size() + 2) & 255)});
        out.insert(out.end(), kept.begin(), kept.end());
      }
    } else if (!(huffman && code == 0xC4)) {
      out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + end);
    }
    i = end;
  }
  out.insert(out.end(), jpeg.begin() + i, jpeg.end());
  return out;
}

struct BorrowedTableCase {
  const char* name;
  bool huffman;    // the file has no DHT at all: the decoder's standard tables apply
  int quant_slot;  // the file lacks this quantization table (-1: none missing)
};

class NothingCarriesOver : public ScratchTest,
                           public ::testing::WithParamInterface<BorrowedTableCase> {};

// libjpeg keeps a decompressor's tables from one datastream to the next. A file
// that lacks a table (a frame cut from a motion-JPEG stream has no DHT; a damaged
// one may have lost a DQT) must come out as it does when it is alone, and never
// be decoded with the tables of the file before it: that "repairs" it into a
// different picture and replaces the user's file with it.
TEST_P(NothingCarriesOver, FileLackingATableIsReadAsIfAlone) {
  const BorrowedTableCase& c = GetParam();
  const std::string dir = dir_;
  ImageSpec before_spec;  // tables of its own: optimized Huffman codes, quality 31
  before_spec.quality = 31;
  before_spec.optimized = true;
  before_spec.h_samp = before_spec.v_samp = 1;
  before_spec.seed = 4;
  const Bytes before = make_jpeg(before_spec);
  const Bytes lacking = without_tables(make_jpeg(ImageSpec{}), c.huffman, c.quant_slot);

  write_file(dir + "/lacking.jpg", lacking);
  ProcessResult alone = run_program({krimpel_path, dir + "/lacking.jpg"});
  const Bytes alone_result = read_file(dir + "/lacking.jpg");
  write_file(dir + "/lacking.jpg", lacking);
  write_file(dir + "/before.jpg", before);
  ProcessResult after = run_program({krimpel_path, dir + "/before.jpg", dir + "/lacking.jpg"});
  const Bytes after_result = read_file(dir + "/lacking.jpg");

  ASSERT_EQ(alone.exit_status, 0) << alone.err;
  ASSERT_EQ(after.exit_status, 0) << after.err;
  // The same result line, the same file afterwards.
  EXPECT_TRUE(after.out.size() >= alone.out.size() &&
              after.out.compare(after.out.size() - alone.out.size(), alone.out.size(), alone.out) ==
                  0)
      << "alone:\n"
      << alone.out << "after another file:\n"
      << after.out;
  EXPECT_EQ(after_result, alone_result);
  if (alone_result != lacking) {
    EXPECT_TRUE(same_coefficients(lacking, after_result));
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, NothingCarriesOver,
                         ::testing::Values(BorrowedTableCase{"no_huffman_tables", true, -1},
                                           BorrowedTableCase{"no_chroma_quantization_table", false,
                                                             1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
