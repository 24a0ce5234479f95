// The layout choice of --progressive over measured scan sizes: the cheapest band split and
// number of low bits per component, the cheapest DC grouping, and of equal sizes always the
// earlier candidate in the fixed order.
#include <gtest/gtest.h>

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

}  // namespace
