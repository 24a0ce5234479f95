// Progressive output (--progressive): the same coefficients written with each of a
// few scan layouts, every layout with Huffman tables optimized per scan, and the
// smallest result kept. Each trial runs on its own compressor with its own error
// manager and writes into memory; only the winner's bytes reach the output.
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <jerror.h>

#include "krimpel.h"

namespace {

// ---- layouts ------------------------------------------------------------------
// A layout is either the library's sequential coding, its standard progression
// (jpeg_simple_progression), or a script built from a few parameters: the DC
// scans interleaved or one per component, and for the luma and chroma
// components where their AC band is split and how many low bits the first AC
// scans leave for refinement scans (successive approximation).
enum class LayoutKind { sequential, standard, script };

struct LayoutRecipe {
  LayoutKind kind;
  const char* name;
  bool separate_dc;
  int dc_low_bits;
  int luma_split;  // last coefficient of the first luma AC band; 63: one band
  int luma_low_bits;
  int chroma_split;
  int chroma_low_bits;
};

// The fixed order is also the tie-break: of two layouts of the same size, the
// earlier one wins. The parameters come from measuring photo-like images: high
// luma bits sent late (Al 2 or 3) and DC without successive approximation, one
// scan per component, save most; where the luma band is best split moves up
// with image size, and small images like a short first band. Large images,
// where memory may hold back the number of trials, get the first ones only, so
// the layouts that win on large images come first. Coarsely quantized
// images do best without successive approximation.
constexpr LayoutRecipe layout_recipes[] = {
    {LayoutKind::sequential, "sequential", false, 0, 63, 0, 63, 0},
    {LayoutKind::standard, "standard", false, 0, 0, 0, 0, 0},
    {LayoutKind::script, "dc-separate/y12-al2/c2", true, 0, 12, 2, 2, 0},
    {LayoutKind::script, "dc-separate/y9-al2/c2", true, 0, 9, 2, 2, 0},
    {LayoutKind::script, "dc-separate/y9-al3/c2", true, 0, 9, 3, 2, 0},
    {LayoutKind::script, "dc-separate/y2-al2/c2", true, 0, 2, 2, 2, 0},
    {LayoutKind::script, "dc-separate/y2/c2", true, 0, 2, 0, 2, 0},
    {LayoutKind::script, "dc-separate/y2-al2/c63", true, 0, 2, 2, 63, 0},
    {LayoutKind::script, "dc-interleaved/y5-al2/c63-al1", false, 0, 5, 2, 63, 1},
    {LayoutKind::script, "dc-separate/y2-al3/c2", true, 0, 2, 3, 2, 0},
};
constexpr int layout_count = static_cast<int>(sizeof layout_recipes / sizeof layout_recipes[0]);
// Four components with at most two bands, two refinements of each, and DC.
constexpr int max_scans = 4 * (2 + 4) + 8;

struct Layout {
  int recipe;
  // The standard progression without its luma refinement scans: on large
  // YCbCr images its size is measured so and completed with the bytes of the
  // same refinement scans in another trial (see search_smallest).
  bool partial;
  int scan_count;
  jpeg_scan_info scans[max_scans];
};

bool is_luma(j_decompress_ptr dinfo, int component) {
  if (dinfo->jpeg_color_space == JCS_YCbCr) return component == 0;
  if (dinfo->jpeg_color_space == JCS_YCCK) return component == 0 || component == 3;
  return true;  // gray, CMYK, RGB: every component carries detail alike
}

void add_scan(Layout* layout, int components, const int* index, int ss, int se, int ah, int al) {
  jpeg_scan_info& scan = layout->scans[layout->scan_count++];
  scan.comps_in_scan = components;
  for (int k = 0; k < components; ++k) scan.component_index[k] = index[k];
  scan.Ss = ss;
  scan.Se = se;
  scan.Ah = ah;
  scan.Al = al;
}

void add_dc_scans(Layout* layout, const LayoutRecipe& recipe, int components, int ah, int al) {
  int all[MAX_COMPS_IN_SCAN];
  for (int c = 0; c < components; ++c) all[c] = c;
  if (recipe.separate_dc) {
    for (int c = 0; c < components; ++c) add_scan(layout, 1, &all[c], 0, 0, ah, al);
  } else {
    add_scan(layout, components, all, 0, 0, ah, al);
  }
}

// The script of a recipe for this image: DC first, then every component's AC
// bands down to their low bits, then the refinements one bit at a time, luma
// before chroma, the DC refinements last.
void build_script(j_decompress_ptr dinfo, const LayoutRecipe& recipe, Layout* layout) {
  const int components = dinfo->num_components;
  layout->scan_count = 0;
  add_dc_scans(layout, recipe, components, 0, recipe.dc_low_bits);
  for (int c = 0; c < components; ++c) {
    const bool luma = is_luma(dinfo, c);
    const int split = luma ? recipe.luma_split : recipe.chroma_split;
    const int al = luma ? recipe.luma_low_bits : recipe.chroma_low_bits;
    add_scan(layout, 1, &c, 1, split, 0, al);
    if (split < 63) add_scan(layout, 1, &c, split + 1, 63, 0, al);
  }
  for (int round = 0; round < 2; ++round) {  // luma first, then chroma
    for (int c = 0; c < components; ++c) {
      if (is_luma(dinfo, c) != (round == 0)) continue;
      const int al = round == 0 ? recipe.luma_low_bits : recipe.chroma_low_bits;
      for (int bit = al; bit > 0; --bit) add_scan(layout, 1, &c, 1, 63, bit, bit - 1);
    }
  }
  for (int bit = recipe.dc_low_bits; bit > 0; --bit)
    add_dc_scans(layout, recipe, components, bit, bit - 1);
}

bool same_script(const Layout& a, const Layout& b) {
  if (a.scan_count != b.scan_count) return false;
  for (int s = 0; s < a.scan_count; ++s) {
    const jpeg_scan_info& x = a.scans[s];
    const jpeg_scan_info& y = b.scans[s];
    if (x.comps_in_scan != y.comps_in_scan || x.Ss != y.Ss || x.Se != y.Se || x.Ah != y.Ah ||
        x.Al != y.Al)
      return false;
    for (int k = 0; k < x.comps_in_scan; ++k)
      if (x.component_index[k] != y.component_index[k]) return false;
  }
  return true;
}

// What jpeg_simple_progression writes for three-component YCbCr, less its two
// luma refinement scans (1-63, bits 2 to 1 and 1 to 0). Those cost most of the
// work and are the same scans, byte for byte, as in every layout here that
// leaves two low luma bits: each scan is coded on its own, with its own
// Huffman tables, from the coefficients and its own bit positions alone.
void build_partial_standard(Layout* layout) {
  const int all[3] = {0, 1, 2}, luma = 0, cb = 1, cr = 2;
  layout->scan_count = 0;
  add_scan(layout, 3, all, 0, 0, 0, 1);
  add_scan(layout, 1, &luma, 1, 5, 0, 2);
  add_scan(layout, 1, &cr, 1, 63, 0, 1);
  add_scan(layout, 1, &cb, 1, 63, 0, 1);
  add_scan(layout, 1, &luma, 6, 63, 0, 2);
  add_scan(layout, 3, all, 0, 0, 1, 0);
  add_scan(layout, 1, &cr, 1, 63, 1, 0);
  add_scan(layout, 1, &cb, 1, 63, 1, 0);
}

// ---- memory destination -----------------------------------------------------
// A trial's output as a list of chunks: no copying as it grows, and no more
// slack than one chunk. Chunks are mapped from the system and unmapped when
// freed: memory from malloc that the threads' arenas keep after one file would
// add to the peak of the next.
struct Chunk {
  Chunk* next;
  size_t used;
  size_t capacity;
  size_t mapped;
};
// The bytes follow the record in the same mapping.
JOCTET* chunk_data(Chunk* chunk) { return reinterpret_cast<JOCTET*>(chunk + 1); }
const JOCTET* chunk_data(const Chunk* chunk) { return reinterpret_cast<const JOCTET*>(chunk + 1); }

struct ChunkDestination {
  jpeg_destination_mgr pub;
  Chunk* first;
  Chunk* last;
  size_t chunk_size;
  size_t total;
};

void free_chunks(Chunk* chunk) {
  while (chunk) {
    Chunk* next = chunk->next;
    munmap(chunk, chunk->mapped);
    chunk = next;
  }
}

bool add_chunk(ChunkDestination* dest) {
  const size_t mapped = dest->chunk_size;
  void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto* chunk = static_cast<Chunk*>(memory);
  chunk->next = nullptr;
  chunk->used = 0;
  chunk->capacity = mapped - sizeof(Chunk);
  chunk->mapped = mapped;
  if (dest->last)
    dest->last->next = chunk;
  else
    dest->first = chunk;
  dest->last = chunk;
  dest->pub.next_output_byte = chunk_data(chunk);
  dest->pub.free_in_buffer = chunk->capacity;
  return true;
}

extern "C" void init_chunk_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<ChunkDestination*>(cinfo->dest);
  if (!add_chunk(dest)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
}

extern "C" boolean empty_chunk_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<ChunkDestination*>(cinfo->dest);
  dest->last->used = dest->last->capacity;
  dest->total += dest->last->capacity;
  if (!add_chunk(dest)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  return TRUE;
}

extern "C" void term_chunk_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<ChunkDestination*>(cinfo->dest);
  const size_t used = dest->last->capacity - dest->pub.free_in_buffer;
  dest->last->used = used;
  dest->total += used;
}

void use_chunk_destination(j_compress_ptr cinfo, ChunkDestination* dest, size_t chunk_size) {
  dest->pub.init_destination = init_chunk_destination;
  dest->pub.empty_output_buffer = empty_chunk_destination;
  dest->pub.term_destination = term_chunk_destination;
  dest->first = nullptr;
  dest->last = nullptr;
  dest->chunk_size = chunk_size;
  dest->total = 0;
  cinfo->dest = &dest->pub;
}

// ---- trials -------------------------------------------------------------------
// The error manager of one trial: its messages are neither shown nor counted
// (they belong to no file's result line), and a fatal error ends the trial only.
struct TrialErrors {
  jpeg_error_mgr std_mgr;
  std::jmp_buf jump_buffer;
};
static_assert(std::is_standard_layout_v<TrialErrors>);

extern "C" void trial_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TrialErrors*>(cinfo->err)->jump_buffer, 1);
}
extern "C" void trial_output_message(j_common_ptr) {}

struct Trial {
  const Layout* layout;
  jpeg_compress_struct cinfo;
  TrialErrors errors;
  ChunkDestination dest;
  bool ok;
};

struct Search {
  j_decompress_ptr coefficient_source;
  jvirt_barray_ptr* coef_arrays;
  j_decompress_ptr marker_source;
  const Settings* settings;  // which kept segments go into every trial
  size_t chunk_size;
  int trial_count;
  int partial_trial;     // the trial of the partial standard progression, or -1
  int refinement_donor;  // a trial that holds the same luma refinement scans
  Layout layouts[layout_count];
  Trial trials[layout_count];
  std::atomic<int> next_trial;
};

// One trial, start to end. Only trivially destructible objects live in this
// frame, and after a jump it reads nothing but its parameters.
void run_trial(Search* const search, Trial* const trial) {
  trial->ok = false;
  trial->cinfo.err = jpeg_std_error(&trial->errors.std_mgr);
  trial->errors.std_mgr.error_exit = trial_error_exit;
  trial->errors.std_mgr.output_message = trial_output_message;
  trial->dest.first = nullptr;
  if (setjmp(trial->errors.jump_buffer)) {
    jpeg_destroy_compress(&trial->cinfo);
    free_chunks(trial->dest.first);
    trial->dest.first = nullptr;
    return;
  }
  jpeg_create_compress(&trial->cinfo);
  use_chunk_destination(&trial->cinfo, &trial->dest, search->chunk_size);
  jpeg_copy_critical_parameters(search->coefficient_source, &trial->cinfo);
  trial->cinfo.optimize_coding = TRUE;  // after the copy, which resets every parameter
  const LayoutRecipe& recipe = layout_recipes[trial->layout->recipe];
  if (recipe.kind == LayoutKind::standard && !trial->layout->partial)
    jpeg_simple_progression(&trial->cinfo);
  if (recipe.kind == LayoutKind::script || trial->layout->partial) {
    trial->cinfo.scan_info = trial->layout->scans;
    trial->cinfo.num_scans = trial->layout->scan_count;
  }
  jpeg_write_coefficients(&trial->cinfo, search->coef_arrays);
  copy_kept_markers(*search->settings, search->marker_source, &trial->cinfo);
  jpeg_finish_compress(&trial->cinfo);
  jpeg_destroy_compress(&trial->cinfo);
  trial->ok = true;
}

void run_trials(Search* search) {
  for (;;) {
    const int k = search->next_trial.fetch_add(1);
    if (k >= search->trial_count) return;
    run_trial(search, &search->trials[k]);
  }
}

// Reads a trial's output byte by byte across its chunks.
struct ChunkReader {
  const Chunk* chunk;
  size_t at;    // within the chunk
  long offset;  // from the start of the output
};

bool read_byte(ChunkReader* reader, int* byte) {
  while (reader->chunk && reader->at >= reader->chunk->used) {
    reader->chunk = reader->chunk->next;
    reader->at = 0;
  }
  if (!reader->chunk) return false;
  *byte = chunk_data(reader->chunk)[reader->at++];
  ++reader->offset;
  return true;
}

// The bytes that the luma refinement scans (the frame's first component, 1-63,
// Ah above 0) take in a progressive output, each with the DHT segments that
// precede its SOS; -1 when the output cannot be walked.
long luma_refinement_bytes(const Chunk* output) {
  ChunkReader reader{output, 0, 0};
  int byte = 0, code = 0;
  if (!read_byte(&reader, &byte) || byte != 0xFF || !read_byte(&reader, &code) || code != 0xD8)
    return -1;
  long total = 0, piece_start = -1, marker_at = 0;
  int luma_id = -1;
  bool have_code = false;
  for (;;) {
    if (!have_code) {
      marker_at = reader.offset;
      if (!read_byte(&reader, &byte) || byte != 0xFF) return -1;
      do {
        if (!read_byte(&reader, &code)) return -1;
      } while (code == 0xFF);
    }
    have_code = false;
    if (code == 0xD9) return total;
    int high = 0, low = 0;
    if (!read_byte(&reader, &high) || !read_byte(&reader, &low)) return -1;
    const int length = high << 8 | low;
    if (length < 2) return -1;
    if ((code == 0xC4 || code == 0xDA) && piece_start < 0) piece_start = marker_at;
    int head[16] = {};
    for (int k = 0; k < length - 2; ++k) {
      if (!read_byte(&reader, &byte)) return -1;
      if (k < 16) head[k] = byte;
    }
    if (code >= 0xC0 && code <= 0xC2) luma_id = head[6];
    if (code != 0xDA) continue;
    const int components = head[0];
    if (components < 1 || components > 4 || piece_start < 0) return -1;
    const int first = head[1], ss = head[1 + 2 * components], se = head[2 + 2 * components];
    const int ah = head[3 + 2 * components] >> 4;
    // The entropy-coded data runs up to the next marker other than RSTn; a
    // zero after 0xFF is a stuffed byte.
    for (;;) {
      if (!read_byte(&reader, &byte)) return -1;
      if (byte != 0xFF) continue;
      long ff_at = reader.offset - 1;
      int next = 0;
      if (!read_byte(&reader, &next)) return -1;
      while (next == 0xFF) {
        ff_at = reader.offset - 1;
        if (!read_byte(&reader, &next)) return -1;
      }
      if (next == 0 || (next >= 0xD0 && next <= 0xD7)) continue;
      marker_at = ff_at;
      code = next;
      have_code = true;
      break;
    }
    if (components == 1 && first == luma_id && ss == 1 && se == 63 && ah > 0)
      total += marker_at - piece_start;
    piece_start = -1;
  }
}

// The smallest of the measured sizes (-1: none), the earliest among equals.
int smallest(const long* sizes, int count) {
  int best = -1;
  for (int k = 0; k < count; ++k)
    if (sizes[k] >= 0 && (best < 0 || sizes[k] < sizes[best])) best = k;
  return best;
}

// Bytes that the coefficient arrays of the image take: what dominates the
// memory of a lossless run, and the yardstick of what the trials may hold.
double coefficient_bytes(j_decompress_ptr dinfo) {
  double bytes = 0;
  for (int c = 0; c < dinfo->num_components; ++c)
    bytes += static_cast<double>(dinfo->comp_info[c].width_in_blocks) *
             dinfo->comp_info[c].height_in_blocks * sizeof(JBLOCK);
  return bytes;
}

// Chooses the layouts to try. Every trial's output is held in memory until all
// have ended, so their number is held to what 40 % of the coefficient memory
// (plus 2 MiB) can take at about the input's size each; the choice depends on
// the image alone, never on the machine, so neither does the result.
void choose_layouts(Search* search, j_decompress_ptr dinfo, long input_size) {
  const double expected = static_cast<double>(input_size > 0 ? input_size : 1) + 65536.0;
  const double budget = 0.40 * coefficient_bytes(dinfo) + (2 << 20);
  int allowed = static_cast<int>(budget / expected);
  if (allowed < 2) allowed = 2;  // sequential and the standard progression, always
  const bool scripts_fit = dinfo->num_components <= MAX_COMPS_IN_SCAN;
  // From about 4 megapixels on, a layout with three luma refinement scans is
  // the slowest trial, slower than the standard progression, and so sets the
  // time of the whole search, for a gain there of about 0.01 %: large images
  // go without.
  const bool large = static_cast<double>(dinfo->comp_info[0].width_in_blocks) *
                         dinfo->comp_info[0].height_in_blocks >=
                     65536.0;
  search->trial_count = 0;
  for (int r = 0; r < layout_count && search->trial_count < allowed; ++r) {
    Layout& layout = search->layouts[search->trial_count];
    layout.recipe = r;
    layout.partial = false;
    layout.scan_count = 0;
    if (layout_recipes[r].kind == LayoutKind::script) {
      if (!scripts_fit || (large && layout_recipes[r].luma_low_bits >= 3)) continue;
      build_script(dinfo, layout_recipes[r], &layout);
      bool repeated = false;
      for (int k = 0; k < search->trial_count; ++k)
        repeated =
            repeated || (layout_recipes[search->layouts[k].recipe].kind == LayoutKind::script &&
                         same_script(search->layouts[k], layout));
      if (repeated) continue;  // a gray image has no chroma to vary
    }
    search->trials[search->trial_count].layout = &layout;
    ++search->trial_count;
  }
  // On large YCbCr images the standard progression is the slowest trial; it is
  // measured without its luma refinements when a layout with the same ones is
  // tried too.
  search->partial_trial = -1;
  search->refinement_donor = -1;
  if (!large || dinfo->num_components != 3 || dinfo->jpeg_color_space != JCS_YCbCr) return;
  for (int k = 0; k < search->trial_count && search->partial_trial < 0; ++k) {
    const LayoutRecipe& recipe = layout_recipes[search->layouts[k].recipe];
    if (recipe.kind == LayoutKind::script && recipe.luma_low_bits == 2) {
      search->refinement_donor = k;
      for (int j = 0; j < search->trial_count; ++j)
        if (layout_recipes[search->layouts[j].recipe].kind == LayoutKind::standard) {
          search->layouts[j].partial = true;
          build_partial_standard(&search->layouts[j]);
          search->partial_trial = j;
        }
    }
  }
}

// Runs every trial and returns the index of the smallest result (the earliest
// layout among equals), or -1 when none succeeded. Frees every other result.
// This frame holds thread objects, so nothing here may raise an error through
// the shared codec objects: the trials only read the coefficient arrays, and
// every library call they make reports to the trial's own error manager.
int search_smallest(Search* search, const Settings& settings, j_decompress_ptr coefficient_source,
                    jvirt_barray_ptr* coef_arrays, j_decompress_ptr marker_source, long input_size,
                    const TrialThreads& trial_threads) {
  search->settings = &settings;
  search->coefficient_source = coefficient_source;
  search->coef_arrays = coef_arrays;
  search->marker_source = marker_source;
  size_t chunk = static_cast<size_t>(input_size > 0 ? input_size : 0) / 8;
  chunk = chunk < 16384 ? 16384 : chunk > 524288 ? 524288 : chunk;
  search->chunk_size = (chunk + 4095) / 4096 * 4096;  // whole pages
  choose_layouts(search, coefficient_source, input_size);
  search->next_trial = 0;
  // Memory that earlier files left free inside the heap goes back to the
  // system before the trials take theirs, so it does not add to the peak.
  malloc_trim(0);

  unsigned hardware = std::thread::hardware_concurrency();
  int workers = trial_threads.limit > 0 ? trial_threads.limit
                : hardware == 0         ? 1
                                        : static_cast<int>(hardware);
  if (workers > search->trial_count) workers = search->trial_count;
  // Under -j the threads beyond the calling one come out of the run's budget.
  const int borrowed = borrow_trial_threads(trial_threads, workers - 1);
  if (trial_threads.budget) workers = 1 + borrowed;
  std::thread threads[layout_count];
  int started = 0;
  // The calling thread is a worker too; a thread that cannot be started leaves
  // its share to the others.
  for (int w = 1; w < workers; ++w) {
    try {
      threads[started] = std::thread(run_trials, search);
      ++started;
    } catch (...) {  // std::system_error, or no memory for the thread
      break;
    }
  }
  run_trials(search);
  for (int t = 0; t < started; ++t) threads[t].join();
  return_trial_threads(trial_threads, borrowed);

  long sizes[layout_count];
  for (int k = 0; k < search->trial_count; ++k)
    sizes[k] = search->trials[k].ok ? static_cast<long>(search->trials[k].dest.total) : -1;
  const int partial = search->partial_trial;
  if (partial >= 0) {
    const Trial& donor = search->trials[search->refinement_donor];
    const long refinements = donor.ok ? luma_refinement_bytes(donor.dest.first) : -1;
    sizes[partial] = sizes[partial] >= 0 && refinements >= 0 ? sizes[partial] + refinements : -1;
  }
  int best = smallest(sizes, search->trial_count);
  if (partial >= 0 && (best == partial || sizes[partial] < 0)) {
    // The standard progression wins, or could not be measured so: it is
    // encoded whole, and its real size decides.
    Trial& trial = search->trials[partial];
    if (trial.ok) free_chunks(trial.dest.first);
    search->layouts[partial].partial = false;
    run_trial(search, &trial);
    sizes[partial] = trial.ok ? static_cast<long>(trial.dest.total) : -1;
    best = smallest(sizes, search->trial_count);
  }
  for (int k = 0; k < search->trial_count; ++k)
    if (k != best && search->trials[k].ok) free_chunks(search->trials[k].dest.first);
  return best;
}

bool write_chunks(const Chunk* chunk, FILE* stream) {
  for (; chunk; chunk = chunk->next)
    if (chunk->used && std::fwrite(chunk_data(chunk), 1, chunk->used, stream) != chunk->used)
      return false;
  return std::fflush(stream) == 0 && !std::ferror(stream);
}

// The search record (a compressor per trial) is trivially destructible, so the
// frames that hold it may be crossed by the jump of a failed write; every trial
// has ended, and every result but the winner's is freed, before that can happen.
static_assert(std::is_trivially_destructible_v<Search>);

// Writes the winner's bytes to the output and frees them. A failed write is
// raised through the run's compressor, so it ends the file like any write error
// of the normal path.
void write_winner(Codecs& codecs, FILE* output, Search* search, int best) {
  Chunk* winner = search->trials[best].dest.first;
  search->trials[best].dest.first = nullptr;
  const bool written = write_chunks(winner, output);
  free_chunks(winner);
  if (!written) ERREXIT(&codecs.compressor, JERR_FILE_WRITE);
}

// ---- the lossy path -----------------------------------------------------------
// The lossy encoder writes its sequential result here; the search then reads
// the coefficients back from it. Every road out of write_lossy_progressive frees
// it before a jump of the run's compressor can happen.
struct Staging {
  jpeg_destination_mgr pub;  // first, so the library's pointer is the whole record
  JOCTET* data;
  size_t capacity;
  size_t used;
};

Staging& staging_of(j_compress_ptr cinfo) { return *reinterpret_cast<Staging*>(cinfo->dest); }

void free_staging(Staging& staging) {
  std::free(staging.data);
  staging.data = nullptr;
  staging.capacity = 0;
  staging.used = 0;
}

extern "C" void init_staging(j_compress_ptr cinfo) {
  Staging& staging = staging_of(cinfo);
  free_staging(staging);
  staging.capacity = 1 << 16;
  staging.data = static_cast<JOCTET*>(std::malloc(staging.capacity));
  if (!staging.data) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  staging.pub.next_output_byte = staging.data;
  staging.pub.free_in_buffer = staging.capacity;
}

extern "C" boolean empty_staging(j_compress_ptr cinfo) {
  Staging& staging = staging_of(cinfo);
  const size_t grown = staging.capacity * 2;
  auto* data = static_cast<JOCTET*>(std::realloc(staging.data, grown));
  if (!data) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  staging.data = data;
  staging.pub.next_output_byte = data + staging.capacity;
  staging.pub.free_in_buffer = grown - staging.capacity;
  staging.capacity = grown;
  return TRUE;
}

extern "C" void term_staging(j_compress_ptr cinfo) {
  Staging& staging = staging_of(cinfo);
  staging.used = staging.capacity - staging.pub.free_in_buffer;
}

struct StagedCodec {
  jpeg_compress_struct cinfo;
  jpeg_decompress_struct dinfo;
  TrialErrors errors;
  Staging staging;
};

// Encodes the decoded rows at the quality limit into the staging buffer on a
// compressor of its own, as the lossy attempt would write them; false when that
// failed.
bool encode_staged(const Settings& settings, j_decompress_ptr dinfo, const RowBuffers& rows,
                   StagedCodec* const codec) {
  codec->cinfo.err = jpeg_std_error(&codec->errors.std_mgr);
  codec->errors.std_mgr.error_exit = trial_error_exit;
  codec->errors.std_mgr.output_message = trial_output_message;
  if (setjmp(codec->errors.jump_buffer)) {
    jpeg_destroy_compress(&codec->cinfo);
    free_staging(codec->staging);
    return false;
  }
  jpeg_create_compress(&codec->cinfo);
  codec->cinfo.dest = &codec->staging.pub;
  write_rows(settings, dinfo, rows, &codec->cinfo);
  jpeg_finish_compress(&codec->cinfo);
  jpeg_destroy_compress(&codec->cinfo);
  return true;
}

// Reads the staged JPEG's coefficients; null when that failed. The decompressor's
// error manager jumps into this frame, so once it has returned no call may
// raise an error through it: the search only reads the arrays, each trial
// through its own compressor, and destroying cannot fail.
jvirt_barray_ptr* read_staged(StagedCodec* const codec) {
  codec->dinfo.err = jpeg_std_error(&codec->errors.std_mgr);
  codec->errors.std_mgr.error_exit = trial_error_exit;
  codec->errors.std_mgr.output_message = trial_output_message;
  if (setjmp(codec->errors.jump_buffer)) {
    jpeg_destroy_decompress(&codec->dinfo);
    return nullptr;
  }
  jpeg_create_decompress(&codec->dinfo);
  jpeg_mem_src(&codec->dinfo, codec->staging.data, static_cast<unsigned long>(codec->staging.used));
  jpeg_read_header(&codec->dinfo, TRUE);
  return jpeg_read_coefficients(&codec->dinfo);
}

// The smallest layout of the staged coefficients; -1 when there is none. Once it
// has returned, only the winner's bytes are held.
int search_staged(const Settings& settings, j_decompress_ptr marker_source, StagedCodec* codec,
                  Search* search, const TrialThreads& threads) {
  jvirt_barray_ptr* coef_arrays = read_staged(codec);
  if (!coef_arrays) return -1;
  const int best = search_smallest(search, settings, &codec->dinfo, coef_arrays, marker_source,
                                   static_cast<long>(codec->staging.used), threads);
  jpeg_destroy_decompress(&codec->dinfo);
  return best;
}

}  // namespace

bool write_progressive(const Settings& settings, Codecs& codecs, jvirt_barray_ptr* coef_arrays,
                       long input_size, FILE* output, const TrialThreads& threads) {
  if (!settings.progressive) return false;
  Search search{};
  j_decompress_ptr dinfo = &codecs.decompressor;
  const int best =
      search_smallest(&search, settings, dinfo, coef_arrays, dinfo, input_size, threads);
  if (best < 0) return false;
  write_winner(codecs, output, &search, best);
  return true;
}

bool write_lossy_progressive(const Settings& settings, Codecs& codecs, RowBuffers& rows,
                             FILE* output, const TrialThreads& threads) {
  if (!settings.progressive) return false;
  StagedCodec codec{};
  Staging& staging = codec.staging;
  staging.pub.init_destination = init_staging;
  staging.pub.empty_output_buffer = empty_staging;
  staging.pub.term_destination = term_staging;
  if (!encode_staged(settings, &codecs.decompressor, rows, &codec)) return false;
  release_rows(rows);  // before the search, which holds the coefficients instead
  Search search{};
  const int best = search_staged(settings, &codecs.decompressor, &codec, &search, threads);
  if (best >= 0) {
    free_staging(staging);
    write_winner(codecs, output, &search, best);
    return true;
  }
  // No layout could be made: the sequential result, byte for byte what the
  // lossy attempt writes without the option.
  const bool written = std::fwrite(staging.data, 1, staging.used, output) == staging.used &&
                       std::fflush(output) == 0;
  free_staging(staging);
  if (!written) ERREXIT(&codecs.compressor, JERR_FILE_WRITE);
  return true;
}
