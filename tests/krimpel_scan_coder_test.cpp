// The band measurement of --progressive against the scans' own statistics: every band that
// one walk over a component measures has exactly the size that counting that band's scan
// alone gives, end-of-band runs longer than the standard allows included, also when walks
// share out the band ends; the scans of a
// layout counted in one walk have the statistics of each counted alone; and the short
// end-of-band runs a count finds, and the parts chosen for them; and scans whose runs pass
// the longest the standard allows, coded and read back by libjpeg; and the blocks' masks
// at the edges of their thresholds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scan_coder.h"

namespace {

struct Component {
  std::vector<JCOEF> coefficients;  // DCTSIZE2 per block, row by row
  std::vector<JBLOCKROW> rows;
  std::vector<BlockMasks> masks;
  ComponentBlocks blocks_view{};
  BlockView view{};
};

// Coefficients that thin out towards the high frequencies as in photos, `empty` blocks
// without any AC coefficient first, and now and then a block coded up to coefficient 63.
void make_component(int width, int height, double density, long empty, unsigned seed,
                    Component* out) {
  const size_t blocks = static_cast<size_t>(width) * height;
  out->coefficients.assign(blocks * DCTSIZE2, 0);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  for (size_t b = static_cast<size_t>(empty); b < blocks; ++b) {
    JCOEF* block = &out->coefficients[b * DCTSIZE2];
    block[0] = static_cast<JCOEF>(random() % 2000) - 1000;
    for (int k = 1; k < DCTSIZE2; ++k) {
      if (uniform(random) > density / (1 + k / 6.0)) continue;
      const int magnitude = 1 + static_cast<int>(random() % (k < 6 ? 900 : 20));
      block[k] = static_cast<JCOEF>(random() % 2 ? magnitude : -magnitude);
    }
    if (uniform(random) < 0.05) block[63] = 1;
  }
  for (int y = 0; y < height; ++y)
    out->rows.push_back(
        reinterpret_cast<JBLOCKROW>(&out->coefficients[static_cast<size_t>(y) * width * DCTSIZE2]));
  out->blocks_view = ComponentBlocks{out->rows.data(), width, height, 1, 1, 0, 0, 1, nullptr};
  out->view.components = 1;
  out->view.comp[0] = out->blocks_view;
  out->view.mcus_per_row = width;
  out->view.mcu_rows = height;
}

std::vector<int> all_points() {
  std::vector<int> points;
  for (int p = 1; p <= 64; ++p) points.push_back(p);
  return points;
}

struct MeasureCase {
  const char* name;
  int width, height;
  double density;
  long empty;  // leading blocks without AC coefficients
  int al;
  std::vector<int> points;
};

TEST(MeasureBands, EveryBandHasTheSizeOfItsOwnCount) {
  const std::vector<int> coarse = {1, 2, 3, 6, 9, 10, 13, 19, 64};
  const std::vector<int> fine = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                 16, 19, 20, 21, 22, 25, 28, 32, 36, 40, 45, 54, 64};
  const MeasureCase cases[] = {
      {"dense, every point", 40, 30, 0.9, 0, 0, all_points()},
      {"sparse, every point, two low bits", 40, 30, 0.3, 0, 2, all_points()},
      {"photo-like, fine points", 64, 48, 0.6, 100, 0, fine},
      {"one bit left, fine points", 64, 48, 0.6, 0, 1, fine},
      // 35,000 empty blocks: runs longer than 32,767 blocks, sent in two parts.
      {"long empty stretch, coarse points", 256, 160, 0.4, 35000, 0, coarse},
      {"empty but one block, every point", 16, 16, 0.5, 255, 0, all_points()},
  };
  // Each case twice: the walks finding each block's coefficients, and reading
  // them from the blocks' masks.
  for (int with_masks = 0; with_masks < 2; ++with_masks)
    for (const MeasureCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_masks ? ", masks" : ""));
      Component comp;
      make_component(c.width, c.height, c.density, c.empty, 7, &comp);
      if (with_masks) {
        comp.masks.resize(comp.coefficients.size() / DCTSIZE2);
        find_block_masks(comp.blocks_view, 0, c.height, comp.masks.data());
        comp.blocks_view.masks = comp.masks.data();
      }
      const int count = static_cast<int>(c.points.size());
      std::vector<long> bytes(DCTSIZE2 * DCTSIZE2);
      std::vector<long long> scratch(band_scratch_bytes(count) / sizeof(long long) + 1);
      ASSERT_TRUE(measure_ac_first_bands(comp.blocks_view, c.al, c.points.data(), count,
                                         scratch.data(), bytes.data()));
      // The oracle: each band's own scan counted from the coefficients.
      ComponentBlocks plain = comp.blocks_view;
      plain.masks = nullptr;
      std::vector<bool> measured(DCTSIZE2 * DCTSIZE2);
      for (size_t i = 0; i < c.points.size(); ++i)
        for (size_t j = i + 1; j < c.points.size(); ++j) {
          const ScanSpec scan{1, {0}, c.points[i], c.points[j] - 1, 0, c.al};
          Histogram histogram;
          long long extra;
          ASSERT_TRUE(count_ac_first(plain, scan.ss, scan.se, c.al, &histogram, &extra));
          const long expected = scan_segment_bytes(comp.view, scan, &histogram) +
                                (scan_data_bits(comp.view, scan, &histogram, extra) + 7) / 8;
          const int at = (c.points[i] - 1) * DCTSIZE2 + c.points[j] - 1;
          measured[at] = true;
          EXPECT_EQ(bytes[at], expected) << "band " << scan.ss << "-" << scan.se;
        }
      for (int at = 0; at < DCTSIZE2 * DCTSIZE2; ++at)
        if (!measured[at]) {
          EXPECT_EQ(bytes[at], -1) << "band at " << at << " was not asked for";
        }
      // The ends shared out among three walks, each with scratch of its own, give the
      // same sizes, each walk writing its own bands only: measured whole by each walk, and
      // in two rounds, only the first walk counting the coefficients.
      const int cuts[] = {1, count / 3 > 1 ? count / 3 : 1, 2 * count / 3, count};
      for (int rounds = 1; rounds <= 2; ++rounds) {
        SCOPED_TRACE(rounds == 1 ? "ends shared out" : "ends shared out in two rounds");
        std::vector<long> shared(DCTSIZE2 * DCTSIZE2, -1);
        std::vector<std::vector<long long>> own(3);
        for (int part = 0; part < 3; ++part) {
          own[part].assign(band_scratch_bytes(count) / sizeof(long long) + 1, 0);
          if (cuts[part] >= cuts[part + 1]) continue;
          if (rounds == 1)
            ASSERT_TRUE(measure_ac_first_band_ends(comp.blocks_view, c.al, c.points.data(), count,
                                                   cuts[part], cuts[part + 1], own[part].data(),
                                                   shared.data()));
          else
            ASSERT_TRUE(walk_ac_first_band_ends(comp.blocks_view, c.al, c.points.data(), count,
                                                cuts[part], cuts[part + 1], part == 0,
                                                own[part].data()));
        }
        if (rounds == 2)
          for (int part = 0; part < 3; ++part)
            if (cuts[part] < cuts[part + 1])
              size_ac_first_band_ends(c.points.data(), count, cuts[part], cuts[part + 1],
                                      own[0].data(), own[part].data(), shared.data());
        EXPECT_EQ(shared, bytes);
      }
      // The scans of a layout, counted together in one walk as the coding
      // counts them: the bands between the points, and one band over them all.
      std::vector<int> ss, se;
      for (size_t i = 0; i + 1 < c.points.size(); ++i) {
        ss.push_back(c.points[i]);
        se.push_back(c.points[i + 1] - 1);
      }
      if (ss.size() < 63) {  // the most one walk takes
        ss.push_back(1);
        se.push_back(63);
      }
      const int scans = static_cast<int>(ss.size());
      std::vector<Histogram> together(scans);
      std::vector<long long> together_extra(scans);
      std::vector<Histogram*> histogram_of;
      std::vector<long long*> extra_of;
      for (int b = 0; b < scans; ++b) {
        histogram_of.push_back(&together[b]);
        extra_of.push_back(&together_extra[b]);
      }
      ASSERT_TRUE(count_ac_first_scans(comp.blocks_view, c.al, scans, ss.data(), se.data(),
                                       histogram_of.data(), extra_of.data(), nullptr));
      for (int b = 0; b < scans; ++b) {
        Histogram alone;
        long long alone_extra;
        ASSERT_TRUE(count_ac_first(plain, ss[b], se[b], c.al, &alone, &alone_extra));
        EXPECT_EQ(together_extra[b], alone_extra) << "band " << ss[b] << "-" << se[b];
        EXPECT_TRUE(std::equal(alone.count, alone.count + 256, together[b].count))
            << "band " << ss[b] << "-" << se[b];
      }
    }
}

// Every mask level at the edges of its threshold, the extreme values included
// (-32768 has no positive counterpart in a JCOEF), at every position of a block.
TEST(BlockMasks, EachLevelHoldsTheCoefficientsOfAtLeastItsThreshold) {
  static const int natural[DCTSIZE2] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  const JCOEF values[] = {0,  1, -1, 2, -2, 3,     -3,     4,      -4,   7,
                          -7, 8, -8, 9, -9, 32767, -32767, -32768, 1000, -15};
  const int value_count = static_cast<int>(sizeof values / sizeof values[0]);
  // One block for every shift of the values along the positions.
  Component comp;
  const int width = value_count;
  comp.coefficients.assign(static_cast<size_t>(width) * DCTSIZE2, 0);
  for (int b = 0; b < width; ++b)
    for (int n = 0; n < DCTSIZE2; ++n)
      comp.coefficients[static_cast<size_t>(b) * DCTSIZE2 + n] = values[(n + b) % value_count];
  comp.rows.push_back(reinterpret_cast<JBLOCKROW>(comp.coefficients.data()));
  const ComponentBlocks blocks{comp.rows.data(), width, 1, 1, 1, 0, 0, 1, nullptr};
  std::vector<BlockMasks> masks(width);
  find_block_masks(blocks, 0, 1, masks.data());
  for (int b = 0; b < width; ++b)
    for (int al = 0; al < mask_levels; ++al) {
      uint64_t expected = 0;
      for (int k = 0; k < DCTSIZE2; ++k) {
        const int v = comp.coefficients[static_cast<size_t>(b) * DCTSIZE2 + natural[k]];
        if ((v < 0 ? -v : v) >= 1 << al) expected |= 1ull << k;
      }
      EXPECT_EQ(masks[b].at_least[al], expected) << "block " << b << ", level " << al;
    }
}

// The sequential coding's statistics taken from the measuring (the DC first scan at Al 0 and
// each component's band 1-63) are those its own count gives: one component, and three in
// 4:2:0 whose luma leaves dummy blocks in the MCUs of the last column and row.
TEST(MeasureBands, SequentialStatisticsFromTheMeasuring) {
  for (int components : {1, 3}) {
    SCOPED_TRACE(components);
    Component comp[3];
    make_component(15, 11, 0.6, 20, 11, &comp[0]);
    make_component(8, 6, 0.4, 0, 12, &comp[1]);
    make_component(8, 6, 0.5, 3, 13, &comp[2]);
    BlockView view{};
    view.components = components;
    for (int c = 0; c < components; ++c) {
      view.comp[c] = comp[c].blocks_view;
      view.comp[c].dc_table = view.comp[c].ac_table = c > 0;
    }
    if (components > 1) {
      view.comp[0].h = view.comp[0].v = 2;
      view.mcus_per_row = 8;
      view.mcu_rows = 6;
    } else {
      view.mcus_per_row = 15;
      view.mcu_rows = 11;
    }
    ScanSpec dc{components, {0, 1, 2}, 0, 0, 0, 0};
    Histogram dc_slots[max_dc_levels * MAX_COMPS_IN_SCAN];
    long long dc_extra[max_dc_levels];
    bool dc_ok[max_dc_levels];
    count_dc_first_levels(view, dc, 1, dc_slots, dc_extra, dc_ok);
    ASSERT_TRUE(dc_ok[0]);
    const std::vector<int> points = {1, 2, 3, 6, 9, 10, 13, 19, 64};
    SequentialAc ac[3];
    for (int c = 0; c < components; ++c) {
      std::vector<long> bytes(DCTSIZE2 * DCTSIZE2, -1);
      std::vector<long long> scratch(band_scratch_bytes(9) / sizeof(long long) + 1);
      ASSERT_TRUE(measure_ac_first_band_ends(view.comp[c], 0, points.data(), 9, 1, 9,
                                             scratch.data(), bytes.data(), &ac[c]));
    }
    Histogram dc_from[MAX_COMPS_IN_SCAN], ac_from[MAX_COMPS_IN_SCAN];
    Histogram dc_counted[MAX_COMPS_IN_SCAN], ac_counted[MAX_COMPS_IN_SCAN];
    long long extra_from = 0, extra_counted = 0;
    sequential_from_bands(view, dc_slots, dc_extra[0], ac, dc_from, ac_from, &extra_from);
    ASSERT_TRUE(count_sequential(view, dc_counted, ac_counted, &extra_counted));
    EXPECT_EQ(extra_from, extra_counted);
    for (int t = 0; t < (components > 1 ? 2 : 1); ++t) {
      EXPECT_TRUE(std::equal(dc_from[t].count, dc_from[t].count + 256, dc_counted[t].count))
          << "DC table " << t;
      EXPECT_TRUE(std::equal(ac_from[t].count, ac_from[t].count + 256, ac_counted[t].count))
          << "AC table " << t;
    }
  }
}

TEST(MeasureBands, ACoefficientBeyondEightBitCategoriesCannotBeMeasured) {
  Component comp;
  make_component(8, 8, 0.5, 0, 3, &comp);
  comp.coefficients[20 * DCTSIZE2 + 5] = 1500;  // category 11 at no point transform, 10 at one
  std::vector<long> bytes(DCTSIZE2 * DCTSIZE2);
  const std::vector<int> points = all_points();
  std::vector<long long> scratch(band_scratch_bytes(64) / sizeof(long long) + 1);
  EXPECT_FALSE(
      measure_ac_first_bands(comp.blocks_view, 0, points.data(), 64, scratch.data(), bytes.data()));
  scratch.assign(scratch.size(), 0);
  EXPECT_TRUE(
      measure_ac_first_bands(comp.blocks_view, 1, points.data(), 64, scratch.data(), bytes.data()));
}

// Runs of empty blocks of one band as the coding sends them, counted from the coefficients
// alone: a run ends at the band's next nonempty block, at the component's end, or when it
// reaches 32,767 blocks.
ShortRuns runs_of_band(const Component& comp, int ss, int se, int al) {
  static const int zigzag[DCTSIZE2] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  ShortRuns runs{};
  long run = 0;
  auto end_run = [&] {
    if (run > 0 && run <= short_run_blocks) ++runs.count[run];
    run = 0;
  };
  const size_t blocks = comp.coefficients.size() / DCTSIZE2;
  for (size_t b = 0; b < blocks; ++b) {
    const JCOEF* block = &comp.coefficients[b * DCTSIZE2];
    int last = 0;
    for (int k = ss; k <= se; ++k)
      if ((block[zigzag[k]] < 0 ? -block[zigzag[k]] : block[zigzag[k]]) >> al) last = k;
    if (last) end_run();
    if (last < se && ++run == 32767) end_run();
  }
  end_run();
  return runs;
}

TEST(RunParts, ShortRunsAreCountedAsTheCodingSendsThem) {
  Component comp;
  make_component(300, 120, 0.4, 2000, 5, &comp);  // a stretch of empty blocks first
  // Runs of exactly 31 and 32 empty blocks in every band, between blocks coded to the end.
  for (int from : {3000, 4000}) {
    const int blocks = from == 3000 ? 31 : 32;
    for (int b = from - 1; b <= from + blocks; ++b)
      for (int k = 1; k < DCTSIZE2; ++k)
        comp.coefficients[static_cast<size_t>(b) * DCTSIZE2 + k] =
            b >= from && b < from + blocks ? 0 : 3;
  }
  const int ss[] = {1, 3, 6, 20, 1}, se[] = {2, 5, 19, 63, 63};
  constexpr int scans = 5;
  for (int al = 0; al <= 1; ++al) {
    Histogram histograms[scans];
    long long extra[scans];
    ShortRuns runs[scans];
    Histogram* histogram_of[scans];
    long long* extra_of[scans];
    ShortRuns* runs_of[scans];
    for (int b = 0; b < scans; ++b) {
      histogram_of[b] = &histograms[b];
      extra_of[b] = &extra[b];
      runs_of[b] = &runs[b];
    }
    ASSERT_TRUE(
        count_ac_first_scans(comp.blocks_view, al, scans, ss, se, histogram_of, extra_of, runs_of));
    long short_runs = 0;
    for (int b = 0; b < scans; ++b) {
      const ShortRuns expected = runs_of_band(comp, ss[b], se[b], al);
      for (int r = 1; r <= short_run_blocks; ++r) {
        EXPECT_EQ(runs[b].count[r], expected.count[r])
            << "runs of " << r << ", band " << ss[b] << "-" << se[b] << ", Al " << al;
        short_runs += expected.count[r] * (r > 1);
      }
    }
    EXPECT_GT(short_runs, 100) << "the fixture has few runs of 2 to 31 blocks";
  }
}

struct PartsCase {
  const char* name;
  std::vector<std::pair<int, long>> symbols;  // the whole runs' counts
  std::vector<std::pair<int, long>> runs;     // runs of r blocks
  bool in_parts;
  std::vector<std::pair<int, long>> coded;  // counts expected in parts
  std::vector<std::pair<int, int>> first;   // a run's expected first part
};

TEST(RunParts, PartsOnlyWhereTheyTakeFewerBits) {
  const PartsCase cases[] = {
      // Two- and three-block runs rare, one-block runs the commonest symbol: all single.
      {"rare_short_runs",
       {{0x00, 5000}, {0x01, 3000}, {0x02, 2000}, {0x10, 40}},
       {{1, 5000}, {2, 30}, {3, 10}},
       true,
       {{0x00, 5090}, {0x10, 0}, {0x01, 3000}, {0x02, 2000}},
       {{2, 1}, {3, 1}}},
      // Runs of two and three common: whole.
      {"common_short_runs",
       {{0x00, 100}, {0x01, 3000}, {0x10, 2000}},
       {{1, 100}, {2, 1500}, {3, 500}},
       false,
       {{0x00, 100}, {0x01, 3000}, {0x10, 2000}},
       {{2, 2}, {3, 3}}},
      // Runs beyond the short ones are never in parts, whatever their symbols cost.
      {"long_runs_whole",
       {{0x00, 5000}, {0x01, 3000}, {0x50, 3}},
       {{1, 5000}},
       false,
       {{0x00, 5000}, {0x50, 3}},
       {}},
  };
  for (const PartsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Histogram whole{};
    for (auto [symbol, count] : c.symbols) whole.count[symbol] = count;
    ShortRuns runs{};
    for (auto [blocks, count] : c.runs) runs.count[blocks] = count;
    Histogram coded;
    RunParts parts;
    EXPECT_EQ(choose_run_parts(whole, runs, &coded, &parts) > 0, c.in_parts);
    for (auto [symbol, count] : c.coded) EXPECT_EQ(coded.count[symbol], count) << symbol;
    for (auto [blocks, part] : c.first) EXPECT_EQ(parts.first[blocks], part) << blocks;
    if (!c.in_parts) {
      for (int r = 1; r <= short_run_blocks; ++r) EXPECT_EQ(parts.first[r], r);
    }
  }
}

// ---- the longest end-of-band runs, coded -----------------------------------------------

void append_scan(const BlockView& view, const ScanSpec& scan, const Histogram& slots,
                 std::vector<unsigned char>* jpeg) {
  ScanBytes out{};
  ASSERT_TRUE(encode_scan(view, scan, &slots, nullptr, &out));
  jpeg->insert(jpeg->end(), out.data, out.data + out.size);
  std::free(out.data);
}

// A grey image of 40,960 blocks, only its first ten with an AC coefficient (1, which only the
// refinement scan sends): the AC first scan at Al 1 and the refinement scan each end with a
// run of some 40,950 empty blocks, which must go as runs of at most 32,767. Coded with a DC
// scan into a file, read back by libjpeg without a warning, coefficient for coefficient.
TEST(LongestRuns, EndOfBandRunsPastTheLimitAreSplit) {
  constexpr int width = 256, height = 160;
  Component comp;
  make_component(width, height, 0, width * height, 1, &comp);  // all empty
  for (int b = 0; b < 10; ++b) {
    comp.coefficients[static_cast<size_t>(b) * DCTSIZE2] = static_cast<JCOEF>(b * 7 - 30);
    comp.coefficients[static_cast<size_t>(b) * DCTSIZE2 + 1 + b % 5] = b % 2 ? 1 : -1;
  }
  std::vector<unsigned char> jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  jpeg.insert(jpeg.end(), DCTSIZE2, 1);  // DQT: every step 1
  const unsigned char frame[] = {0xFF,
                                 0xC2,
                                 0x00,
                                 0x0B,
                                 0x08,
                                 (height * 8) >> 8,
                                 (height * 8) & 0xFF,
                                 (width * 8) >> 8,
                                 (width * 8) & 0xFF,
                                 0x01,
                                 0x01,
                                 0x11,
                                 0x00};
  jpeg.insert(jpeg.end(), frame, frame + sizeof frame);
  const int only = 0;
  Histogram dc_slots[max_dc_levels * MAX_COMPS_IN_SCAN] = {};
  long long dc_extra[max_dc_levels] = {};
  bool dc_ok[max_dc_levels] = {};
  const ScanSpec dc{1, {only}, 0, 0, 0, 0};
  count_dc_first_levels(comp.view, dc, 1, dc_slots, dc_extra, dc_ok);
  ASSERT_TRUE(dc_ok[0]);
  append_scan(comp.view, dc, dc_slots[0], &jpeg);
  Histogram first{}, refine{};
  long long extra = 0;
  ASSERT_TRUE(count_ac_first(comp.blocks_view, 1, 63, 1, &first, &extra));
  append_scan(comp.view, ScanSpec{1, {only}, 1, 63, 0, 1}, first, &jpeg);
  ASSERT_TRUE(count_ac_refine(comp.blocks_view, 1, 63, 0, &refine, &extra, nullptr));
  append_scan(comp.view, ScanSpec{1, {only}, 1, 63, 1, 0}, refine, &jpeg);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});

  jpeg_decompress_struct dinfo{};
  jpeg_error_mgr errors{};
  dinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&dinfo);
  jpeg_mem_src(&dinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  ASSERT_EQ(jpeg_read_header(&dinfo, TRUE), JPEG_HEADER_OK);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&dinfo);
  EXPECT_EQ(errors.num_warnings, 0);
  long differing = 0;
  for (int y = 0; y < height; ++y) {
    JBLOCKARRAY row = (*dinfo.mem->access_virt_barray)(
        reinterpret_cast<j_common_ptr>(&dinfo), arrays[0], static_cast<JDIMENSION>(y), 1, FALSE);
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < DCTSIZE2; ++k) differing += row[0][x][k] != comp.rows[y][x][k];
  }
  EXPECT_EQ(differing, 0);
  jpeg_destroy_decompress(&dinfo);
}

}  // namespace
