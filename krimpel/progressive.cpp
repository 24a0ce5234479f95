// Progressive output (--progressive): the coefficients written in the smallest
// of many scan layouts, or sequentially where that is smaller. With optimized
// tables every scan of a progressive file carries its own Huffman tables, so
// its bytes do not depend on the other scans: each candidate scan is measured
// once (its symbol statistics give its exact size in bits), a layout is chosen
// per component over the measured sizes (scan_layout.cpp), and only the
// winner's scans are coded for real (scan_coder.cpp). The file's header (SOI,
// JFIF or Adobe segment, kept segments, quantization tables, frame header) and
// the sequential candidate come from libjpeg (trial_codings.cpp), each on a
// compressor of its own, with all quantization tables in one DQT segment and
// each scan's Huffman tables in one DHT segment.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "krimpel.h"
#include "scan_coder.h"
#include "scan_layout.h"
#include "segments.h"
#include "trial_codings.h"

namespace {

// ---- layouts ----------------------------------------------------------------------
struct Plan {
  DcPlan dc;
  AcPlan ac[MAX_COMPONENTS];
};

// The fixed layouts of earlier versions, as plans: the library's standard
// progression and a few scripts (DC interleaved or one scan per component;
// where the luma and chroma bands are split and how many low bits they
// leave). Each is compared by its real size whenever its measured size leaves
// it a chance, so a result is never larger than with those layouts.
struct LayoutRecipe {
  bool standard;
  bool separate_dc;
  int dc_low_bits;
  int luma_split;  // last coefficient of the first luma AC band; 63: one band
  int luma_low_bits;
  int chroma_split;
  int chroma_low_bits;
};
constexpr LayoutRecipe layout_recipes[] = {
    {true, false, 1, 0, 0, 0, 0},  {false, true, 0, 12, 2, 2, 0},  {false, true, 0, 9, 2, 2, 0},
    {false, true, 0, 9, 3, 2, 0},  {false, true, 0, 2, 2, 2, 0},   {false, true, 0, 2, 0, 2, 0},
    {false, true, 0, 2, 2, 63, 0}, {false, false, 0, 5, 2, 63, 1}, {false, true, 0, 2, 3, 2, 0},
};
constexpr int recipe_count = static_cast<int>(sizeof layout_recipes / sizeof layout_recipes[0]);

bool is_luma(j_decompress_ptr dinfo, int component) {
  if (dinfo->jpeg_color_space == JCS_YCbCr) return component == 0;
  if (dinfo->jpeg_color_space == JCS_YCCK) return component == 0 || component == 3;
  return true;  // gray, CMYK, RGB: every component carries detail alike
}

int point_index(int start) {
  for (int i = 0; i < band_point_count; ++i)
    if (band_points[i] == start) return i;
  return -1;
}

AcPlan split_plan(int split, int low_bits) {
  AcPlan plan{};
  plan.low_bits = low_bits;
  plan.band_count = 1;
  plan.band_from[0] = 0;
  if (split < 63) plan.band_from[plan.band_count++] = point_index(split + 1);
  return plan;
}

bool recipe_plan(j_decompress_ptr dinfo, const BlockView& view, const LayoutRecipe& recipe,
                 Plan* plan) {
  const int components = view.components;
  if (recipe.standard) {
    // jpeg_simple_progression: DC at Al 1; for YCbCr luma 1-5 and 6-63 at Al 2,
    // chroma 1-63 at Al 1; otherwise every component like luma.
    plan->dc = DcPlan{components > 1 && components <= MAX_COMPS_IN_SCAN, 1};
    const bool ycc = components == 3 && dinfo->jpeg_color_space == JCS_YCbCr;
    for (int c = 0; c < components; ++c)
      plan->ac[c] = ycc && c > 0 ? split_plan(63, 1) : split_plan(5, 2);
  } else {
    plan->dc = DcPlan{!recipe.separate_dc && components > 1, recipe.dc_low_bits};
    for (int c = 0; c < components; ++c)
      plan->ac[c] = is_luma(dinfo, c) ? split_plan(recipe.luma_split, recipe.luma_low_bits)
                                      : split_plan(recipe.chroma_split, recipe.chroma_low_bits);
  }
  return !plan->dc.interleaved || can_interleave(view);
}

ScanSpec make_scan(int comps, const int* comp, int ss, int se, int ah, int al) {
  ScanSpec scan{};
  scan.comps = comps;
  for (int k = 0; k < comps; ++k) scan.comp[k] = comp[k];
  scan.ss = ss;
  scan.se = se;
  scan.ah = ah;
  scan.al = al;
  return scan;
}

bool same_scan(const ScanSpec& a, const ScanSpec& b) {
  if (a.comps != b.comps || a.ss != b.ss || a.se != b.se || a.ah != b.ah || a.al != b.al)
    return false;
  for (int k = 0; k < a.comps; ++k)
    if (a.comp[k] != b.comp[k]) return false;
  return true;
}

constexpr int max_plan_scans = 2 * MAX_COMPONENTS * (max_dc_low_bits + 1) +
                               MAX_COMPONENTS * (band_point_count + max_ac_low_bits);

void add_dc_scans(const BlockView& view, const DcPlan& dc, int ah, int al, ScanSpec* scans,
                  int* count) {
  int all[MAX_COMPS_IN_SCAN];
  if (dc.interleaved) {
    for (int c = 0; c < view.components; ++c) all[c] = c;
    scans[(*count)++] = make_scan(view.components, all, 0, 0, ah, al);
  } else {
    for (int c = 0; c < view.components; ++c) scans[(*count)++] = make_scan(1, &c, 0, 0, ah, al);
  }
}

// The scans of a plan in the order they are written: DC first, every
// component's AC bands, the AC refinements from the highest bit down, the DC
// refinements last.
int plan_scans(const BlockView& view, const Plan& plan, ScanSpec* scans) {
  int count = 0;
  add_dc_scans(view, plan.dc, 0, plan.dc.low_bits, scans, &count);
  for (int c = 0; c < view.components; ++c) {
    const AcPlan& ac = plan.ac[c];
    for (int k = 0; k < ac.band_count; ++k) {
      const int end = k + 1 < ac.band_count ? band_points[ac.band_from[k + 1]] : 64;
      scans[count++] = make_scan(1, &c, band_points[ac.band_from[k]], end - 1, 0, ac.low_bits);
    }
  }
  for (int bit = max_ac_low_bits; bit > 0; --bit)
    for (int c = 0; c < view.components; ++c)
      if (plan.ac[c].low_bits >= bit) scans[count++] = make_scan(1, &c, 1, 63, bit, bit - 1);
  for (int bit = plan.dc.low_bits; bit > 0; --bit)
    add_dc_scans(view, plan.dc, bit, bit - 1, scans, &count);
  return count;
}

// ---- the search record ----------------------------------------------------------
// The counts an AC scan's tables were built from, and its runs in parts if it
// sends them so: what a table it shares with other scans is built from.
struct PieceCode {
  Histogram counts;
  RunParts parts;
  bool in_parts;
};

enum class TaskKind {
  sequential,
  sequential_bound,
  header,
  block_masks,
  dc_first,
  ac_first,
  ac_sizes,
  ac_refine,
  count_scans,
  encode,
  refine_count,
  refine_code
};
struct SearchTask {
  TaskKind kind;
  int unit;  // what it works on: a component, a DC group, a piece or a refinement scan
  int part;  // which part of it: a slice of rows, a bit, a split or a band (see run_task)
};

constexpr int dc_groups = 1 + MAX_COMPONENTS;  // 0: all components interleaved; 1 + c: one
constexpr int mask_slices = 8;                 // the tasks that find a component's block masks
constexpr int scans_per_count = 8;             // AC first scans counted in one walk
// Many points (the fine ones) are measured by several walks side by side,
// each over a share of the band ends (the longest walk of the search
// otherwise, on large photos).
constexpr int max_band_walks = 3;
constexpr int max_tasks = 2 + dc_groups * (max_dc_low_bits + 1) +
                          2 * MAX_COMPONENTS * (max_ac_low_bits + 1) +
                          MAX_COMPONENTS * (max_band_walks - 1) + MAX_COMPONENTS * mask_slices;
constexpr int max_pieces = 4 * max_plan_scans;
constexpr int band_slots = band_point_count * band_point_count;

// The band points one component is measured at, for one point transform.
struct PointSet {
  int count;
  int points[band_point_count];
  int walks;                          // measuring tasks
  int first_end[max_band_walks + 1];  // walk w measures the ends from first_end[w] on
  size_t scratch_at[max_band_walks];  // where each task's scratch memory starts
  bool ok[max_band_walks];
};

// An AC refinement scan of one band, counted on its own.
struct RefineBand {
  ScanSpec scan;
  Histogram whole;
  long long extra;
  ShortRuns runs;
  long bytes;  // measured: segments and entropy data, stuffed bytes left out
};

bool count_refine_band(const BlockView& view, const ScanSpec& scan, RefineBand* band) {
  band->scan = scan;
  band->extra = 0;
  if (!count_ac_refine(view.comp[scan.comp[0]], scan.ss, scan.se, scan.al, &band->whole,
                       &band->extra, &band->runs))
    return false;
  band->bytes = scan_segment_bytes(view, scan, &band->whole) +
                static_cast<long>((scan_data_bits(view, scan, &band->whole, band->extra) + 7) / 8);
  return true;
}

// A counted band coded into `out`, with its short runs in parts where that
// takes fewer bytes (tried as encode_ac_piece tries it); `code` gets what its
// table is built from.
bool code_refine_band(const BlockView& view, const RefineBand& band, ScanBytes* out,
                      PieceCode* code) {
  Histogram in_parts;
  RunParts parts;
  ScanBytes spare{};
  const long long saved = choose_run_parts(band.whole, band.runs, &in_parts, &parts);
  const bool both =
      saved > 0 && saved * 1000 >= scan_data_bits(view, band.scan, &band.whole, band.extra);
  const bool ok =
      both ? encode_ac_both_ways(view, band.scan, band.whole, in_parts, parts, out, &spare)
           : encode_scan(view, band.scan, &band.whole, nullptr, out);
  code->in_parts = ok && spare.size > 0 && spare.size < out->size;
  if (code->in_parts) std::swap(*out, spare);
  std::free(spare.data);
  code->counts = code->in_parts ? in_parts : band.whole;
  code->parts = parts;
  return ok;
}

// One of the winner's refinement scans of 1-63 and its splits in two bands.
struct RefineSplit {
  int piece;  // the scan's place among the winner's pieces
  int step;   // the choice's sample: every step-th block row
  int tried;  // split points tried: all on a sample, the commonest alone on every block
  BlockView sample;
  JBLOCKROW* rows;  // the sample's rows; null: every row
  // [t][0, 1]: the two bands of split t; [refine_split_count][0]: the whole
  // scan on the sample.
  RefineBand band[refine_split_count + 1][2];
  bool ok[refine_split_count + 1];
  int chosen;  // the split of the fewest measured bytes; -1: none smaller
  ScanBytes coded[2];
  PieceCode* code[2];
  bool coded_ok[2];
};

struct Search {
  j_decompress_ptr source;
  jvirt_barray_ptr* arrays;
  j_decompress_ptr marker_source;
  const Settings* settings;
  BlockView view;
  JBLOCKROW* row_storage;
  BlockMasks* masks;  // of every block of every component; null without the memory
  LibraryCoding sequential;
  LibraryCoding header;
  size_t sequential_size;  // merged
  // Statistics of the sequential coding, for a lower bound of its size.
  Histogram sequential_dc[MAX_COMPS_IN_SCAN], sequential_ac[MAX_COMPS_IN_SCAN];
  long long sequential_extra;
  bool sequential_counted;
  // Or taken from the measuring of the bands at Al 0, which counts all that
  // the sequential coding's AC scan needs, where its DC is an interleaved scan.
  bool sequential_from_measuring;
  SequentialAc band_sequential[MAX_COMPONENTS];
  size_t header_size;  // cut and merged
  // Statistics of every candidate scan.
  Histogram dc_histograms[dc_groups][max_dc_low_bits + 1][MAX_COMPS_IN_SCAN];
  long long dc_extra[dc_groups][max_dc_low_bits + 1];
  bool dc_ok[dc_groups][max_dc_low_bits + 1];
  long* ac_bytes;  // [component][Al][band_slots]: each band's measured size, -1 if none
  bool ac_ok[MAX_COMPONENTS][max_ac_low_bits + 1];
  PointSet ac_points[MAX_COMPONENTS][max_ac_low_bits + 1];  // where the bands may start
  // Kept here, not on the stack, where they would take tens of kilobytes: one
  // component's sizes as the choice reads them, the candidates' plans, one
  // plan's scans (for one use at a time) and the winner's pieces.
  AcSizes ac_sizes;
  unsigned char* band_scratch;  // of the measuring tasks, during their round
  Plan plans[3 + recipe_count + 1];
  Plan contender_plans[1 + recipe_count];
  ScanSpec scan_list[max_plan_scans];
  ScanBytes winner[max_plan_scans];
  PieceCode* winner_code[max_plan_scans];
  Histogram refine_histograms[MAX_COMPONENTS][max_ac_low_bits + 1];
  ShortRuns refine_runs[MAX_COMPONENTS][max_ac_low_bits + 1];
  long long refine_extra[MAX_COMPONENTS][max_ac_low_bits + 1];
  bool refine_ok[MAX_COMPONENTS][max_ac_low_bits + 1];
  // Scans coded for real; the AC first scans of a round counted again first
  // (the search keeps the sizes of the bands, not their statistics, which
  // would take megabytes): from first_new_piece on, into piece_histograms.
  int first_new_piece;
  Histogram* piece_histograms;
  ShortRuns* piece_runs;
  long long piece_extra[max_pieces];
  bool piece_counted[max_pieces];
  int piece_count;
  ScanSpec piece_scan[max_pieces];
  ScanBytes piece[max_pieces];
  ScanBytes spare_piece[max_pieces];  // an AC scan's other coding, while it is coded
  PieceCode* piece_code[max_pieces];  // of an AC scan: how it was coded; null for DC
  bool piece_ok[max_pieces];
  RefineSplit* refine_splits;  // while the winner's refinement scans are split
  // The work of the current round, shared out among the threads; and the
  // coding tasks held back while the round before them counts their statistics.
  SearchTask tasks[max_pieces > max_tasks ? max_pieces : max_tasks];
  SearchTask waiting_tasks[max_pieces > max_tasks ? max_pieces : max_tasks];
  int task_count;
  std::atomic<int> next_task;
  CodecPool* pool;  // the run's threads, or null: the calling thread alone
};
// The frames that hold the record may be crossed by the jump of a failed write
// of the run's compressor; every thread has ended, and everything the record
// points to is freed, before that can happen.
static_assert(std::is_trivially_destructible_v<Search>);

long* ac_band_bytes(Search* s, int c, int al) {
  return s->ac_bytes + static_cast<size_t>(c * (max_ac_low_bits + 1) + al) * band_slots;
}

// The statistics a DC or AC refinement scan was measured with: its table
// histograms (null for a DC refinement scan, which has none) and its extra
// bits. False when the scan was not measured or cannot be coded. (AC first
// scans keep only their sizes.)
bool scan_statistics(Search* s, const ScanSpec& scan, const Histogram** histograms,
                     long long* extra) {
  *histograms = nullptr;
  *extra = 0;
  if (scan.ss == 0) {
    if (scan.ah > 0) {
      *extra = dc_scan_blocks(s->view, scan);
      return true;
    }
    const int group = scan.comps > 1 ? 0 : 1 + scan.comp[0];
    if (scan.al > max_dc_low_bits || !s->dc_ok[group][scan.al]) return false;
    *histograms = s->dc_histograms[group][scan.al];
    *extra = s->dc_extra[group][scan.al];
    return true;
  }
  const int c = scan.comp[0];
  if (scan.ah == 0 || scan.ss != 1 || scan.se != 63 || scan.ah > max_ac_low_bits ||
      !s->refine_ok[c][scan.ah])
    return false;
  *histograms = &s->refine_histograms[c][scan.ah];
  *extra = s->refine_extra[c][scan.ah];
  return true;
}

bool is_ac_first(const ScanSpec& scan) { return scan.ss > 0 && scan.ah == 0; }

// A scan's size from its statistics: exact but for the stuffed zero bytes,
// which only its real coding shows, so never more than its real size. -1 when
// it was not measured.
long measured_bytes(Search* s, const ScanSpec& scan) {
  if (is_ac_first(scan)) {
    const int i = point_index(scan.ss), j = point_index(scan.se + 1);
    if (i < 0 || j < 0 || scan.al > max_ac_low_bits || !s->ac_ok[scan.comp[0]][scan.al]) return -1;
    return ac_band_bytes(s, scan.comp[0], scan.al)[i * band_point_count + j];
  }
  const Histogram* histograms;
  long long extra;
  if (!scan_statistics(s, scan, &histograms, &extra)) return -1;
  return scan_segment_bytes(s->view, scan, histograms) +
         static_cast<long>((scan_data_bits(s->view, scan, histograms, extra) + 7) / 8);
}

// ---- the work -----------------------------------------------------------------------
// A DC scan, coded with the statistics it was measured with.
bool encode_dc_piece(Search* s, int k) {
  const Histogram* histograms;
  long long extra;
  return scan_statistics(s, s->piece_scan[k], &histograms, &extra) &&
         encode_scan(s->view, s->piece_scan[k], histograms, nullptr, &s->piece[k]);
}

// An AC scan, with its short end-of-band runs in parts where those take fewer
// bits. Fewer bits can still make more bytes, by the stuffed zero bytes after
// 0xFF, which only the coding shows: such a scan is coded both ways in one
// walk and the shorter kept, of equal ones the whole runs. Parts that save
// less than a thousandth of the scan's bits are not worth that second coding,
// which costs about half a coding: such scans are a third to a half of the
// bytes, but hold a twentieth of what parts save on small files, less on
// photos.
bool encode_ac_piece(Search* s, int k) {
  const ScanSpec& scan = s->piece_scan[k];
  const Histogram* whole = nullptr;
  const ShortRuns* runs = nullptr;
  long long extra = 0;
  bool counted;
  if (is_ac_first(scan)) {
    whole = &s->piece_histograms[k - s->first_new_piece];
    runs = &s->piece_runs[k - s->first_new_piece];
    extra = s->piece_extra[k];
    counted = s->piece_counted[k];
  } else {
    counted = scan_statistics(s, scan, &whole, &extra);
    if (counted) runs = &s->refine_runs[scan.comp[0]][scan.ah];
  }
  ScanBytes& piece = s->piece[k];
  ScanBytes& spare = s->spare_piece[k];
  Histogram in_parts;
  RunParts parts;
  const long long saved = counted ? choose_run_parts(*whole, *runs, &in_parts, &parts) : 0;
  const bool worth_both = saved > 0 && saved * 1000 >= scan_data_bits(s->view, scan, whole, extra);
  const bool ok = counted && (worth_both ? encode_ac_both_ways(s->view, scan, *whole, in_parts,
                                                               parts, &piece, &spare)
                                         : encode_scan(s->view, scan, whole, nullptr, &piece));
  PieceCode& code = *s->piece_code[k];
  code.in_parts = ok && spare.size > 0 && spare.size < piece.size;
  if (code.in_parts) std::swap(piece, spare);
  std::free(spare.data);
  spare = ScanBytes{};
  if (ok) {
    code.counts = code.in_parts ? in_parts : *whole;
    code.parts = parts;
  }
  return ok;
}

// A slice of a component's rows: their blocks' masks.
void find_slice_masks(Search* s, int c, int slice) {
  const ComponentBlocks& comp = s->view.comp[c];
  const int first = comp.height * slice / mask_slices;
  const int end = comp.height * (slice + 1) / mask_slices;
  find_block_masks(comp, first, end, s->masks + (comp.masks - s->masks));
}

// The first DC scans of a group (0: all components interleaved; 1 + c: one)
// at every point transform, in one walk.
void count_dc_group(Search* s, int group) {
  int all[MAX_COMPS_IN_SCAN];
  for (int c = 0; c < s->view.components && c < MAX_COMPS_IN_SCAN; ++c) all[c] = c;
  const int one = group - 1;
  const ScanSpec scan =
      group == 0 ? make_scan(s->view.components, all, 0, 0, 0, 0) : make_scan(1, &one, 0, 0, 0, 0);
  static_assert(max_dc_low_bits < max_dc_levels, "every transform in one walk");
  count_dc_first_levels(s->view, scan, max_dc_low_bits + 1, s->dc_histograms[group][0],
                        s->dc_extra[group], s->dc_ok[group]);
}

// One walk over a component's AC first bands at one point transform. One walk
// measures its bands whole; walks that share out the ends leave the sizes to
// a round of their own, the first of them counting the coefficients for all.
void measure_band_walk(Search* s, int c, int al, int walk) {
  PointSet& set = s->ac_points[c][al];
  static_assert(band_point_count == 64 && band_points[0] == 1, "bands by their points");
  unsigned char* const scratch = s->band_scratch + set.scratch_at[walk];
  set.ok[walk] =
      set.walks == 1
          ? measure_ac_first_band_ends(s->view.comp[c], al, set.points, set.count,
                                       set.first_end[walk], set.first_end[walk + 1], scratch,
                                       ac_band_bytes(s, c, al),
                                       al == 0 ? &s->band_sequential[c] : nullptr)
          : walk_ac_first_band_ends(s->view.comp[c], al, set.points, set.count, set.first_end[walk],
                                    set.first_end[walk + 1], walk == 0, scratch);
}

// The sizes of the bands a walk that shared out the ends went over.
void size_band_walk(Search* s, int c, int al, int walk) {
  const PointSet& set = s->ac_points[c][al];
  size_ac_first_band_ends(set.points, set.count, set.first_end[walk], set.first_end[walk + 1],
                          s->band_scratch + set.scratch_at[0],
                          s->band_scratch + set.scratch_at[walk], ac_band_bytes(s, c, al),
                          al == 0 ? &s->band_sequential[c] : nullptr);
}

// The statistics of a part (scans_per_count of them) of the new AC first
// scans of a component at one point transform, in one walk.
void count_new_band_scans(Search* s, int c, int al, int part) {
  int ss[scans_per_count] = {}, se[scans_per_count] = {}, piece_of[scans_per_count] = {};
  int count = 0;
  Histogram* histograms[scans_per_count] = {};
  long long* extra[scans_per_count] = {};
  ShortRuns* runs[scans_per_count] = {};
  for (int k = s->first_new_piece, seen = 0; k < s->piece_count && count < scans_per_count; ++k) {
    const ScanSpec& scan = s->piece_scan[k];
    if (!is_ac_first(scan) || scan.comp[0] != c || scan.al != al) continue;
    if (seen++ / scans_per_count != part) continue;
    ss[count] = scan.ss;
    se[count] = scan.se;
    piece_of[count] = k;
    histograms[count] = &s->piece_histograms[k - s->first_new_piece];
    runs[count] = &s->piece_runs[k - s->first_new_piece];
    extra[count++] = &s->piece_extra[k];
  }
  const bool ok = count_ac_first_scans(s->view.comp[c], al, count, ss, se, histograms, extra, runs);
  for (int b = 0; b < count; ++b) s->piece_counted[piece_of[b]] = ok;
}

// One split t of refinement scan n of the winner: its two bands counted (on
// the sample of a large component); t = refine_split_count: the whole scan on
// the sample.
void count_refine_split(Search* s, int n, int t) {
  RefineSplit& split = s->refine_splits[n];
  const ScanSpec& scan = s->piece_scan[split.piece];
  const int c = scan.comp[0];
  if (t == refine_split_count) {
    split.ok[t] = count_refine_band(split.sample, scan, &split.band[t][0]);
    return;
  }
  const int point = (is_luma(s->source, c) ? luma_refine_splits : chroma_refine_splits)[t];
  split.ok[t] = count_refine_band(split.sample, make_scan(1, &c, 1, point - 1, scan.ah, scan.al),
                                  &split.band[t][0]) &&
                count_refine_band(split.sample, make_scan(1, &c, point, 63, scan.ah, scan.al),
                                  &split.band[t][1]);
}

// One band of the chosen split of refinement scan n, counted over every block
// where it was chosen on a sample, and coded.
void code_refine_split(Search* s, int n, int band) {
  RefineSplit& split = s->refine_splits[n];
  RefineBand& chosen = split.band[split.chosen][band];
  split.coded_ok[band] = (split.step == 1 || count_refine_band(s->view, chosen.scan, &chosen)) &&
                         code_refine_band(s->view, chosen, &split.coded[band], split.code[band]);
}

void run_task(Search* s, const SearchTask& task) {
  // For ac_first, ac_sizes and count_scans, the part holds the point transform and
  // which of its walks (or parts of its scans) the task is.
  const int al = task.part % (max_ac_low_bits + 1), nth = task.part / (max_ac_low_bits + 1);
  switch (task.kind) {
    case TaskKind::sequential:
      code_with_library(s->source, s->arrays, s->marker_source, s->settings, false, &s->sequential);
      break;
    case TaskKind::sequential_bound:
      s->sequential_counted =
          count_sequential(s->view, s->sequential_dc, s->sequential_ac, &s->sequential_extra);
      break;
    case TaskKind::header:
      code_with_library(s->source, s->arrays, s->marker_source, s->settings, true, &s->header);
      break;
    case TaskKind::block_masks:  // unit: the component; part: the slice of its rows
      find_slice_masks(s, task.unit, task.part);
      break;
    case TaskKind::dc_first:  // unit: the group
      count_dc_group(s, task.unit);
      break;
    case TaskKind::ac_first:  // unit: the component
      measure_band_walk(s, task.unit, al, nth);
      break;
    case TaskKind::ac_sizes:  // as ac_first, after the walks
      size_band_walk(s, task.unit, al, nth);
      break;
    case TaskKind::ac_refine:  // unit: the component; part: the bit
      s->refine_ok[task.unit][task.part] = count_ac_refine(
          s->view.comp[task.unit], 1, 63, task.part - 1,
          &s->refine_histograms[task.unit][task.part], &s->refine_extra[task.unit][task.part],
          &s->refine_runs[task.unit][task.part]);
      break;
    case TaskKind::count_scans:  // unit: the component
      count_new_band_scans(s, task.unit, al, nth);
      break;
    case TaskKind::encode:  // unit: the piece
      s->piece_ok[task.unit] = s->piece_scan[task.unit].ss > 0 ? encode_ac_piece(s, task.unit)
                                                               : encode_dc_piece(s, task.unit);
      break;
    case TaskKind::refine_count: count_refine_split(s, task.unit, task.part); break;
    case TaskKind::refine_code: code_refine_split(s, task.unit, task.part); break;
  }
}

// A round's tasks, taken one by one until none is left.
void run_tasks(void* search) {
  Search* const s = static_cast<Search*>(search);
  for (;;) {
    const int k = s->next_task.fetch_add(1);
    if (k >= s->task_count) return;
    run_task(s, s->tasks[k]);
  }
}

// Runs the tasks of the record on up to thread_limit threads of the run's pool,
// the calling one among them.
// No task raises an error through a shared codec object: each libjpeg coding
// reports to its own error manager, and the rest only reads the arrays.
void run_round(Search* s, int thread_limit) {
  if (s->task_count == 0) return;
  s->next_task = 0;
  const int threads = thread_limit < s->task_count ? thread_limit : s->task_count;
  run_pool_round(s->pool, run_tasks, s, threads - 1);
}

int find_piece(const Search* s, const ScanSpec& scan) {
  for (int k = 0; k < s->piece_count; ++k)
    if (same_scan(s->piece_scan[k], scan)) return k;
  return -1;
}

// A new piece for the scan, with the room its coding will take, and its
// coding task; false when the pieces are full or the memory is short. The room
// is taken here: memory a thread allocates would make the allocator set up a
// heap of its own for it.
bool add_piece(Search* s, const ScanSpec& scan) {
  if (s->piece_count == max_pieces) return false;
  s->piece_scan[s->piece_count] = scan;
  const long measured = measured_bytes(s, scan);
  const size_t room = static_cast<size_t>(measured > 0 ? measured + measured / 16 : 0) + 4096;
  ScanBytes& piece = s->piece[s->piece_count];
  ScanBytes& spare = s->spare_piece[s->piece_count];
  piece = ScanBytes{static_cast<unsigned char*>(std::malloc(room)), 0, room};
  spare = ScanBytes{};
  PieceCode*& code = s->piece_code[s->piece_count];
  code = nullptr;
  const bool ac = scan.ss > 0;  // coded two ways: see encode_ac_piece
  if (ac) {
    spare = ScanBytes{static_cast<unsigned char*>(std::malloc(room)), 0, room};
    code = static_cast<PieceCode*>(std::malloc(sizeof(PieceCode)));
  }
  if (!piece.data || (ac && (!spare.data || !code))) {
    std::free(piece.data);
    std::free(spare.data);
    std::free(code);
    piece = spare = ScanBytes{};
    code = nullptr;
    return false;
  }
  s->tasks[s->task_count++] = SearchTask{TaskKind::encode, s->piece_count, 0};
  ++s->piece_count;
  return true;
}

// The statistics of the new pieces' AC first scans: their room, and a task for
// every scans_per_count of them per component and point transform (so that
// the walks of a component with many bands run side by side); false without
// the memory.
bool queue_new_piece_counts(Search* s) {
  const int new_pieces = s->piece_count - s->first_new_piece;
  s->piece_histograms =
      static_cast<Histogram*>(std::malloc(static_cast<size_t>(new_pieces + 1) * sizeof(Histogram)));
  s->piece_runs =
      static_cast<ShortRuns*>(std::malloc(static_cast<size_t>(new_pieces + 1) * sizeof(ShortRuns)));
  if (!s->piece_histograms || !s->piece_runs) {
    std::free(s->piece_histograms);
    std::free(s->piece_runs);
    s->piece_histograms = nullptr;
    s->piece_runs = nullptr;
    return false;
  }
  s->task_count = 0;
  int scans_of[MAX_COMPONENTS][max_ac_low_bits + 1] = {};
  for (int k = s->first_new_piece; k < s->piece_count; ++k) {
    const ScanSpec& scan = s->piece_scan[k];
    s->piece_counted[k] = false;
    if (!is_ac_first(scan) || scan.al > max_ac_low_bits) continue;
    const int seen = scans_of[scan.comp[0]][scan.al]++;
    if (seen % scans_per_count == 0)
      s->tasks[s->task_count++] =
          SearchTask{TaskKind::count_scans, scan.comp[0],
                     scan.al + (max_ac_low_bits + 1) * (seen / scans_per_count)};
  }
  return true;
}

// Codes the scans of the plans that are not coded yet (and, if asked, the
// sequential candidate with libjpeg) on the threads; false when one failed.
bool encode_plans(Search* s, const Plan* plans, int plan_count, bool with_sequential,
                  int thread_limit) {
  s->task_count = 0;
  if (with_sequential) s->tasks[s->task_count++] = SearchTask{TaskKind::sequential, 0, 0};
  s->first_new_piece = s->piece_count;
  for (int p = 0; p < plan_count; ++p) {
    ScanSpec* const scans = s->scan_list;
    const int count = plan_scans(s->view, plans[p], scans);
    for (int k = 0; k < count; ++k)
      if (find_piece(s, scans[k]) < 0 && !add_piece(s, scans[k])) return false;
  }
  // First the new AC first scans' statistics, then the coding tasks, held back
  // meanwhile.
  const int coding_jobs = s->task_count;
  SearchTask* const coding = s->waiting_tasks;
  std::copy(s->tasks, s->tasks + coding_jobs, coding);
  if (!queue_new_piece_counts(s)) return false;
  run_round(s, thread_limit);
  std::copy(coding, coding + coding_jobs, s->tasks);
  s->task_count = coding_jobs;
  run_round(s, thread_limit);
  std::free(s->piece_histograms);
  std::free(s->piece_runs);
  s->piece_histograms = nullptr;
  s->piece_runs = nullptr;
  for (int k = 0; k < s->piece_count; ++k)
    if (!s->piece_ok[k]) return false;
  return !with_sequential || s->sequential.ok;
}

long coded_plan_bytes(Search* s, const Plan& plan) {
  ScanSpec* const scans = s->scan_list;
  const int count = plan_scans(s->view, plan, scans);
  long total = static_cast<long>(s->header_size) + 2;
  for (int k = 0; k < count; ++k)
    total += static_cast<long>(s->piece[find_piece(s, scans[k])].size);
  return total;
}

// What the sequential coding takes at least (its stuffed bytes left out), or
// -1 when that is not known.
long sequential_lower_bound(const Search* s) {
  if (!s->sequential_counted) return -1;
  ScanSpec scan{};
  scan.comps = s->view.components;
  for (int k = 0; k < scan.comps; ++k) scan.comp[k] = k;
  scan.se = 63;
  const long dc_segments = scan_segment_bytes(s->view, scan, s->sequential_dc);
  const long long dc_bits = scan_data_bits(s->view, scan, s->sequential_dc, s->sequential_extra);
  scan.ss = 1;
  // The AC tables share the DHT segment and the SOS of the DC tables.
  const long ac_tables =
      scan_segment_bytes(s->view, scan, s->sequential_ac) - (8 + 2 * scan.comps) - 4;
  const long long ac_bits = scan_data_bits(s->view, scan, s->sequential_ac, 0);
  return static_cast<long>(s->header_size) + 2 + dc_segments + ac_tables +
         static_cast<long>((dc_bits + ac_bits + 7) / 8);
}

// What a plan takes at least: the real size of its scans coded so far, the
// measured size of the others (those in *uncoded, if asked).
long plan_lower_bound(Search* s, const Plan& plan, long* uncoded = nullptr) {
  ScanSpec* const scans = s->scan_list;
  const int count = plan_scans(s->view, plan, scans);
  long total = static_cast<long>(s->header_size) + 2;
  if (uncoded) *uncoded = 0;
  for (int k = 0; k < count; ++k) {
    const int at = find_piece(s, scans[k]);
    const long bytes = at >= 0 ? static_cast<long>(s->piece[at].size) : measured_bytes(s, scans[k]);
    if (bytes < 0) return -1;
    total += bytes;
    if (at < 0 && uncoded) *uncoded += bytes;
  }
  return total;
}

void free_search(Search* s) {
  std::free(s->band_scratch);
  free_staging(s->sequential.output);
  free_staging(s->header.output);
  for (int k = 0; k < s->piece_count; ++k) {
    std::free(s->piece[k].data);
    std::free(s->spare_piece[k].data);
    std::free(s->piece_code[k]);
  }
  std::free(s->ac_bytes);
  std::free(s->row_storage);
  std::free(s->masks);
  std::free(s);
}

// Where a component's AC bands may start, for one point transform. Every
// search measures the coarse points, the splits that win on photos (single
// bands of coefficients 1 and 2, splits after 5, 8, 9 and 12, one for the high
// frequencies). The fine points add single bands up to coefficient 13 and the
// splits that win on large photos, where their measuring costs little beside
// the blocks' own: at the first point transform (without successive
// approximation) of a component of at least 8,192 blocks (about half a
// megapixel), they took 0.7 % off 12 to 24 megapixel photos and 0.13 % off real
// photos, for a fifth more CPU time. Every point at every transform took a
// further 0.05 % for twice the time.
constexpr int coarse_points[] = {1, 2, 3, 6, 9, 10, 13, 19, 64};
constexpr int fine_points[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                               16, 19, 20, 21, 22, 25, 28, 32, 36, 40, 45, 54, 64};
constexpr long fine_points_blocks = 8192;

bool is_coarse_point(int point) {
  for (int p : coarse_points)
    if (p == point) return true;
  return false;
}

void choose_band_points(const ComponentBlocks& comp, int al, PointSet* set) {
  const bool fine = al == 0 && static_cast<long>(comp.width) * comp.height >= fine_points_blocks;
  set->count = 0;
  if (fine)
    for (int p : fine_points) set->points[set->count++] = p;
  else
    for (int p : coarse_points) set->points[set->count++] = p;
  // The fine points in walks that share out the ends, whose runs are most of
  // the work; one of them counts the blocks' coefficients for all.
  set->walks = fine ? max_band_walks : 1;
  for (int walk = 0; walk <= set->walks; ++walk)
    set->first_end[walk] = 1 + (set->count - 1) * walk / set->walks;
}

// A scan's real size where it has been coded, its measured size otherwise.
long known_bytes(Search* s, const ScanSpec& scan) {
  const int at = find_piece(s, scan);
  return at >= 0 ? static_cast<long>(s->piece[at].size) : measured_bytes(s, scan);
}

// The real sizes of the AC first scans coded so far take the place of their
// measured ones, so that the next choice sees their stuffed bytes and runs in
// parts.
void note_coded_bands(Search* s) {
  for (int k = 0; k < s->piece_count; ++k) {
    const ScanSpec& scan = s->piece_scan[k];
    if (!is_ac_first(scan) || scan.al > max_ac_low_bits) continue;
    const int i = point_index(scan.ss), j = point_index(scan.se + 1);
    if (i >= 0 && j >= 0 && s->ac_ok[scan.comp[0]][scan.al])
      ac_band_bytes(s, scan.comp[0], scan.al)[i * band_point_count + j] =
          static_cast<long>(s->piece[k].size);
  }
}

// The known sizes of the DC scans of every component from bit ah to al:
// interleaved in *together (-1 where they cannot be), one scan per component
// summed in *separate (-1 where one is not known).
void known_dc_bytes(Search* s, bool interleave, int ah, int al, long* together, long* separate) {
  const int components = s->view.components;
  int all[MAX_COMPS_IN_SCAN];
  for (int c = 0; c < components && c < MAX_COMPS_IN_SCAN; ++c) all[c] = c;
  *together = interleave ? known_bytes(s, make_scan(components, all, 0, 0, ah, al)) : -1;
  *separate = 0;
  for (int c = 0; c < components && *separate >= 0; ++c) {
    const long bytes = known_bytes(s, make_scan(1, &c, 0, 0, ah, al));
    *separate = bytes < 0 ? -1 : *separate + bytes;
  }
}

// Every DC scan's known size, as the choice of the DC plan reads them.
DcSizes known_dc_sizes(Search* s) {
  DcSizes dc{};
  const bool interleave = s->view.components > 1 && can_interleave(s->view);
  for (int al = 0; al <= max_dc_low_bits; ++al) {
    known_dc_bytes(s, interleave, 0, al, &dc.first[1][al], &dc.first[0][al]);
    if (al > 0) known_dc_bytes(s, interleave, al, al - 1, &dc.refine[1][al], &dc.refine[0][al]);
  }
  return dc;
}

// One point transform's measured band sizes (`bytes`, [from][to] flat) as the
// choice reads them; with coarse_only, the bands between coarse points alone,
// and none where the bands were not measured.
void band_sizes(const long* bytes, bool measured, bool coarse_only,
                long (*first)[band_point_count]) {
  for (int i = 0; i < band_point_count; ++i)
    for (int j = 0; j < band_point_count; ++j)
      first[i][j] = measured && (!coarse_only || (is_coarse_point(band_points[i]) &&
                                                  is_coarse_point(band_points[j])))
                        ? bytes[i * band_point_count + j]
                        : -1;
}

// Component c's AC sizes into *ac: its bands at every point transform and its
// refinement scans, real where coded, measured otherwise.
void known_ac_sizes(Search* s, int c, bool coarse_only, AcSizes* ac) {
  for (int al = 0; al <= max_ac_low_bits; ++al) {
    band_sizes(ac_band_bytes(s, c, al), s->ac_ok[c][al], coarse_only, ac->first[al]);
    ac->refine[al] = al > 0 ? known_bytes(s, make_scan(1, &c, 1, 63, al, al - 1)) : -1;
  }
}

// The layout chosen by the known sizes (real where coded, measured otherwise),
// per component and for DC; with coarse_only, among the bands between coarse
// points alone (the search of earlier versions).
bool choose_plan(Search* s, bool coarse_only, Plan* plan) {
  if (choose_dc_plan(known_dc_sizes(s), &plan->dc) < 0) return false;
  for (int c = 0; c < s->view.components; ++c) {
    known_ac_sizes(s, c, coarse_only, &s->ac_sizes);
    if (choose_ac_plan(s->ac_sizes, &plan->ac[c]) < 0) return false;
  }
  return true;
}

// The candidates in their fixed order, which is also the tie-break: the
// sequential coding, the chosen layout, the layout chosen among the coarse
// points alone, then the fixed layouts of earlier versions. The stuffed bytes,
// which only the coding shows, can make a layout of a smaller measured size the
// larger one: the coarse layout, which earlier versions chose, is compared by
// its real size whenever that could be.
constexpr int sequential_candidate = 0;
constexpr int searched_candidate = 1;
constexpr int coarse_candidate = 2;
constexpr int recipe_candidates = 3;
constexpr int candidate_count = recipe_candidates + recipe_count;
constexpr int contender_count = 1 + recipe_count;
constexpr int refined_plan = candidate_count;  // the plans' room for a refining round
constexpr int refining_rounds = 4;
static_assert(sizeof(Search::plans) / sizeof(Plan) == candidate_count + 1 &&
              sizeof(Search::contender_plans) / sizeof(Plan) == contender_count);

// ---- tables shared between scans ---------------------------------------------------
// The winner's tables, DC and AC, as uses of one class each, with what a
// table shared among them is built from; in the heap, not on the stack.
struct SharingWork {
  TableUse uses[2][max_table_uses];  // [class]: DC, AC
  TableShare share[2];
  int use_count[2];
  bool usable[2];  // every table of the class has its counts known and a use
  int use_of[max_plan_scans][MAX_COMPS_IN_SCAN];  // per scan and table: its use, -1: none
  Histogram sums[MAX_COMPS_IN_SCAN];
  bool changed[max_plan_scans];     // whose tables change: the scans to code anew
  ScanBytes coded[max_plan_scans];  // those scans coded anew
};

int table_class(const ScanSpec& scan) { return scan.ss > 0 ? 1 : 0; }

// The counts the table `slot` of the winner's scan k was built from, or null
// when not known.
const Histogram* table_counts(Search* s, int k, int slot) {
  const ScanSpec& scan = s->piece_scan[k];
  if (scan.ss > 0) return s->piece_code[k] ? &s->piece_code[k]->counts : nullptr;
  const int group = scan.comps > 1 ? 0 : 1 + scan.comp[0];
  if (scan.ah > 0 || scan.al > max_dc_low_bits || !s->dc_ok[group][scan.al]) return nullptr;
  return &s->dc_histograms[group][scan.al][slot];
}

// ---- the winner's refinement scans in two bands -------------------------------------
// Components of more blocks choose their split on every n-th block row alone,
// about this many blocks, and count the chosen bands whole: on large photos
// the walks of the choice would otherwise take a tenth of the search.
constexpr long refine_sample_blocks = 32768;

// The record of the winner's refinement scan k as split n, with its sample
// and the tasks that count its splits; false without the memory.
bool start_refine_split(Search* s, int k, int n) {
  RefineSplit& split = s->refine_splits[n];
  const ScanSpec& scan = s->piece_scan[k];
  split.piece = k;
  split.chosen = -1;
  const int c = scan.comp[0];
  const ComponentBlocks& comp = s->view.comp[c];
  split.step =
      static_cast<int>(static_cast<long>(comp.width) * comp.height / refine_sample_blocks) + 1;
  split.sample = s->view;
  split.tried = split.step > 1 ? refine_split_count : 1;
  if (split.step > 1) {
    split.rows =
        static_cast<JBLOCKROW*>(std::malloc(sizeof(JBLOCKROW) * (comp.height / split.step + 1)));
    if (!split.rows) return false;
    int rows = 0;
    for (int y = 0; y < comp.height; y += split.step) split.rows[rows++] = comp.rows[y];
    split.sample.comp[c].rows = split.rows;
    split.sample.comp[c].height = rows;
    split.sample.comp[c].masks = nullptr;
  }
  for (int t = 0; t < split.tried; ++t)
    s->tasks[s->task_count++] = SearchTask{TaskKind::refine_count, n, t};
  // On a sample the whole scan is counted too; on every block its size is known.
  if (split.step > 1)
    s->tasks[s->task_count++] = SearchTask{TaskKind::refine_count, n, refine_split_count};
  return true;
}

// The split of the fewest measured bytes, if fewer than the whole scan's, and
// the tasks that code its two bands; false without the memory.
bool choose_refine_split(Search* s, int n) {
  RefineSplit& split = s->refine_splits[n];
  long best = split.step == 1                ? measured_bytes(s, s->piece_scan[split.piece])
              : split.ok[refine_split_count] ? split.band[refine_split_count][0].bytes
                                             : -1;
  for (int t = 0; t < split.tried && best >= 0; ++t) {
    const long bytes = split.band[t][0].bytes + split.band[t][1].bytes;
    if (!split.ok[t] || bytes >= best) continue;
    best = bytes;
    split.chosen = t;
  }
  if (split.chosen < 0) return true;
  for (int band = 0; band < 2; ++band) {
    split.code[band] = static_cast<PieceCode*>(std::malloc(sizeof(PieceCode)));
    if (!split.code[band]) return false;
    s->tasks[s->task_count++] = SearchTask{TaskKind::refine_code, n, band};
  }
  return true;
}

// Split n's two coded bands in place of its scan where they take fewer bytes
// (with `ok`: every task of the splits done); what is not used is freed.
void place_refine_split(Search* s, int n, bool ok) {
  RefineSplit& split = s->refine_splits[n];
  const int k = split.piece;
  const bool smaller = ok && split.chosen >= 0 && split.coded_ok[0] && split.coded_ok[1] &&
                       split.coded[0].size + split.coded[1].size < s->piece[k].size;
  if (smaller) {
    for (int j = s->piece_count; j > k + 1; --j) {
      s->piece[j] = s->piece[j - 1];
      s->piece_code[j] = s->piece_code[j - 1];
      s->piece_scan[j] = s->piece_scan[j - 1];
    }
    ++s->piece_count;
    std::free(s->piece[k].data);
    std::free(s->piece_code[k]);
    for (int band = 0; band < 2; ++band) {
      s->piece[k + band] = split.coded[band];
      s->piece_code[k + band] = split.code[band];
      s->piece_scan[k + band] = split.band[split.chosen][band].scan;
    }
  } else {
    for (int band = 0; band < 2; ++band) {
      std::free(split.coded[band].data);
      std::free(split.code[band]);
    }
  }
  std::free(split.rows);
}

// Splits the winner's AC refinement scans in two bands where that takes fewer
// bytes: the band of the low frequencies holds most of the coefficients that
// become nonzero, the other mostly long end-of-band runs, and each gets a
// table of its own. Chosen for the winner alone, after the choice: one round
// counts the splits of every such scan, a second counts (if the choice was
// made on a sample) and codes the two bands of the smallest; a scan is split
// where its two bands coded take fewer bytes than it.
void split_winner_refinements(Search* s, int thread_limit) {
  auto is_refinement = [](const ScanSpec& scan) {
    return scan.ss == 1 && scan.se == 63 && scan.ah > 0;
  };
  int count = 0;
  for (int k = 0; k < s->piece_count; ++k) count += is_refinement(s->piece_scan[k]);
  if (count == 0 || s->piece_count + count > max_plan_scans) return;
  s->refine_splits = static_cast<RefineSplit*>(std::calloc(count, sizeof(RefineSplit)));
  if (!s->refine_splits) return;
  s->task_count = 0;
  bool ok = true, sampled = false;
  for (int k = 0, n = 0; k < s->piece_count && ok; ++k)
    if (is_refinement(s->piece_scan[k])) {
      ok = start_refine_split(s, k, n);
      sampled |= s->refine_splits[n++].step > 1;
    }
  // Small components' walks are shorter than waking the threads for them.
  const int threads = sampled ? thread_limit : 1;
  if (ok) run_round(s, threads);
  s->task_count = 0;
  for (int n = 0; n < count && ok; ++n) ok = choose_refine_split(s, n);
  if (ok) run_round(s, threads);
  s->task_count = 0;
  // From the last, so that the pieces of those before stay where they are.
  for (int n = count - 1; n >= 0; --n) place_refine_split(s, n, ok);
  std::free(s->refine_splits);
  s->refine_splits = nullptr;
}

// Every table of the winner's scans as a use of its class.
void collect_table_uses(Search* s, SharingWork* work) {
  work->usable[0] = work->usable[1] = true;
  for (int k = 0; k < s->piece_count; ++k) {
    const ScanSpec& scan = s->piece_scan[k];
    int table_of[MAX_COMPS_IN_SCAN], slot_of[MAX_COMPS_IN_SCAN];
    const int tables = scan_tables(s->view, scan, table_of, slot_of);
    const int kind = table_class(scan);
    for (int t = 0; t < MAX_COMPS_IN_SCAN; ++t) work->use_of[k][t] = -1;
    for (int t = 0; t < tables; ++t) {
      const Histogram* counts = table_counts(s, k, t);
      if (!counts || work->use_count[kind] == max_table_uses) {
        work->usable[kind] = false;
        continue;
      }
      work->use_of[k][t] = work->use_count[kind];
      work->uses[kind][work->use_count[kind]++] = TableUse{k, counts, table_of[t]};
    }
  }
}

// The shares of every usable class chosen; the bits they save in all.
long long choose_shares(SharingWork* work) {
  long long saved_bits = 0;
  for (int kind = 0; kind < 2; ++kind)
    if (work->usable[kind])
      saved_bits += share_tables(work->uses[kind], work->use_count[kind], &work->share[kind]);
  return saved_bits;
}

// The scans to code anew marked: those whose tables are shared or named
// otherwise. The bytes they take now.
long mark_changed_scans(const ScanSpec* scans, const ScanBytes* pieces, int count,
                        SharingWork* work) {
  int members[2][max_table_uses] = {};
  for (int kind = 0; kind < 2; ++kind)
    for (int u = 0; u < work->use_count[kind]; ++u) ++members[kind][work->share[kind].group[u]];
  long old_bytes = 0;
  for (int k = 0; k < count; ++k) {
    const int kind = table_class(scans[k]);
    if (!work->usable[kind]) continue;
    const TableShare& share = work->share[kind];
    for (int t = 0; t < MAX_COMPS_IN_SCAN && work->use_of[k][t] >= 0; ++t) {
      const int u = work->use_of[k][t];
      work->changed[k] |=
          members[kind][share.group[u]] > 1 || share.number[u] != work->uses[kind][u].number;
    }
    if (work->changed[k]) old_bytes += static_cast<long>(pieces[k].size);
  }
  return old_bytes;
}

// The names of scan k's tables, and in work->sums per table the counts of
// every use that shares it.
TableNames shared_names(SharingWork* work, int k, int kind) {
  const TableShare& share = work->share[kind];
  TableNames names{};
  for (int t = 0; t < MAX_COMPS_IN_SCAN && work->use_of[k][t] >= 0; ++t) {
    const int u = work->use_of[k][t];
    names.number[t] = share.number[u];
    names.defined[t] = share.group[u] == u;
    Histogram& sum = work->sums[t];
    sum = Histogram{};
    for (int v = 0; v < work->use_count[kind]; ++v)
      if (share.group[v] == share.group[u])
        for (int value = 0; value < 256; ++value)
          sum.count[value] += work->uses[kind][v].counts->count[value];
  }
  return names;
}

// The marked scans coded anew with the shared tables into work->coded, their
// bytes in all in *new_bytes; false when one could not be coded.
bool code_changed_scans(Search* s, SharingWork* work, long* new_bytes) {
  *new_bytes = 0;
  for (int k = 0; k < s->piece_count; ++k) {
    if (!work->changed[k]) continue;
    const ScanSpec& scan = s->piece_scan[k];
    const TableNames names = shared_names(work, k, table_class(scan));
    const PieceCode* code = s->piece_code[k];
    const RunParts* parts = code && code->in_parts ? &code->parts : nullptr;
    if (!encode_scan_named(s->view, scan, work->sums, parts, names, &work->coded[k])) return false;
    *new_bytes += static_cast<long>(work->coded[k].size);
  }
  return true;
}

// Shares tables between the winner's scans where that saves bytes: the
// choice by exact counts (share_tables), then the scans whose tables change
// coded anew. They replace the winner's own only if the scans take fewer bytes
// in all (the stuffed bytes, which only the coding shows, can make a saving by
// the counts a loss); on any failure the winner stays as it was.
void share_winner_tables(Search* s) {
  auto* work = static_cast<SharingWork*>(std::calloc(1, sizeof(SharingWork)));
  if (!work) return;
  collect_table_uses(s, work);
  const long long saved_bits = choose_shares(work);
  bool smaller = false;
  if (saved_bits > 0) {
    // A saving below a thousandth of the bytes of the scans it changes is not
    // worth coding them again (on large photos a few bytes, for a tenth more
    // time).
    const long old_bytes = mark_changed_scans(s->piece_scan, s->piece, s->piece_count, work);
    long new_bytes = 0;
    smaller = saved_bits / 8 * 1000 >= old_bytes && code_changed_scans(s, work, &new_bytes) &&
              new_bytes < old_bytes;
  }
  for (int k = 0; k < s->piece_count; ++k) {
    ScanBytes& coded = work->coded[k];
    if (smaller && coded.data) std::swap(s->piece[k], coded);
    std::free(coded.data);
  }
  std::free(work);
}

// The blocks gathered, the header coded, and every block's masks found once
// for all the walks that follow (without the memory the walks find them
// themselves, to the same result); false when the blocks or the header could
// not be had.
bool prepare_search(Search* s, int thread_limit) {
  if (!gather_blocks(s->source, s->arrays, &s->view, s->row_storage)) return false;
  const int components = s->view.components;
  long blocks = 0;
  for (int c = 0; c < components; ++c)
    blocks += static_cast<long>(s->view.comp[c].width) * s->view.comp[c].height;
  // The header first, alone (it takes little time): the table numbers of its
  // compressor decide which components share statistics.
  run_task(s, SearchTask{TaskKind::header, 0, 0});
  if (!s->header.ok) return false;
  for (int c = 0; c < components; ++c) {
    s->view.comp[c].dc_table = s->header.dc_table[c];
    s->view.comp[c].ac_table = s->header.ac_table[c];
  }
  s->masks =
      static_cast<BlockMasks*>(std::malloc(static_cast<size_t>(blocks) * sizeof(BlockMasks)));
  if (s->masks) {
    s->task_count = 0;
    BlockMasks* masks = s->masks;
    for (int c = 0; c < components; ++c) {
      s->view.comp[c].masks = masks;
      masks += static_cast<size_t>(s->view.comp[c].width) * s->view.comp[c].height;
      for (int slice = 0; slice < mask_slices; ++slice)
        s->tasks[s->task_count++] = SearchTask{TaskKind::block_masks, c, slice};
    }
    run_round(s, thread_limit);
  }
  return true;
}

// The walks over every component's AC first bands, each point transform up to
// low_bits[c], queued with their points chosen and their share of the scratch
// memory placed; the scratch bytes they take in all.
size_t queue_band_walks(Search* s, const int* low_bits) {
  size_t scratch_bytes = 0;
  for (int c = 0; c < s->view.components; ++c)
    for (int al = 0; al <= low_bits[c]; ++al) {
      PointSet& set = s->ac_points[c][al];
      choose_band_points(s->view.comp[c], al, &set);
      long* const bytes = ac_band_bytes(s, c, al);
      for (int k = 0; k < band_slots; ++k) bytes[k] = -1;  // the walks write their bands only
      for (int walk = 0; walk < set.walks; ++walk) {
        set.scratch_at[walk] = scratch_bytes;
        scratch_bytes += (band_scratch_bytes(set.count) + 15) / 16 * 16;
        s->tasks[s->task_count++] =
            SearchTask{TaskKind::ac_first, c, al + (max_ac_low_bits + 1) * walk};
      }
    }
  return scratch_bytes;
}

// Which bands were measured, and the tasks that size the bands of walks that
// shared out the ends.
void queue_band_sizes(Search* s, const int* low_bits) {
  s->task_count = 0;
  for (int c = 0; c < s->view.components; ++c)
    for (int al = 0; al <= low_bits[c]; ++al) {
      const PointSet& set = s->ac_points[c][al];
      s->ac_ok[c][al] = true;
      for (int walk = 0; walk < set.walks; ++walk) s->ac_ok[c][al] &= set.ok[walk];
      if (set.walks > 1 && s->ac_ok[c][al])
        for (int walk = 0; walk < set.walks; ++walk)
          s->tasks[s->task_count++] =
              SearchTask{TaskKind::ac_sizes, c, al + (max_ac_low_bits + 1) * walk};
    }
}

// Measures every candidate scan (and the sequential coding's statistics), and
// cuts the header; false without the memory.
bool measure_scans(Search* s, int thread_limit) {
  const int components = s->view.components;
  s->task_count = 0;
  // The sequential coding's statistics come from the measuring where its DC
  // is coded as an interleaved DC scan (or one component's): that spares a
  // walk over every block.
  s->sequential_from_measuring = components == 1 || can_interleave(s->view);
  if (!s->sequential_from_measuring)
    s->tasks[s->task_count++] = SearchTask{TaskKind::sequential_bound, 0, 0};
  // How many low bits a component's first scans may leave: three for luma
  // (some fixed layouts need them), two for chroma, which small real photos
  // choose too (two refinement scans of its low bits). Chroma with a third one
  // almost never wins (once in a corpus of 19 real photos, for 0.0015 % of its
  // bytes) and would cost an eighth of the search.
  int low_bits[MAX_COMPONENTS];
  for (int c = 0; c < components; ++c) low_bits[c] = is_luma(s->source, c) ? max_ac_low_bits : 2;
  // The measuring tasks' scratch memory in one block, taken here: taken in the
  // threads, it would stay in their heaps after the search.
  const size_t scratch_bytes = queue_band_walks(s, low_bits);
  s->band_scratch = static_cast<unsigned char*>(std::calloc(scratch_bytes, 1));
  if (!s->band_scratch) return false;
  for (int c = 0; c < components; ++c)
    for (int ah = 1; ah <= low_bits[c]; ++ah)
      s->tasks[s->task_count++] = SearchTask{TaskKind::ac_refine, c, ah};
  for (int group = 0; group <= components; ++group) {
    if (group == 0 && (components == 1 || !can_interleave(s->view))) continue;
    s->tasks[s->task_count++] = SearchTask{TaskKind::dc_first, group, 0};
  }
  run_round(s, thread_limit);
  queue_band_sizes(s, low_bits);
  run_round(s, thread_limit);
  if (s->sequential_from_measuring) {
    const int group = components > 1 ? 0 : 1;
    s->sequential_counted = s->dc_ok[group][0];
    for (int c = 0; c < components; ++c) s->sequential_counted &= s->ac_ok[c][0];
    if (s->sequential_counted)
      sequential_from_bands(s->view, s->dc_histograms[group][0], s->dc_extra[group][0],
                            s->band_sequential, s->sequential_dc, s->sequential_ac,
                            &s->sequential_extra);
  }
  std::free(s->band_scratch);
  s->band_scratch = nullptr;
  Staging& header = s->header.output;
  s->header_size = merge_table_segments(header.data, header_end(header.data, header.used));
  return true;
}

// The searched candidate, coded, its size in sizes[searched_candidate]: the
// layout chosen by the measured sizes, then chosen again with the real sizes
// of the scans coded so far, as long as it finds a layout whose lower bound is
// below the best coded one: once it picks a layout already coded, no layout of
// the search is smaller by real sizes. A few rounds reach that on nearly every
// file. A round whose bound promises less than a thousandth of the bytes it
// would code is not worth that coding (on photos of 12 to 24 megapixels a few
// bytes, for a fifth more time). False when it could not be coded.
bool code_searched(Search* s, long* sizes, int thread_limit) {
  Plan* const plans = s->plans;
  if (!choose_plan(s, false, &plans[searched_candidate])) return false;
  if (!encode_plans(s, &plans[searched_candidate], 1, false, thread_limit)) return false;
  sizes[searched_candidate] = coded_plan_bytes(s, plans[searched_candidate]);
  for (int round = 0; round < refining_rounds; ++round) {
    note_coded_bands(s);
    Plan& next = plans[refined_plan];
    if (!choose_plan(s, false, &next)) break;
    long uncoded = 0;
    const long bound = plan_lower_bound(s, next, &uncoded);
    // Half the room for pieces stays for the contenders below.
    if (bound < 0 || (sizes[searched_candidate] - bound) * 1000 < uncoded ||
        bound >= sizes[searched_candidate] || s->piece_count > max_pieces / 2)
      break;
    if (!encode_plans(s, &next, 1, false, thread_limit)) return false;
    const long size = coded_plan_bytes(s, next);
    if (size < sizes[searched_candidate]) {
      plans[searched_candidate] = next;
      sizes[searched_candidate] = size;
    }
  }
  return true;
}

// The other candidates' sizes: another candidate can only be smaller than the
// searched one if a lower bound of its size is, and those are coded for real
// and compared too (-1 for the others). The bounds leave out the stuffed bytes
// of the scans not coded yet, which only their coding shows. False when one
// could not be coded.
bool code_contenders(Search* s, long* sizes, int thread_limit) {
  const long sequential_bound = sequential_lower_bound(s);
  const bool with_sequential =
      sequential_bound < 0 || sequential_bound <= sizes[searched_candidate];
  // The contenders: the coarse layout, then the fixed ones, in candidate order.
  int contenders = 0;
  Plan* const contender_plans = s->contender_plans;
  int contender_of[contender_count];
  for (int candidate = coarse_candidate; candidate < candidate_count; ++candidate) {
    Plan& plan = s->plans[candidate];
    sizes[candidate] = -1;
    const bool planned =
        candidate == coarse_candidate
            ? choose_plan(s, true, &plan)
            : recipe_plan(s->source, s->view, layout_recipes[candidate - recipe_candidates], &plan);
    if (!planned) continue;
    const long bound = plan_lower_bound(s, plan);
    if (bound < 0 || bound >= sizes[searched_candidate]) continue;
    contender_of[contenders] = candidate;
    contender_plans[contenders++] = plan;
  }
  sizes[sequential_candidate] = -1;
  if (contenders > 0 || with_sequential) {
    if (!encode_plans(s, contender_plans, contenders, with_sequential, thread_limit)) return false;
    for (int k = 0; k < contenders; ++k)
      sizes[contender_of[k]] = coded_plan_bytes(s, contender_plans[k]);
  }
  if (with_sequential) {
    Staging& sequential = s->sequential.output;
    s->sequential_size = merge_table_segments(sequential.data, sequential.used);
    sizes[sequential_candidate] = static_cast<long>(s->sequential_size);
  }
  return true;
}

// Only the winner's scans stay, in its order: they become the output, with
// tables shared between them where that saves bytes.
void keep_winner(Search* s, const Plan& winning_plan, int thread_limit) {
  ScanSpec* const scans = s->scan_list;
  const int count = plan_scans(s->view, winning_plan, scans);
  ScanBytes* const winner = s->winner;
  PieceCode** const winner_code = s->winner_code;
  for (int k = 0; k < count; ++k) {
    const int at = find_piece(s, scans[k]);
    winner[k] = s->piece[at];
    winner_code[k] = s->piece_code[at];
    s->piece[at].data = nullptr;
    s->piece_code[at] = nullptr;
  }
  for (int k = 0; k < s->piece_count; ++k) {
    std::free(s->piece[k].data);
    std::free(s->piece_code[k]);
  }
  for (int k = 0; k < count; ++k) {
    s->piece[k] = winner[k];
    s->piece_code[k] = winner_code[k];
    s->piece_scan[k] = scans[k];
  }
  s->piece_count = count;
  split_winner_refinements(s, thread_limit);
  share_winner_tables(s);
}

// Measures, chooses and codes; returns the winning candidate with its bytes
// held in the record, or -1 when the search could not be completed: then the
// caller writes the coefficients as without --progressive, so a failure (for
// memory, say) never changes the choice among layouts, only whether there is
// one. The result depends on the coefficients and kept segments alone: every
// size is computed the same way whatever the threads, and of equal sizes the
// earlier candidate wins.
int search_layouts(Search* s, int thread_limit) {
  if (!prepare_search(s, thread_limit) || !measure_scans(s, thread_limit)) return -1;
  long sizes[candidate_count];
  if (!code_searched(s, sizes, thread_limit) || !code_contenders(s, sizes, thread_limit)) return -1;
  const int best = smallest_candidate(sizes, candidate_count);
  if (best != sequential_candidate) keep_winner(s, s->plans[best], thread_limit);
  return best;
}

bool put_bytes(const void* data, size_t size, FILE* stream) {
  return size == 0 || std::fwrite(data, 1, size, stream) == size;
}

// Writes the winner to the output: the sequential coding, or the header, the
// scans and EOI; false when a write or the final flush failed.
bool write_result(const Search* s, int best, FILE* stream) {
  bool written;
  if (best == sequential_candidate) {
    written = put_bytes(s->sequential.output.data, s->sequential_size, stream);
  } else {
    static const JOCTET eoi[2] = {0xFF, eoi_code};
    written = put_bytes(s->header.output.data, s->header_size, stream);
    for (int k = 0; k < s->piece_count && written; ++k)
      written = put_bytes(s->piece[k].data, s->piece[k].size, stream);
    written = written && put_bytes(eoi, 2, stream);
  }
  return std::fflush(stream) == 0 && !std::ferror(stream) && written;
}

// A fresh search record for these coefficients, or null without the memory.
Search* new_search(const Settings& settings, j_decompress_ptr source, jvirt_barray_ptr* arrays,
                   j_decompress_ptr marker_source) {
  void* memory = std::calloc(1, sizeof(Search));
  if (!memory) return nullptr;
  Search* s = new (memory) Search();
  s->source = source;
  s->arrays = arrays;
  s->marker_source = marker_source;
  s->settings = &settings;
  const size_t slots =
      static_cast<size_t>(source->num_components) * (max_ac_low_bits + 1) * band_slots;
  s->ac_bytes = static_cast<long*>(std::calloc(slots, sizeof(long)));
  s->row_storage = static_cast<JBLOCKROW*>(std::calloc(block_rows(source) + 1, sizeof(JBLOCKROW)));
  if (!s->ac_bytes || !s->row_storage) {
    free_search(s);
    return nullptr;
  }
  return s;
}

// Searches the layouts of these coefficients; the record with the winner's
// bytes (and the winner in *best), or null when the search could not be
// completed and nothing is held.
Search* search_progressive(const Settings& settings, j_decompress_ptr source,
                           jvirt_barray_ptr* arrays, j_decompress_ptr marker_source,
                           CodecPool* pool, int* best) {
  long blocks = 0;
  for (int c = 0; c < source->num_components; ++c)
    blocks += static_cast<long>(source->comp_info[c].width_in_blocks) *
              source->comp_info[c].height_in_blocks;
  // Memory that earlier files left free inside the heap goes back to the
  // system before a large search takes its own, so it does not add to the
  // peak. A small search (below 65,536 blocks, a few megabytes) takes its
  // memory from what is left free instead: trimming there cost a tenth of the
  // CPU time of a run over small files, in system time and page faults.
  if (blocks >= 65536) malloc_trim(0);
  Search* s = new_search(settings, source, arrays, marker_source);
  if (!s) return nullptr;
  // A thread for every 1,024 blocks at most: fewer blocks per thread leave it
  // too little work.
  int thread_limit = codec_pool_size(pool);
  if (blocks / 1024 + 1 < thread_limit) thread_limit = static_cast<int>(blocks / 1024 + 1);
  s->pool = pool;
  *best = search_layouts(s, thread_limit);
  if (*best < 0) {
    free_search(s);
    return nullptr;
  }
  return s;
}

// Writes the winner to the output and frees the record. A failed write is
// raised through the run's compressor once everything is freed, so it ends the
// file like any write error of the normal path.
void write_winner(Codecs& codecs, FILE* output, Search* s, int best) {
  const bool written = write_result(s, best, output);
  free_search(s);
  if (!written) raise_write_error(codecs);
}

}  // namespace

bool write_progressive(const Settings& settings, Codecs& codecs, jvirt_barray_ptr* coef_arrays,
                       FILE* output, CodecPool* pool) {
  if (!settings.progressive) return false;
  j_decompress_ptr dinfo = &codecs.decompressor;
  int best = -1;
  Search* s = search_progressive(settings, dinfo, coef_arrays, dinfo, pool, &best);
  if (!s) return false;
  write_winner(codecs, output, s, best);
  return true;
}

bool write_lossy_progressive(const Settings& settings, Codecs& codecs, RowBuffers& rows,
                             FILE* output, CodecPool* pool) {
  if (!settings.progressive) return false;
  StagedCodec codec{};
  Staging& staging = codec.staging;
  if (!encode_staged(settings, &codecs.decompressor, rows, &codec)) return false;
  release_rows(rows);  // before the search, which holds the coefficients instead
  jvirt_barray_ptr* arrays = read_staged(&codec);
  Search* s = nullptr;
  int best = -1;
  if (arrays) {
    s = search_progressive(settings, &codec.dinfo, arrays, &codecs.decompressor, pool, &best);
    // The result no longer needs the staged coefficients.
    end_staged_read(&codec);
  }
  if (s) {
    free_staging(staging);
    write_winner(codecs, output, s, best);
    return true;
  }
  // No search: the sequential result, byte for byte what the lossy attempt
  // writes without the option.
  const bool written = std::fwrite(staging.data, 1, staging.used, output) == staging.used &&
                       std::fflush(output) == 0;
  free_staging(staging);
  if (!written) raise_write_error(codecs);
  return true;
}
