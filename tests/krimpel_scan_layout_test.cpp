// The layout choice of --progressive over measured scan sizes: the cheapest band split and
// number of low bits per component, the cheapest DC grouping, and of equal sizes always the
// earlier candidate in the fixed order. Then the tables shared between scans: merged where that
// saves bytes, never more than four in use at once, always decodable.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "scan_layout.h"

namespace {

// Sizes where nothing is measured but what a test sets.
AcSizes unmeasured_ac() {
  AcSizes sizes;
  for (auto& al : sizes.first)
    for (auto& from : al)
      for (long& bytes : from) bytes = -1;
  for (long& bytes : sizes.refine) bytes = -1;
  return sizes;
}

// Every band costs a fixed overhead plus its coefficients; then one layout is made cheaper.
AcSizes linear_ac(long per_scan, long per_coefficient) {
  AcSizes sizes = unmeasured_ac();
  for (int al = 0; al <= max_ac_low_bits; ++al)
    for (int i = 0; i < band_point_count; ++i)
      for (int j = i + 1; j < band_point_count; ++j)
        sizes.first[al][i][j] = per_scan + per_coefficient * (band_points[j] - band_points[i]);
  for (int bit = 1; bit <= max_ac_low_bits; ++bit) sizes.refine[bit] = per_scan;
  return sizes;
}

int point(int start) {
  for (int i = 0; i < band_point_count; ++i)
    if (band_points[i] == start) return i;
  ADD_FAILURE() << "no band point " << start;
  return 0;
}

TEST(AcPlan, OneBandWhenEveryScanCostsTheSame) {
  const AcSizes sizes = linear_ac(100, 10);
  AcPlan plan{};
  EXPECT_EQ(choose_ac_plan(sizes, &plan), 100 + 630);
  EXPECT_EQ(plan.low_bits, 0);
  ASSERT_EQ(plan.band_count, 1);
  EXPECT_EQ(plan.band_from[0], 0);
  EXPECT_EQ(ac_plan_bytes(sizes, plan), 730);
}

TEST(AcPlan, CheapestSplitAndLowBitsWin) {
  AcSizes sizes = linear_ac(100, 10);
  // At Al 2, bands 1-5, 6-12 and 13-63 together cost 700 (plus two refinements of 100): the
  // cheapest layout by 30 bytes.
  sizes.first[2][point(1)][point(6)] = 10;
  sizes.first[2][point(6)][point(13)] = 10;
  sizes.first[2][point(13)][band_point_count - 1] = 480;
  AcPlan plan{};
  EXPECT_EQ(choose_ac_plan(sizes, &plan), 700);
  EXPECT_EQ(plan.low_bits, 2);
  ASSERT_EQ(plan.band_count, 3);
  EXPECT_EQ(band_points[plan.band_from[0]], 1);
  EXPECT_EQ(band_points[plan.band_from[1]], 6);
  EXPECT_EQ(band_points[plan.band_from[2]], 13);
  EXPECT_EQ(ac_plan_bytes(sizes, plan), 700);
}

TEST(AcPlan, UnmeasuredScansAreNeverChosen) {
  AcSizes sizes = linear_ac(100, 10);
  sizes.first[0][0][band_point_count - 1] = -1;  // no whole band at Al 0
  for (int al = 1; al <= max_ac_low_bits; ++al) sizes.refine[al] = -1;
  AcPlan plan{};
  EXPECT_EQ(choose_ac_plan(sizes, &plan), 100 + 10 * (band_points[1] - 1) + 100 + 10 * 62);
  EXPECT_EQ(plan.low_bits, 0);
  EXPECT_EQ(plan.band_count, 2);
  const AcSizes none = unmeasured_ac();
  AcPlan untouched{};
  untouched.low_bits = 7;
  EXPECT_EQ(choose_ac_plan(none, &untouched), -1);
  EXPECT_EQ(untouched.low_bits, 7);
}

// Of equal sizes the earlier candidate wins: fewer low bits, then the earlier split.
TEST(AcPlan, TiesGoToTheEarlierCandidate) {
  AcSizes sizes = linear_ac(100, 10);
  sizes.first[1][0][band_point_count - 1] = 730 - 100;  // Al 1 with its refinement: 730 too
  AcPlan plan{};
  EXPECT_EQ(choose_ac_plan(sizes, &plan), 730);
  EXPECT_EQ(plan.low_bits, 0);
  // Two splits of equal cost at Al 0, both cheaper than one band: the earlier split point wins.
  sizes = linear_ac(100, 10);
  sizes.first[0][point(1)][point(3)] = 50;
  sizes.first[0][point(3)][band_point_count - 1] = 50;
  sizes.first[0][point(1)][point(6)] = 50;
  sizes.first[0][point(6)][band_point_count - 1] = 50;
  EXPECT_EQ(choose_ac_plan(sizes, &plan), 100);
  ASSERT_EQ(plan.band_count, 2);
  EXPECT_EQ(band_points[plan.band_from[1]], 3);
}

TEST(DcPlan, CheapestGroupingAndLowBits) {
  DcSizes sizes{};
  for (auto& grouping : sizes.first)
    for (long& bytes : grouping) bytes = 500;
  for (auto& grouping : sizes.refine)
    for (long& bytes : grouping) bytes = 50;
  sizes.first[1][1] = 380;  // interleaved at Al 1: 380 + 50
  DcPlan plan{};
  EXPECT_EQ(choose_dc_plan(sizes, &plan), 430);
  EXPECT_TRUE(plan.interleaved);
  EXPECT_EQ(plan.low_bits, 1);
  EXPECT_EQ(dc_plan_bytes(sizes, plan), 430);
  // Equal sizes: separate scans before interleaved, fewer low bits first.
  sizes.first[0][0] = 430;
  EXPECT_EQ(choose_dc_plan(sizes, &plan), 430);
  EXPECT_FALSE(plan.interleaved);
  EXPECT_EQ(plan.low_bits, 0);
  // A single-component image measures no interleaved scan.
  for (long& bytes : sizes.first[1]) bytes = -1;
  sizes.first[0][0] = 900;
  EXPECT_EQ(choose_dc_plan(sizes, &plan), 550);
  EXPECT_FALSE(plan.interleaved);
  EXPECT_EQ(plan.low_bits, 1);
}

TEST(Candidates, SmallestWinsAndTheEarlierOfEqualOnes) {
  const long sizes[] = {-1, 900, 800, 800, -1, 801};
  EXPECT_EQ(smallest_candidate(sizes, 6), 2);
  const long equal[] = {700, 700};
  EXPECT_EQ(smallest_candidate(equal, 2), 0);
  const long none[] = {-1, -1};
  EXPECT_EQ(smallest_candidate(none, 2), -1);
  EXPECT_EQ(smallest_candidate(sizes, 0), -1);
}

// ---- tables shared between scans --------------------------------------------------------
// Counts of `symbols` consecutive symbols from `from`, `each` times each.
Histogram counts_of(int from, int symbols, long each) {
  Histogram h{};
  for (int v = from; v < from + symbols; ++v) h.count[v] = each;
  return h;
}

// What a sharing costs by its own definition: every table's code over the counts of all its
// uses plus its bytes in a DHT segment, and 4 bytes for each scan that defines a table.
long long sharing_cost(const std::vector<TableUse>& uses, const TableShare& share) {
  long long bits = 0;
  std::set<int> defining;
  for (size_t u = 0; u < uses.size(); ++u) {
    if (share.group[u] != static_cast<int>(u)) continue;
    Histogram sum{};
    for (size_t v = 0; v < uses.size(); ++v)
      if (share.group[v] == static_cast<int>(u))
        for (int s = 0; s < 256; ++s) sum.count[s] += uses[v].counts->count[s];
    bits += optimal_code_bits(sum) + 8 * (17 + code_symbols(sum));
    defining.insert(uses[u].scan);
  }
  return bits + 32 * static_cast<long long>(defining.size());
}

// A decoder's view of the result: scan by scan, the tables its DHT segment defines (the first
// use of each table), then every use must find its own table under the number it names.
void expect_decodable(const std::vector<TableUse>& uses, const TableShare& share) {
  int holds[table_numbers] = {-1, -1, -1, -1};
  for (size_t u = 0; u < uses.size();) {
    size_t end = u;
    std::set<int> numbers_defined;
    for (; end < uses.size() && uses[end].scan == uses[u].scan; ++end) {
      const int g = share.group[end];
      ASSERT_LE(g, static_cast<int>(end));
      ASSERT_EQ(share.group[g], g);
      ASSERT_GE(share.number[end], 0);
      ASSERT_LT(share.number[end], table_numbers);
      if (g != static_cast<int>(end)) continue;
      EXPECT_TRUE(numbers_defined.insert(share.number[end]).second) << "one number twice in a scan";
      holds[share.number[end]] = g;
    }
    for (; u < end; ++u) EXPECT_EQ(holds[share.number[u]], share.group[u]) << "use " << u;
  }
}

struct ShareCase {
  const char* name;
  std::vector<TableUse> uses;
  std::vector<int> groups, numbers;  // expected
};

TEST(ShareTables, MergesWhereTheTableBytesOutweighTheCodeBits) {
  // Few, light counts: a table's 17 bytes and more outweigh the bits a merged code costs.
  const Histogram light = counts_of(0, 4, 10), light_too = counts_of(2, 4, 12);
  // Many counts over other symbols: merging them with anything costs more than a table.
  const Histogram heavy = counts_of(100, 3, 5000), heavy_too = counts_of(120, 3, 5000);
  const std::vector<ShareCase> cases = {
      {"two scans alike", {{0, &light, 0}, {1, &light_too, 0}}, {0, 0}, {0, 0}},
      {"two components of one scan", {{0, &light, 0}, {0, &light_too, 1}}, {0, 0}, {0, 0}},
      {"heavy tables stay apart", {{0, &heavy, 0}, {1, &heavy_too, 1}}, {0, 1}, {0, 1}},
      // The light table of scan 2 shares the first scan's table; the heavy one between keeps
      // its own number, which the shared table may not take.
      {"a heavy scan between",
       {{0, &light, 0}, {1, &heavy, 0}, {2, &light_too, 0}},
       {0, 1, 0},
       {0, 1, 0}},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    TableShare share{};
    const long long saved = share_tables(c.uses.data(), static_cast<int>(c.uses.size()), &share);
    EXPECT_EQ(std::vector<int>(share.group, share.group + c.uses.size()), c.groups);
    EXPECT_EQ(std::vector<int>(share.number, share.number + c.uses.size()), c.numbers);
    TableShare own{};
    for (size_t u = 0; u < c.uses.size(); ++u) own.group[u] = static_cast<int>(u);
    EXPECT_EQ(saved, sharing_cost(c.uses, own) - sharing_cost(c.uses, share));
    expect_decodable(c.uses, share);
  }
}

// Five tables each used twice, all five in use at scans 4 and 5: only four can be shared
// across, the fifth scan pair keeps two tables of its own.
TEST(ShareTables, AtMostFourTablesInUseAtOnce) {
  std::vector<Histogram> counts;
  for (int t = 0; t < 5; ++t) counts.push_back(counts_of(40 * t, 3, 2000));
  std::vector<TableUse> uses;
  for (int scan = 0; scan < 10; ++scan) uses.push_back({scan, &counts[scan % 5], 0});
  TableShare share{};
  EXPECT_GT(share_tables(uses.data(), static_cast<int>(uses.size()), &share), 0);
  int shared = 0;
  for (int u = 5; u < 10; ++u) shared += share.group[u] == u - 5;
  EXPECT_EQ(shared, 4);
  expect_decodable(uses, share);
}

// Random uses: the result is always decodable, and saves exactly what its costs say.
TEST(ShareTables, AnySharingIsDecodableAndSavesWhatItSays) {
  std::mt19937 random(3);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const int count = 2 + static_cast<int>(random() % 24);
    std::vector<Histogram> counts(static_cast<size_t>(count));
    std::vector<TableUse> uses;
    int scan = 0;
    for (int u = 0; u < count; ++u) {
      const int from = static_cast<int>(random() % 40),
                symbols = 1 + static_cast<int>(random() % 12);
      for (int v = from; v < from + symbols; ++v) counts[u].count[v] = 1 + random() % (1 + round);
      // Now and then a second table in one scan (as the luma and chroma tables of an
      // interleaved DC scan), under a number of its own.
      const bool second =
          u > 0 && random() % 3 == 0 && (u < 2 || uses[u - 2].scan != uses[u - 1].scan);
      if (u > 0 && !second) ++scan;
      uses.push_back(
          {scan, &counts[u], second ? 1 - uses[u - 1].number : static_cast<int>(random() % 2)});
    }
    TableShare share{};
    const long long saved = share_tables(uses.data(), count, &share);
    EXPECT_GE(saved, 0);
    TableShare own{};
    for (int u = 0; u < count; ++u) {
      own.group[u] = u;
      own.number[u] = uses[u].number;
    }
    EXPECT_EQ(saved, sharing_cost(uses, own) - sharing_cost(uses, share));
    if (saved == 0) {
      for (int u = 0; u < count; ++u) EXPECT_EQ(share.number[u], uses[u].number);
    }
    expect_decodable(uses, share);
  }
}

}  // namespace
