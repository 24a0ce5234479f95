// The progressive scan coder of --progressive: the four kinds of progressive
// scan (DC first and refinement, AC first with end-of-band runs, AC refinement
// with correction bits) over coefficient arrays held in memory, each coded
// either as symbol statistics (exact bit counts) or as the real bytes of a
// scan with its own optimal Huffman tables, DHT and SOS segments included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

// Which coefficients of a block reach each of the first point transforms: bit k
// of at_least[al] is set when coefficient k (in zigzag order) is at least
// 1 << al in magnitude. Taken once per block, they spare every walk over the
// blocks finding the nonzero coefficients again.
constexpr int mask_levels = 4;
struct BlockMasks {
  uint64_t at_least[mask_levels];
};

// One component's coefficient blocks, row by row, as the search reads them.
struct ComponentBlocks {
  JBLOCKROW* rows;  // height rows of width blocks
  int width, height;
  int h, v;                 // sampling factors
  int dc_table, ac_table;   // the frame's table numbers: components sharing one pool statistics
  int id;                   // component identifier of the frame header
  const BlockMasks* masks;  // of every block, row by row; null: found as needed
};

// The masks of the blocks of rows first_row to end_row - 1, into masks (of the
// whole component, row by row).
void find_block_masks(const ComponentBlocks& comp, int first_row, int end_row, BlockMasks* masks);

struct BlockView {
  int components;
  ComponentBlocks comp[MAX_COMPONENTS];
  int mcus_per_row, mcu_rows;  // of a scan that interleaves components
};

struct ScanSpec {
  int comps;
  int comp[MAX_COMPS_IN_SCAN];
  int ss, se, ah, al;
};

struct Histogram {
  long count[256];
};

// Whether the components of a frame may share one DC scan: at most four, and
// at most ten blocks in an MCU.
bool can_interleave(const BlockView& view);

// Statistics. Each gives false when a coefficient is too large for an 8-bit
// baseline category (the library refuses such a scan too).
// DC first scans of the scan's components at every point transform from 0 to
// levels - 1 (at most max_dc_levels; scan.al aside), in one walk: transform
// al's histograms, one per table slot of the scan (scan_tables), at
// slots[al * MAX_COMPS_IN_SCAN], its magnitude bits in extra_bits[al], and in
// ok[al] whether it can be coded.
constexpr int max_dc_levels = 4;
void count_dc_first_levels(const BlockView& view, const ScanSpec& scan, int levels,
                           Histogram* slots, long long* extra_bits, bool* ok);
// Every AC first scan of a component at one point transform, measured at
// once: the band from points[i] to points[j] - 1 (i < j) gets the bytes of its
// DHT and SOS segments and entropy data, stuffed bytes left out, in
// bytes[(points[i] - 1) * 64 + points[j] - 1], a grid over every point from 1
// to 64 (-1 for the bands not measured). The points ascend from 1 to 64.
// `scratch`: band_scratch_bytes(point_count) zero bytes, aligned as malloc
// aligns, which it leaves changed. False when a coefficient is too large.
bool measure_ac_first_bands(const ComponentBlocks& comp, int al, const int* points, int point_count,
                            void* scratch, long* bytes);
size_t band_scratch_bytes(int point_count);
// The same for the bands that end at points[first_end] to
// points[end_count - 1] (1 <= first_end < end_count <= point_count) alone,
// leaving the other sizes as they are: walks over disjoint ends, each with
// its own scratch, may share out one component's bands and run side by side.
bool measure_ac_first_band_ends(const ComponentBlocks& comp, int al, const int* points,
                                int point_count, int first_end, int end_count, void* scratch,
                                long* bytes, struct SequentialAc* sequential = nullptr);
// Its two halves, for walks that share out one component's ends in two
// rounds: the walk over the blocks into `scratch` (the ends' runs, and with
// count_coefficients the blocks' coefficients, which one of the walks counts
// for all; false as above), then the sizes from that scratch and from the
// coefficients the counting walk's scratch holds (it may be the same).
bool walk_ac_first_band_ends(const ComponentBlocks& comp, int al, const int* points,
                             int point_count, int first_end, int end_count, bool count_coefficients,
                             void* scratch);
void size_ac_first_band_ends(const int* points, int point_count, int first_end, int end_count,
                             const void* coefficients, void* scratch, long* bytes,
                             struct SequentialAc* sequential = nullptr);
// What the sequential coding counts for one component's AC coefficients,
// taken from the measuring of its bands at Al 0 (the walk whose ends include
// 64 fills it, if asked): the symbols of band 1-63 but for its end-of-band
// runs, the blocks whose coefficient 63 is coded (which need no end of
// block), and the coefficients' magnitude bits.
struct SequentialAc {
  Histogram counts;
  long long ending_at_63;
  long long extra_bits;
};
// The statistics of count_sequential from those of the measuring: the
// interleaved DC first scan at Al 0 (one component: its own DC first scan;
// `dc_slots` and `dc_extra` as counted) and each component's SequentialAc.
void sequential_from_bands(const BlockView& view, const Histogram* dc_slots, long long dc_extra,
                           const SequentialAc* ac, Histogram* dc_out, Histogram* ac_out,
                           long long* extra_bits);
// One AC first scan's statistics, counted alone.
bool count_ac_first(const ComponentBlocks& comp, int ss, int se, int al, Histogram* histogram,
                    long long* extra_bits);
// End-of-band runs of AC scans in parts. The usual coding sends a run
// of blocks as one symbol for its bit length; a decoder takes a run sent as
// several shorter ones alike. In a band that most blocks reach, runs of two
// or three blocks are rare and their symbol long, while the one-block run is
// the most common symbol of all: two of those can take fewer bits. Runs of up
// to short_run_blocks blocks may be sent in parts (in a refinement scan, each
// part followed by the correction bits its blocks held back).
constexpr int short_run_blocks = 31;
struct ShortRuns {
  long count[short_run_blocks + 1];  // [r]: the runs of exactly r blocks
};
struct RunParts {
  unsigned char first[short_run_blocks + 1];  // [r]: the first part of a run of r; r: whole
};
// The parts for a scan whose whole runs gave `whole` (and `runs`): chosen
// against the code of the counts before, a few times over, and kept only
// where the scan's symbols and run bits then take fewer bits. Fills `coded`
// with the counts of the symbols sent in parts (the tables to code with) and
// returns the bits they save; 0 (parts whole, coded = whole) when none do.
long long choose_run_parts(const Histogram& whole, const ShortRuns& runs, Histogram* coded,
                           RunParts* parts);

// The statistics of `count` AC first scans of one component at one point
// transform in one walk, scan b covering ss[b] to se[b] (any bands, at most
// 63), into *histograms[b] and *extra_bits[b], and its short runs into
// *runs[b] (runs may be null).
bool count_ac_first_scans(const ComponentBlocks& comp, int al, int count, const int* ss,
                          const int* se, Histogram* const* histograms, long long* const* extra_bits,
                          ShortRuns* const* runs);
// The library's sequential coding of all components in one interleaved scan,
// for a lower bound of its size: the DC and AC histograms per table slot (as
// scan_tables gives them for a DC and an AC scan of all components).
bool count_sequential(const BlockView& view, Histogram* dc_slots, Histogram* ac_slots,
                      long long* extra_bits);
// An AC refinement scan's statistics, its short runs into *runs (may be null).
bool count_ac_refine(const ComponentBlocks& comp, int ss, int se, int al, Histogram* histogram,
                     long long* extra_bits, ShortRuns* runs);
// Blocks a DC scan visits, dummy blocks of an interleaved scan included.
long long dc_scan_blocks(const BlockView& view, const ScanSpec& scan);

// The Huffman tables of a scan: the table numbers it uses, each once, in the
// order its components first name them. Returns their count (0: a DC
// refinement scan) and, per component of the scan, its slot.
int scan_tables(const BlockView& view, const ScanSpec& scan, int* table_of_slot, int* slot_of_comp);

// Bytes of a scan's segments before its entropy data: one DHT segment with all
// its tables (if any) and the SOS segment. `slots` as counted.
long scan_segment_bytes(const BlockView& view, const ScanSpec& scan, const Histogram* slots);
// Bits of the entropy data under the optimal tables of `slots`, plus the extra bits.
long long scan_data_bits(const BlockView& view, const ScanSpec& scan, const Histogram* slots,
                         long long extra_bits);

// The bits a histogram's symbols take under their optimal code, and the
// number of symbols that code has (its table's list in a DHT segment).
long long optimal_code_bits(const Histogram& histogram);
int code_symbols(const Histogram& histogram);

// A scan's real bytes, grown with malloc: DHT, SOS and entropy data with 0xFF
// stuffing and the final byte padded with one-bits.
struct ScanBytes {
  unsigned char* data;
  size_t size, capacity;
};
// False when memory ran out or a coefficient is too large; `out` holds
// whatever was written (free it with std::free). `parts`: how an AC scan
// sends its short end-of-band runs, with `slots` counted so (null: whole).
bool encode_scan(const BlockView& view, const ScanSpec& scan, const Histogram* slots,
                 const RunParts* parts, ScanBytes* out);
// How a scan names its tables where tables are shared between scans: per
// table of the scan (in scan_tables' order) the table number it names and
// whether its own DHT segment defines that table (a scan whose tables are all
// defined earlier has no DHT segment).
struct TableNames {
  int number[MAX_COMPS_IN_SCAN];
  bool defined[MAX_COMPS_IN_SCAN];
};
// encode_scan with the tables named so; each table's code is built from its
// `slots` counts (those of every scan that shares it), which must hold every
// symbol the scan sends.
bool encode_scan_named(const BlockView& view, const ScanSpec& scan, const Histogram* slots,
                       const RunParts* parts, const TableNames& names, ScanBytes* out);
// An AC scan (first or refinement) coded with whole runs (`whole` counted so)
// and with runs in parts, in one walk over its blocks.
bool encode_ac_both_ways(const BlockView& view, const ScanSpec& scan, const Histogram& whole,
                         const Histogram& in_parts, const RunParts& parts, ScanBytes* whole_out,
                         ScanBytes* parts_out);
