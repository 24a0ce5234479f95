// The choice of a progressive layout from measured scan sizes (--progressive):
// per component, which AC bands its first scans cover and how many low bits
// they leave for refinement scans; for DC, one scan for all components or one
// each, with or without successive approximation. Pure functions over sizes in
// bytes, so the choice depends on those sizes alone.
#pragma once

#include "scan_coder.h"

// Where an AC band may start: a band runs from one chosen point to the next
// chosen one less one, the last to 63. The points hold the splits that win on
// photos (single bands of coefficients 1 and 2, splits after 5, 8, 9 and 12)
// and one for the high frequencies; a point after 27 saved 0.0005 % on real
// photos for 4 % of the work.
constexpr int band_point_count = 64;
constexpr int band_points[band_point_count] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
    45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};
constexpr int max_ac_low_bits = 3;
// Where a refinement scan of 1-63 may be split in two bands (the first
// coefficient of the second band): luma and chroma each have the three at
// which most small photos split best, the commonest first. Components whose
// split is chosen on every block try that one alone: each point costs a walk
// over the component, and the other two add less than a tenth of its saving.
constexpr int refine_split_count = 3;
constexpr int luma_refine_splits[refine_split_count] = {32, 25, 39};
constexpr int chroma_refine_splits[refine_split_count] = {3, 2, 4};
// DC with two low bits never won (one bit wins on a file in a few hundred),
// and measuring it took about 2 % of the search on large photos.
constexpr int max_dc_low_bits = 1;

// One component's AC scans: first scans over bands[0..band_count) (indexes
// into band_points, ascending; band k ends where band k + 1 starts), each
// leaving low_bits bits, then one refinement scan of 1-63 per low bit.
struct AcPlan {
  int low_bits;
  int band_count;
  int band_from[band_point_count];
};

// Measured bytes of one component's candidate AC scans (segments included);
// -1 where a scan was not measured or cannot be coded.
struct AcSizes {
  long first[max_ac_low_bits + 1][band_point_count][band_point_count];  // [Al][from][to]
  long refine[max_ac_low_bits + 1];  // [Ah]: 1-63 from bit Ah to Ah - 1; [0] unused
};

// The plan of the fewest bytes, found by a shortest path over the band points
// for each number of low bits; of equal sizes the one with fewer low bits, and
// then the one with the earlier split points, wins. Returns its bytes, or -1
// (plan untouched) when no plan can be measured.
long choose_ac_plan(const AcSizes& sizes, AcPlan* plan);
// The bytes of a given plan; -1 when one of its scans was not measured.
long ac_plan_bytes(const AcSizes& sizes, const AcPlan& plan);

// The DC scans: all components in one scan (interleaved) or one scan each,
// leaving low_bits bits for as many refinement scans of the same grouping.
struct DcPlan {
  bool interleaved;
  int low_bits;
};

// Bytes of the DC scans for each grouping, summed over the components for
// separate scans; -1 where not measured.
struct DcSizes {
  long first[2][max_dc_low_bits + 1];   // [interleaved][Al]
  long refine[2][max_dc_low_bits + 1];  // [interleaved][Ah]; [.][0] unused
};

// The cheapest DC plan; of equal sizes separate scans before interleaved, then
// fewer low bits. -1 when none can be measured.
long choose_dc_plan(const DcSizes& sizes, DcPlan* plan);
long dc_plan_bytes(const DcSizes& sizes, const DcPlan& plan);

// The index of the smallest of `count` sizes (-1: no size), the earliest among
// equals; -1 when there is none.
int smallest_candidate(const long* sizes, int count);

// Huffman tables shared between scans: a scan may name a table that an
// earlier DHT segment defined, since a table stays defined until its number is
// defined anew (four numbers per class of table, DC and AC). A table that
// several scans share is built from all their counts and defined in the DHT
// segment of the first of them.
constexpr int table_numbers = 4;
constexpr int max_table_uses = 64;  // of one class in a file; beyond that no table is shared

// One table a scan codes with (a scan of several components may have several).
struct TableUse {
  int scan;                 // the scan's place in the file, ascending over the uses
  const Histogram* counts;  // the symbols the scan codes with this table
  int number;               // the table number it names when no table is shared
};
struct TableShare {
  int group[max_table_uses];   // per use: the first use of the table it is coded with
  int number[max_table_uses];  // per use: the table number it names
};
// Chooses for the uses of one class which share a table and the numbers they
// name: two tables are merged, the pair saving the most first, as long as the
// bytes of the table and of the DHT segment that merging saves outweigh the
// bits the merged code costs their scans, and at most four tables are defined
// and still to be used at any scan. The numbers stay those the uses name
// without sharing wherever they are free. Returns the bits saved by exact
// counts (whole bytes of the scans aside); 0: nothing is shared, and every
// use keeps its own table and number.
long long share_tables(const TableUse* uses, int count, TableShare* share);
