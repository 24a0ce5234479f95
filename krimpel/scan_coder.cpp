// The progressive scan coder of --progressive (see scan_coder.h). Each kind of
// scan is one template over its output: a Counter that gathers the symbol
// statistics, or a Writer that puts the Huffman codes and extra bits into a
// byte buffer. Both walk the same symbols, so a scan's statistics describe
// exactly the bits its Writer produces; a Writer that sends short end-of-band
// runs in parts produces what counts_with_parts makes of them. The symbols follow the rules of the
// JPEG standard's progressive mode (G.1.2): end-of-band runs up to 32767
// blocks, and in refinement scans the correction bits of skipped coefficients
// held back until the next symbol, at most about 1,000 of them.
#include "scan_coder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Zigzag position -> index in a block (natural order), plus guards.
constexpr int zigzag[DCTSIZE2] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Categories above these are outside what 8-bit JPEG allows (and what the
// library's encoder accepts).
constexpr int max_ac_category = 10;
constexpr int max_dc_category = 11;
constexpr unsigned max_eob_run = 0x7FFF;
// Correction bits held back in a refinement scan before its end-of-band run is
// sent anyway, leaving room for one more block's.
constexpr int max_held_corrections = 1000 - DCTSIZE2 + 1;

int bit_length(unsigned value) { return value ? 32 - __builtin_clz(value) : 0; }

// Which coefficients of a block are at least `threshold` in magnitude, as a mask
// in natural order (bit n for block[n]); then the same mask in zigzag order.
// The statistics passes walk the set bits only.
uint64_t natural_at_least(const JCOEF* block, int threshold) {
#if defined(__SSE2__)
  // |v| >= t is v > t - 1 or v < -(t - 1), true for every value of v.
  const __m128i above = _mm_set1_epi16(static_cast<short>(threshold - 1));
  const __m128i below = _mm_set1_epi16(static_cast<short>(1 - threshold));
  uint64_t mask = 0;
  for (int i = 0; i < DCTSIZE2; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
    const __m128i in_a = _mm_or_si128(_mm_cmpgt_epi16(a, above), _mm_cmplt_epi16(a, below));
    const __m128i in_b = _mm_or_si128(_mm_cmpgt_epi16(b, above), _mm_cmplt_epi16(b, below));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(in_a, in_b)));
    mask |= static_cast<uint64_t>(bits) << i;
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int n = 0; n < DCTSIZE2; ++n) {
    const int v = block[n];
    mask |= static_cast<uint64_t>((v < 0 ? -v : v) >= threshold) << n;
  }
  return mask;
#endif
}

// natural_at_least at every mask level (threshold 1 << al) of one block, its
// magnitudes taken once for all of them.
void natural_masks(const JCOEF* block, uint64_t* masks) {
#if defined(__SSE2__)
  __m128i above[mask_levels];
  uint64_t found[mask_levels];
#pragma GCC unroll 4
  for (int al = 0; al < mask_levels; ++al) {
    above[al] = _mm_set1_epi16(static_cast<short>((1 << al) - 1));
    found[al] = 0;
  }
  const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 4
  for (int i = 0; i < DCTSIZE2; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
    // Saturated: -32768 becomes 32767, at least every threshold as it is.
    const __m128i abs_a = _mm_max_epi16(a, _mm_subs_epi16(zero, a));
    const __m128i abs_b = _mm_max_epi16(b, _mm_subs_epi16(zero, b));
#pragma GCC unroll 4
    for (int al = 0; al < mask_levels; ++al) {
      const __m128i packed =
          _mm_packs_epi16(_mm_cmpgt_epi16(abs_a, above[al]), _mm_cmpgt_epi16(abs_b, above[al]));
      found[al] |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(packed))) << i;
    }
  }
  for (int al = 0; al < mask_levels; ++al) masks[al] = found[al];
#else
  for (int al = 0; al < mask_levels; ++al) masks[al] = natural_at_least(block, 1 << al);
#endif
}

struct ZigzagMasks {
  uint64_t of_byte[8][256];  // [byte of the natural mask][its value]: the zigzag bits
};
constexpr ZigzagMasks make_zigzag_masks() {
  ZigzagMasks masks{};
  int position[DCTSIZE2] = {};  // natural index -> zigzag position
  for (int k = 0; k < DCTSIZE2; ++k) position[zigzag[k]] = k;
  for (int byte = 0; byte < 8; ++byte)
    for (int value = 0; value < 256; ++value)
      for (int bit = 0; bit < 8; ++bit)
        if (value >> bit & 1) masks.of_byte[byte][value] |= 1ull << position[8 * byte + bit];
  return masks;
}
constexpr ZigzagMasks zigzag_masks = make_zigzag_masks();

uint64_t in_zigzag_order(uint64_t natural) {
  uint64_t mask = 0;
#pragma GCC unroll 8
  for (int byte = 0; byte < 8; ++byte)
    mask |= zigzag_masks.of_byte[byte][natural >> 8 * byte & 0xFF];
  return mask;
}

// A block's coefficients of at least 1 << al in magnitude, in zigzag order.
// Inlined everywhere: it is a load in the block loops of every scan.
__attribute__((always_inline)) inline uint64_t zigzag_at_least(const ComponentBlocks& c, int y,
                                                               int x, int al) {
  if (c.masks && al < mask_levels)
    return c.masks[static_cast<size_t>(y) * c.width + x].at_least[al];
  return in_zigzag_order(natural_at_least(c.rows[y][x], 1 << al));
}

int magnitude_bits(const JCOEF* block, int k, int al) {
  const int v = block[zigzag[k]];
  return bit_length(static_cast<unsigned>(v < 0 ? -v : v) >> al);
}

struct HuffCode {
  unsigned code[256];
  unsigned char length[256];
  unsigned char bits[17];
  unsigned char values[256];
  int symbols;
};

// The nodes still to merge, least count first; of two with the same count the
// one of the higher symbol, whose place in the list is the higher index.
struct NodeHeap {
  const long* freq;
  int node[257];
  int size;
};

inline bool merged_before(const NodeHeap& heap, int a, int b) {
  return heap.freq[a] < heap.freq[b] || (heap.freq[a] == heap.freq[b] && a > b);
}

inline void heap_push(NodeHeap* heap, int node) {
  int at = heap->size++;
  while (at > 0 && merged_before(*heap, node, heap->node[(at - 1) / 2])) {
    heap->node[at] = heap->node[(at - 1) / 2];
    at = (at - 1) / 2;
  }
  heap->node[at] = node;
}

inline int heap_pop(NodeHeap* heap) {
  const int top = heap->node[0], last = heap->node[--heap->size];
  int at = 0;
  for (;;) {
    int child = 2 * at + 1;
    if (child >= heap->size) break;
    if (child + 1 < heap->size && merged_before(*heap, heap->node[child + 1], heap->node[child]))
      ++child;
    if (!merged_before(*heap, heap->node[child], last)) break;
    heap->node[at] = heap->node[child];
    at = child;
  }
  if (heap->size > 0) heap->node[at] = last;
  return top;
}

// Annex K.2's code sizes: the two least nodes merged until one is left, each
// merge lengthening the codes of both chains by one bit. Sums the counts
// into freq.
inline void huffman_code_sizes(long* freq, int nodes, int* codesize) {
  int others[257];
  for (int i = 0; i < nodes; ++i) others[i] = -1;
  NodeHeap heap;  // its nodes are written as they are pushed
  heap.freq = freq;
  heap.size = 0;
  for (int i = 0; i < nodes; ++i) heap_push(&heap, i);
  while (heap.size > 1) {
    const int root = heap_pop(&heap), other = heap_pop(&heap);
    freq[root] += freq[other];
    int c = root;
    ++codesize[c];
    while (others[c] >= 0) ++codesize[c = others[c]];
    others[c] = other;
    c = other;
    ++codesize[c];
    while (others[c] >= 0) ++codesize[c = others[c]];
    heap_push(&heap, root);
  }
}

// The number of codes of each length, limited to 16 bits by Annex K.3 and
// without the reserved code point.
inline void limited_length_counts(const int* codesize, int nodes, int* bits) {
  for (int i = 0; i < nodes; ++i)
    if (codesize[i]) ++bits[codesize[i]];
  for (int i = 257; i > 16; --i)
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      ++bits[i - 1];
      bits[j + 1] += 2;
      --bits[j];
    }
  int longest = 16;
  while (longest > 0 && bits[longest] == 0) --longest;
  if (longest > 0) --bits[longest];  // the reserved code point
}

// The optimal code of the JPEG standard's Annex K.2 for these counts, limited
// to 16 bits by K.3, with one code point reserved so that no code is all
// ones. Of two nodes with the same count, the one of the higher symbol is
// merged first: the same code as libjpeg's optimized tables. Fills the used
// symbols in the order of the DHT segment's list with their lengths and
// returns their number. Works on the used symbols only, which are few in
// most scans.
// The used symbols come in ascending order of value, with their counts (room
// for one more in both arrays).
int optimal_lengths_of(int* symbol, long* freq, int n, unsigned char* values,
                       unsigned char* lengths, unsigned char* bits_of_length) {
  symbol[n] = 256;  // the reserved code point, rarest of all
  freq[n] = 1;
  const int nodes = n + 1;
  int codesize[257] = {};
  huffman_code_sizes(freq, nodes, codesize);
  int bits[258] = {};
  limited_length_counts(codesize, nodes, bits);
  // Symbols by their length before the limit, then by value.
  int order[256];
  for (int i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [&](int a, int b) {
    return codesize[a] < codesize[b] || (codesize[a] == codesize[b] && a < b);
  });
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    bits_of_length[len] = static_cast<unsigned char>(bits[len]);
    for (int c = 0; c < bits[len]; ++c, ++k) {
      values[k] = static_cast<unsigned char>(symbol[order[k]]);
      lengths[k] = static_cast<unsigned char>(len);
    }
  }
  return k;
}

int optimal_lengths(const Histogram& histogram, unsigned char* values, unsigned char* lengths,
                    unsigned char* bits_of_length) {
  int symbol[257], n = 0;
  long freq[257];
  for (int v = 0; v < 256; ++v)
    if (histogram.count[v] > 0) {
      symbol[n] = v;
      freq[n++] = histogram.count[v];
    }
  return optimal_lengths_of(symbol, freq, n, values, lengths, bits_of_length);
}

void make_code(const Histogram& histogram, HuffCode* out) {
  unsigned char lengths[256];
  out->symbols = optimal_lengths(histogram, out->values, lengths, out->bits);
  out->bits[0] = 0;
  std::memset(out->length, 0, sizeof out->length);
  unsigned code = 0;
  int previous = 1;
  for (int k = 0; k < out->symbols; ++k) {
    code <<= lengths[k] - previous;
    previous = lengths[k];
    out->length[out->values[k]] = lengths[k];
    out->code[out->values[k]] = code++;
  }
}

// The bits a histogram's symbols take under their optimal code.
long long coded_bits(const Histogram& histogram) {
  unsigned char values[256], lengths[256], bits[17];
  const int symbols = optimal_lengths(histogram, values, lengths, bits);
  long long total = 0;
  for (int k = 0; k < symbols; ++k) total += histogram.count[values[k]] * lengths[k];
  return total;
}

// The same for used symbols listed as optimal_lengths_of takes them.
long long coded_bits_of(int* symbol, long* freq, int n) {
  long count_of[256];
  for (int k = 0; k < n; ++k) count_of[symbol[k]] = freq[k];
  unsigned char values[256], lengths[256], bits[17];
  const int symbols = optimal_lengths_of(symbol, freq, n, values, lengths, bits);
  long long total = 0;
  for (int k = 0; k < symbols; ++k) total += count_of[values[k]] * lengths[k];
  return total;
}

int used_symbols(const Histogram& histogram) {
  int n = 0;
  for (long c : histogram.count) n += c > 0;
  return n;
}

// ---- outputs of the coders -----------------------------------------------------
// End-of-band symbols: of a run of `blocks` blocks, 1 to 32767.
int eob_symbol(unsigned blocks) { return (bit_length(blocks) - 1) << 4; }

// An end-of-band run of an AC scan: its symbol or symbols, each followed by
// after_part(output, first block, end block), which sends what a refinement
// scan holds back for those blocks of the run.
struct Counter {
  Histogram* slot[MAX_COMPS_IN_SCAN];
  long long extra;
  ShortRuns* runs;  // of an AC scan, or null
  void symbol(int s, int value) { ++slot[s]->count[value]; }
  void symbol_bits(int s, int value, unsigned, int n) {
    ++slot[s]->count[value];
    extra += n;
  }
  template <class AfterPart>
  void eob_run(unsigned blocks, AfterPart after_part) {
    const int nbits = bit_length(blocks) - 1;
    ++slot[0]->count[nbits << 4];
    extra += nbits;
    if (runs && blocks <= short_run_blocks) ++runs->count[blocks];
    after_part(*this, 0u, blocks);
  }
  bool block_start() { return true; }
  void bits(unsigned, int n) { extra += n; }
  void bit_list(const unsigned char*, int n) { extra += n; }
};

bool grow(ScanBytes* out, size_t need) {
  if (out->size + need <= out->capacity) return true;
  size_t capacity = out->capacity ? out->capacity : 4096;
  while (capacity < out->size + need) capacity *= 2;
  auto* data = static_cast<unsigned char*>(std::realloc(out->data, capacity));
  if (!data) return false;
  out->data = data;
  out->capacity = capacity;
  return true;
}

struct Writer {
  const HuffCode* slot[MAX_COMPS_IN_SCAN];
  const RunParts* parts;  // of an AC scan, or null
  ScanBytes* out;
  uint64_t buffer;
  int count;  // bits in buffer not yet written (below 32 between calls)
  bool failed;
  void put_byte(unsigned byte) {
    out->data[out->size++] = static_cast<unsigned char>(byte);
    if (byte == 0xFF) out->data[out->size++] = 0;  // stuffed
  }
  // n is at most 31.
  void put(unsigned value, int n) {
    buffer = buffer << n | (value & ((1u << n) - 1));
    count += n;
    if (count < 32) return;
    count -= 32;
    const uint32_t word = static_cast<uint32_t>(buffer >> count);
    // Four bytes at once unless one of them is 0xFF (a zero byte in ~word).
    if (((~word - 0x01010101u) & word & 0x80808080u) == 0) {
      unsigned char* at = out->data + out->size;
      at[0] = static_cast<unsigned char>(word >> 24);
      at[1] = static_cast<unsigned char>(word >> 16);
      at[2] = static_cast<unsigned char>(word >> 8);
      at[3] = static_cast<unsigned char>(word);
      out->size += 4;
    } else {
      for (int shift = 24; shift >= 0; shift -= 8) put_byte(word >> shift & 0xFF);
    }
  }
  // Room for the most one block can take (about 750 bytes, stuffed, in a
  // refinement scan that sends its held correction bits; up to 160 more when
  // its end-of-band run goes in 31 parts), before each block.
  bool block_start() {
    if (!failed && !grow(out, 1024)) failed = true;
    return !failed;
  }
  void symbol(int s, int value) { put(slot[s]->code[value], slot[s]->length[value]); }
  // A symbol and its extra bits (at most 15).
  void symbol_bits(int s, int value, unsigned extra, int n) {
    const HuffCode& code = *slot[s];
    put(code.code[value] << n | (extra & ((1u << n) - 1)), code.length[value] + n);
  }
  void bits(unsigned value, int n) {
    if (n) put(value, n);
  }
  void bit_list(const unsigned char* list, int n) {
    for (int k = 0; k < n; ++k) put(list[k], 1);
  }
  template <class AfterPart>
  void eob_run(unsigned blocks, AfterPart after_part) {
    unsigned from = 0;
    if (parts && blocks <= short_run_blocks)
      for (unsigned part; (part = parts->first[blocks - from]) < blocks - from; from += part) {
        symbol_bits(0, eob_symbol(part), part, bit_length(part) - 1);
        after_part(*this, from, from + part);
      }
    symbol_bits(0, eob_symbol(blocks - from), blocks - from, bit_length(blocks - from) - 1);
    after_part(*this, from, blocks);
  }
  // The last byte filled with one-bits, and what the buffer still holds.
  void flush() {
    if (!block_start()) return;
    if (count % 8) put(0x7F, 8 - count % 8);
    for (; count >= 8; count -= 8) put_byte(static_cast<unsigned>(buffer >> (count - 8)) & 0xFF);
  }
};

// ---- the scans -----------------------------------------------------------------
// The blocks of component k of an interleaved scan in the MCU at (mx, my),
// row by row.
template <class Visit>
inline void visit_mcu_blocks(const ComponentBlocks& c, int k, int my, int mx, Visit& visit) {
  int previous = 0;
  for (int yi = 0; yi < c.v; ++yi) {
    const int y = my * c.v + yi;
    for (int xi = 0; xi < c.h; ++xi) {
      const int x = mx * c.h + xi;
      const JCOEF* block = y < c.height && x < c.width ? c.rows[y][x] : nullptr;
      if (block) previous = block[0];
      visit(k, block, previous);
    }
  }
}

// Calls visit(k, block, dc) for every block of a scan in coding order, k being
// the component's place in the scan. An interleaved scan covers whole MCUs: a
// block outside the component's array is a dummy (block null) with no AC
// coefficients and the DC of the block before it.
template <class Visit>
void visit_blocks(const BlockView& view, const ScanSpec& scan, Visit visit) {
  if (scan.comps == 1) {
    const ComponentBlocks& c = view.comp[scan.comp[0]];
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) visit(0, c.rows[y][x], c.rows[y][x][0]);
    return;
  }
  for (int my = 0; my < view.mcu_rows; ++my)
    for (int mx = 0; mx < view.mcus_per_row; ++mx)
      for (int k = 0; k < scan.comps; ++k)
        visit_mcu_blocks(view.comp[scan.comp[k]], k, my, mx, visit);
}

template <class Visit>
void visit_dc(const BlockView& view, const ScanSpec& scan, Visit visit) {
  visit_blocks(view, scan, [&](int k, const JCOEF*, int dc) { visit(k, dc); });
}

template <class Out>
bool code_dc_first(const BlockView& view, const ScanSpec& scan, const int* slot_of, Out& out) {
  int last[MAX_COMPS_IN_SCAN] = {};
  bool ok = true;
  const int al = scan.al;
  visit_dc(view, scan, [&](int k, int dc) {
    if (!out.block_start()) return;
    const int value = dc >> al;  // arithmetic shift, as the point transform asks
    const int diff = value - last[k];
    last[k] = value;
    const int nbits = bit_length(static_cast<unsigned>(diff < 0 ? -diff : diff));
    if (nbits > max_dc_category) ok = false;
    out.symbol_bits(slot_of[k], nbits, static_cast<unsigned>(diff < 0 ? diff - 1 : diff), nbits);
  });
  return ok;
}

template <class Out>
void code_dc_refine(const BlockView& view, const ScanSpec& scan, Out& out) {
  const int al = scan.al;
  visit_dc(view, scan, [&](int, int dc) {
    if (out.block_start()) out.bits(static_cast<unsigned>(dc >> al) & 1, 1);
  });
}

// An AC first scan sends nothing after its end-of-band runs.
struct NothingAfter {
  template <class Out>
  void operator()(Out&, unsigned, unsigned) const {}
};

uint64_t band_mask(int ss, int se) { return (~0ull >> (63 - se)) & ~((1ull << ss) - 1); }

// One block of an AC first scan: `nonzero` its coefficients in the band; false
// when one is too large.
template <class Out>
bool code_ac_first_block(const JCOEF* block, uint64_t nonzero, int ss, int se, int al,
                         unsigned* eob_run, Out& out) {
  bool ok = true;
  int previous = ss - 1;
  for (uint64_t m = nonzero; m; m &= m - 1) {
    const int k = __builtin_ctzll(m);
    if (*eob_run) {
      out.eob_run(*eob_run, NothingAfter{});
      *eob_run = 0;
    }
    int run = k - previous - 1;
    previous = k;
    for (; run > 15; run -= 16) out.symbol(0, 0xF0);
    const int v = block[zigzag[k]];
    const unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v) >> al;
    const int nbits = bit_length(magnitude);
    if (nbits > max_ac_category) ok = false;
    out.symbol_bits(0, run << 4 | nbits, v < 0 ? ~magnitude : magnitude, nbits);
  }
  if (previous < se && ++*eob_run == max_eob_run) {
    out.eob_run(*eob_run, NothingAfter{});
    *eob_run = 0;
  }
  return ok;
}

template <class Out>
bool code_ac_first(const ComponentBlocks& c, int ss, int se, int al, Out& out) {
  unsigned eob_run = 0;
  bool ok = true;
  const uint64_t band = band_mask(ss, se);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      if (!out.block_start()) return false;
      ok = code_ac_first_block(c.rows[y][x], zigzag_at_least(c, y, x, al) & band, ss, se, al,
                               &eob_run, out) &&
           ok;
    }
  if (!out.block_start()) return false;
  if (eob_run) out.eob_run(eob_run, NothingAfter{});
  return ok;
}

// The AC refinement procedure: a block's zero runs, correction bits and the
// end-of-band run that holds them back share their state block by block, and
// the split versions tried were slower.
template <class Out>
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one coding procedure, kept whole
void code_ac_refine(const ComponentBlocks& c, int ss, int se, int al, Out& out) {
  unsigned eob_run = 0;
  unsigned char held[1000 + DCTSIZE2];  // correction bits of the blocks in the run
  int held_count = 0;
  // Where each block's held bits end, for runs that may go in parts: block k
  // of the run holds held[held_end[k]] up to held[held_end[k + 1]].
  int held_end[short_run_blocks + 1] = {};
  auto end_run = [&]() {
    if (!eob_run) return;
    out.eob_run(eob_run, [&](auto& sink, unsigned from, unsigned end) {
      if (eob_run > short_run_blocks) {
        sink.bit_list(held, held_count);
        return;
      }
      sink.bit_list(held + held_end[from], held_end[end] - held_end[from]);
    });
    eob_run = 0;
    held_count = 0;
  };
  const uint64_t band = band_mask(ss, se);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const JCOEF* block = c.rows[y][x];
      if (!out.block_start()) return;
      // Nonzero at this bit; of those, new in this scan (the bit above is 0).
      const uint64_t nonzero = zigzag_at_least(c, y, x, al) & band;
      const uint64_t fresh = nonzero & ~zigzag_at_least(c, y, x, al + 1);
      const int last_new = fresh ? 63 - __builtin_clzll(fresh) : 0;
      unsigned char corrections[DCTSIZE2];
      int correction_count = 0, run = 0, previous = ss - 1;
      for (uint64_t m = nonzero; m; m &= m - 1) {
        const int k = __builtin_ctzll(m);
        run += k - previous - 1;
        previous = k;
        while (run > 15 && k <= last_new) {
          end_run();
          out.symbol(0, 0xF0);
          run -= 16;
          out.bit_list(corrections, correction_count);
          correction_count = 0;
        }
        const int v = block[zigzag[k]];
        if (!(fresh >> k & 1)) {  // already nonzero: one correction bit
          corrections[correction_count++] = (static_cast<unsigned>(v < 0 ? -v : v) >> al) & 1;
          continue;
        }
        end_run();
        out.symbol(0, run << 4 | 1);
        out.bits(v < 0 ? 0 : 1, 1);
        out.bit_list(corrections, correction_count);
        correction_count = 0;
        run = 0;
      }
      run += se - previous;
      if (run > 0 || correction_count > 0) {
        ++eob_run;
        std::memcpy(held + held_count, corrections, correction_count);
        held_count += correction_count;
        if (eob_run <= short_run_blocks) held_end[eob_run] = held_count;
        if (eob_run == max_eob_run || held_count > max_held_corrections) end_run();
      }
    }
  if (out.block_start()) end_run();
}

void put_segment_bytes(ScanBytes* out, std::initializer_list<int> bytes) {
  for (int b : bytes) out->data[out->size++] = static_cast<unsigned char>(b);
}

}  // namespace

void find_block_masks(const ComponentBlocks& comp, int first_row, int end_row, BlockMasks* masks) {
  for (int y = first_row; y < end_row; ++y)
    for (int x = 0; x < comp.width; ++x) {
      BlockMasks& m = masks[static_cast<size_t>(y) * comp.width + x];
      natural_masks(comp.rows[y][x], m.at_least);
      for (int al = 0; al < mask_levels; ++al) m.at_least[al] = in_zigzag_order(m.at_least[al]);
    }
}

bool can_interleave(const BlockView& view) {
  if (view.components > MAX_COMPS_IN_SCAN) return false;
  int blocks = 0;
  for (int c = 0; c < view.components; ++c) blocks += view.comp[c].h * view.comp[c].v;
  return blocks <= C_MAX_BLOCKS_IN_MCU;
}

int scan_tables(const BlockView& view, const ScanSpec& scan, int* table_of_slot,
                int* slot_of_comp) {
  if (scan.ss == 0 && scan.ah > 0) return 0;
  int count = 0;
  for (int k = 0; k < scan.comps; ++k) {
    const ComponentBlocks& c = view.comp[scan.comp[k]];
    const int table = scan.ss == 0 ? c.dc_table : c.ac_table;
    int slot = 0;
    while (slot < count && table_of_slot[slot] != table) ++slot;
    if (slot == count) table_of_slot[count++] = table;
    slot_of_comp[k] = slot;
  }
  return count;
}

void count_dc_first_levels(const BlockView& view, const ScanSpec& scan, int levels,
                           Histogram* slots, long long* extra_bits, bool* ok) {
  int table_of[MAX_COMPS_IN_SCAN], slot_of[MAX_COMPS_IN_SCAN];
  const int tables = scan_tables(view, scan, table_of, slot_of);
  int last[max_dc_levels][MAX_COMPS_IN_SCAN] = {};
  for (int al = 0; al < levels; ++al) {
    for (int s = 0; s < tables; ++s)
      std::memset(&slots[al * MAX_COMPS_IN_SCAN + s], 0, sizeof(Histogram));
    extra_bits[al] = 0;
    ok[al] = true;
  }
  // The symbols code_dc_first codes, for every point transform.
  visit_dc(view, scan, [&](int k, int dc) {
    for (int al = 0; al < levels; ++al) {
      const int value = dc >> al;  // arithmetic shift, as the point transform asks
      const int diff = value - last[al][k];
      last[al][k] = value;
      const int nbits = bit_length(static_cast<unsigned>(diff < 0 ? -diff : diff));
      if (nbits > max_dc_category) ok[al] = false;
      ++slots[al * MAX_COMPS_IN_SCAN + slot_of[k]].count[nbits];
      extra_bits[al] += nbits;
    }
  });
}

long long dc_scan_blocks(const BlockView& view, const ScanSpec& scan) {
  long long blocks = 0;
  visit_dc(view, scan, [&](int, int) { ++blocks; });
  return blocks;
}

// One AC first scan's statistics, counted alone: the reference for the walks
// that count many.
bool count_ac_first(const ComponentBlocks& c, int ss, int se, int al, Histogram* histogram,
                    long long* extra_bits) {
  std::memset(histogram, 0, sizeof *histogram);
  Counter counter{};
  counter.slot[0] = histogram;
  const bool ok = code_ac_first(c, ss, se, al, counter);
  *extra_bits = counter.extra;
  return ok;
}

bool count_ac_first_scans(const ComponentBlocks& c, int al, int count, const int* ss, const int* se,
                          Histogram* const* histograms, long long* const* extra_bits,
                          ShortRuns* const* runs) {
  constexpr int most = DCTSIZE2 - 1;
  if (count > most) return false;
  Counter counter[most];
  unsigned eob_run[most] = {};
  uint64_t band[most];
  for (int b = 0; b < count; ++b) {
    std::memset(histograms[b], 0, sizeof(Histogram));
    counter[b] = Counter{};
    counter[b].slot[0] = histograms[b];
    if (runs) {
      counter[b].runs = runs[b];
      std::memset(runs[b], 0, sizeof(ShortRuns));
    }
    band[b] = band_mask(ss[b], se[b]);
  }
  bool ok = true;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const JCOEF* block = c.rows[y][x];
      const uint64_t nonzero = zigzag_at_least(c, y, x, al);
      for (int b = 0; b < count; ++b)
        ok = code_ac_first_block(block, nonzero & band[b], ss[b], se[b], al, &eob_run[b],
                                 counter[b]) &&
             ok;
    }
  for (int b = 0; b < count; ++b) {
    if (eob_run[b]) counter[b].eob_run(eob_run[b], NothingAfter{});
    *extra_bits[b] = counter[b].extra;
  }
  return ok;
}

namespace {

// The symbols of AC first scans but the end-of-band runs, packed: run r and
// size s (1-10) at r * 10 + s - 1, then the run of sixteen zeros.
constexpr int packed_sizes = 10 * 16;
constexpr int packed_zrl = packed_sizes;
constexpr int packed_symbols = packed_sizes + 1;
constexpr int eob_classes = 15;  // end-of-band runs of 1 to 32767 blocks

int packed(int run, int size) { return run * 10 + size - 1; }

// What measure_ac_first_bands counts in, for n band points: per end point j,
// the counts of every start point i < j.
//  - corner[j][symbol][i]: symbols counted once per corner of the (start,
//    end) grid, summed into the bands at the end;
//  - eob[j][class][i] and eob_bits[j][i], over i = 0..j: end-of-band runs,
//    added to a range of starts as a difference (+ at its first, - past its
//    last), summed at the end;
//  - the open runs of each end point: which starts' bands had their last
//    nonempty block when, as steps over the starts (see note_nonempty).
// Counts that grow with the blocks (runs, triples, block numbers) fit in 32
// bits: a component has fewer than 2^31 blocks (at most 65,535 x 65,535
// pixels).
struct BandCounts {
  int n;
  long long* corner;
  int32_t* eob;
  long long* eob_bits;
  // Blocks' coefficients by (previous, position, bits): a block adds at most
  // one to each. Indexed by triple().
  uint32_t* pairs;
  long long* position_bits;  // [k]: the magnitude bits of the coefficients at k
  int* step_count;           // [j]
  int* step_last;            // [j][k]: the last start of step k (steps from start 0 up)
  int32_t* step_mark;        // [j][k]: the block from which the step's run is counted
};

// Coefficient k after the block's previous nonzero one at p (0: none), p < k,
// with nbits bits (1-10).
constexpr int triples = DCTSIZE2 * (DCTSIZE2 - 1) / 2 * max_ac_category;
int triple(int p, int k, int nbits) {
  return ((k * (k - 1) / 2 + p) * max_ac_category) + nbits - 1;
}

size_t corner_at(int j) { return static_cast<size_t>(packed_symbols) * j * (j - 1) / 2; }

// The parts of BandCounts in one block of memory, each a multiple of 8 bytes
// (n is at most 64) but the last; null `at` only sizes them.
size_t lay_out_band_counts(int n, unsigned char* at, BandCounts* b) {
  const size_t corners = corner_at(n) * sizeof(long long);
  const size_t eobs = static_cast<size_t>(n) * eob_classes * (n + 1) * sizeof(int32_t);
  const size_t eob_bits = static_cast<size_t>(n) * (n + 1) * sizeof(long long);
  const size_t pairs = static_cast<size_t>(triples) * sizeof(uint32_t);
  const size_t position_bits = DCTSIZE2 * sizeof(long long);
  const size_t marks = static_cast<size_t>(n) * n * sizeof(int32_t);
  const size_t lasts = static_cast<size_t>(n) * n * sizeof(int);
  const size_t step_counts = static_cast<size_t>(n) * sizeof(int);
  if (at) {
    b->n = n;
    b->corner = reinterpret_cast<long long*>(at);
    b->eob = reinterpret_cast<int32_t*>(at += corners);
    b->eob_bits = reinterpret_cast<long long*>(at += eobs);
    b->pairs = reinterpret_cast<uint32_t*>(at += eob_bits);
    b->position_bits = reinterpret_cast<long long*>(at += pairs);
    b->step_mark = reinterpret_cast<int32_t*>(at += position_bits);
    b->step_last = reinterpret_cast<int*>(at += marks);
    b->step_count = reinterpret_cast<int*>(at += lasts);
  }
  return corners + eobs + eob_bits + pairs + position_bits + marks + lasts + step_counts;
}

void start_band_counts(int n, void* scratch, BandCounts* b) {
  lay_out_band_counts(n, static_cast<unsigned char*>(scratch), b);
  // Before the first block every band's run is empty, counted from block 0.
  for (int j = 1; j < n; ++j) {
    b->step_count[j] = 1;
    b->step_last[static_cast<size_t>(j) * n] = j - 1;
    b->step_mark[static_cast<size_t>(j) * n] = 0;
  }
}

// A run of `blocks` end-of-band blocks for the bands from starts first..last
// to end j: runs of the most blocks the standard allows, then the rest.
__attribute__((always_inline)) inline void add_eob_run(BandCounts* b, int j, int first, int last,
                                                       long blocks) {
  if (blocks <= 0) return;
  const int n = b->n;
  int32_t* eob = b->eob + static_cast<size_t>(j) * eob_classes * (n + 1);
  long long* bits = b->eob_bits + static_cast<size_t>(j) * (n + 1);
  if (blocks < static_cast<long>(max_eob_run)) {  // all but the longest runs
    const int nbits = 31 - __builtin_clz(static_cast<unsigned>(blocks));
    ++eob[nbits * (n + 1) + first];
    --eob[nbits * (n + 1) + last + 1];
    if (nbits) {
      bits[first] += nbits;
      bits[last + 1] -= nbits;
    }
    return;
  }
  const int32_t full = static_cast<int32_t>(blocks / max_eob_run);
  const long rest = blocks % max_eob_run;
  long long total_bits = 0;
  if (full) {
    eob[14 * (n + 1) + first] += full;
    eob[14 * (n + 1) + last + 1] -= full;
    total_bits += 14LL * full;
  }
  if (rest) {
    const int nbits = bit_length(static_cast<unsigned>(rest)) - 1;
    eob[nbits * (n + 1) + first] += 1;
    eob[nbits * (n + 1) + last + 1] -= 1;
    total_bits += nbits;
  }
  bits[first] += total_bits;
  bits[last + 1] -= total_bits;
}

// Block `block` has a coefficient in the bands from starts 0..last to end j
// (and none in the bands of later starts): their runs end before it, and from
// it on they count again from `mark` (the block itself when it ends with an
// end of band, the next one when its last coefficient is coded). The bands of
// one end are nonempty for a prefix of the starts, so each end's runs are
// steps over the starts, the latest first: a block takes the steps its prefix
// covers and leaves one.
__attribute__((always_inline)) inline void note_nonempty(BandCounts* b, int j, int last, long block,
                                                         long mark) {
  const int n = b->n;
  int* const step_last = b->step_last + static_cast<size_t>(j) * n;
  int32_t* const step_mark = b->step_mark + static_cast<size_t>(j) * n;
  int32_t* const one_block_runs = b->eob + static_cast<size_t>(j) * eob_classes * (n + 1);
  int count = b->step_count[j];
  // Steps are kept from the highest starts (index 0) to the lowest (count - 1);
  // the one the block before left is on top. Runs of one block (the block
  // before ended with an end of band) are the most common by far.
  int first = 0;
  for (;;) {
    const int k = count - 1;
    const int step_end = step_last[k];
    const int end = step_end <= last ? step_end : last;
    const long run = block - step_mark[k];
    if (run == 1) {
      ++one_block_runs[first];
      --one_block_runs[end + 1];
    } else if (run > 1) {
      add_eob_run(b, j, first, end, run);
    }
    if (step_end > last) break;
    first = step_end + 1;
    if (--count == 0) break;
  }
  step_last[count] = last;
  step_mark[count] = static_cast<int32_t>(mark);
  b->step_count[j] = count + 1;
}

}  // namespace

// Every band's symbols from one walk over the blocks. A nonzero coefficient at k,
// with the block's previous nonzero one at p, gives the same symbol (run
// k - p - 1) in every band that starts at or before p and ends at or after k,
// and in a band that starts between p and k, run k - start. Such a set of
// bands is a corner of the (start, end) grid, so each symbol is counted once
// per corner and the corners are summed into the bands at the end. A band's
// end-of-band runs end at its next nonempty block; the bands of one end point
// that a block reaches are those of the starts up to its last coefficient
// below that end, so each end point keeps its open runs as steps over the
// starts (note_nonempty), and the work per block grows with the number of
// points, not of bands. Extra bits are kept per coefficient position.
size_t band_scratch_bytes(int point_count) {
  return lay_out_band_counts(point_count, nullptr, nullptr);
}

bool measure_ac_first_bands(const ComponentBlocks& c, int al, const int* points, int point_count,
                            void* scratch, long* bytes) {
  for (int k = 0; k < DCTSIZE2 * DCTSIZE2; ++k) bytes[k] = -1;
  return measure_ac_first_band_ends(c, al, points, point_count, 1, point_count, scratch, bytes);
}

bool measure_ac_first_band_ends(const ComponentBlocks& c, int al, const int* points,
                                int point_count, int first_end, int end_count, void* scratch,
                                long* bytes, SequentialAc* sequential) {
  if (!walk_ac_first_band_ends(c, al, points, point_count, first_end, end_count, true, scratch))
    return false;
  size_ac_first_band_ends(points, point_count, first_end, end_count, scratch, scratch, bytes,
                          sequential);
  return true;
}

namespace {

// Where each coefficient's band starts and ends among the points.
struct PointIndex {
  int start_at[DCTSIZE2 + 1];    // the last band point at or before k
  int end_from[DCTSIZE2];        // the first band point after k
  uint64_t below[DCTSIZE2 + 1];  // the coefficients before point j
};

void index_points(const int* points, int n, PointIndex* index) {
  for (int k = 0; k < DCTSIZE2; ++k) {
    index->start_at[k] = -1;
    for (int i = 0; i < n && points[i] <= k; ++i) index->start_at[k] = i;
    index->end_from[k] = n;
    for (int j = n - 1; j >= 0 && points[j] > k; --j) index->end_from[k] = j;
  }
  for (int j = 0; j < n; ++j) index->below[j] = points[j] >= 64 ? ~0ull : (1ull << points[j]) - 1;
}

// A coefficient's symbols in every band depend only on where it is, where
// the block's previous one is and how many bits it has: such triples are
// counted per block, and their symbols into the bands at the end. False when
// a coefficient is too large.
inline bool count_block_coefficients(const JCOEF* block, uint64_t nonzero, int al,
                                     BandCounts* counts) {
  long long* const position_bits = counts->position_bits;
  uint32_t* const pairs = counts->pairs;  // [previous][k][nbits]
  int previous = 0;
  for (uint64_t m = nonzero; m; m &= m - 1) {
    const int k = __builtin_ctzll(m);
    const int nbits = magnitude_bits(block, k, al);
    if (nbits > max_ac_category) return false;
    position_bits[k] += nbits;
    ++pairs[triple(previous, k, nbits)];
    previous = k;
  }
  return true;
}

// After the last block: the runs still open in every band of ends
// first_end..end_count end there.
void end_band_runs(int first_end, int end_count, long blocks, BandCounts* counts) {
  const int n = counts->n;
  for (int j = first_end; j < end_count; ++j)
    for (int k = counts->step_count[j] - 1, first = 0; k >= 0; --k) {
      const int last = counts->step_last[static_cast<size_t>(j) * n + k];
      add_eob_run(counts, j, first, last,
                  blocks - counts->step_mark[static_cast<size_t>(j) * n + k]);
      first = last + 1;
    }
}

}  // namespace

bool walk_ac_first_band_ends(const ComponentBlocks& c, int al, const int* points, int point_count,
                             int first_end, int end_count, bool count_coefficients, void* scratch) {
  const int n = point_count;
  BandCounts counts{};
  start_band_counts(n, scratch, &counts);
  PointIndex index;
  index_points(points, n, &index);
  const int* const start_at = index.start_at;
  const int* const end_from = index.end_from;
  const uint64_t* const below = index.below;
  long block_index = 0;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x, ++block_index) {
      const JCOEF* block = c.rows[y][x];
      const uint64_t nonzero = zigzag_at_least(c, y, x, al) & ~1ull;
      if (!nonzero) continue;  // every band's run goes on
      if (count_coefficients && !count_block_coefficients(block, nonzero, al, &counts))
        return false;
      // The ends the block reaches: those past its first coefficient.
      const int reached = end_from[__builtin_ctzll(nonzero)];
      for (int j = reached > first_end ? reached : first_end; j < end_count; ++j) {
        const int last_coefficient = 63 - __builtin_clzll(nonzero & below[j]);
        note_nonempty(&counts, j, start_at[last_coefficient], block_index,
                      block_index + (last_coefficient == points[j] - 1));
      }
    }
  end_band_runs(first_end, end_count, block_index, &counts);
  return true;
}

namespace {

void add_corner(BandCounts* counts, int i, int j, int symbol, long long count) {
  counts->corner[corner_at(j) + static_cast<size_t>(symbol) * j + i] += count;
}

// The symbols of `count` coefficients of `nbits` after `run` zeros (zero runs
// of 16 first) into corner (i, j).
inline void add_run_symbols(BandCounts* counts, int i, int j, int run, int nbits, long long count) {
  add_corner(counts, i, j, packed(run & 15, nbits), count);
  if (run > 15) add_corner(counts, i, j, packed_zrl, count * (run >> 4));
}

// One triple's symbols into the bands of end j that hold it. After a
// coefficient of the block (previous > 0), k's run counts from it in the
// bands that hold both; in the bands starting after previous, k is the first
// and its run counts from the band's start.
inline void spread_triple(const int* points, const PointIndex& index, int j, int previous, int k,
                          int nbits, long long count, BandCounts* counts) {
  const int first_b = previous > 0 ? index.start_at[previous] + 1 : 0;
  if (previous > 0)
    add_run_symbols(counts, index.start_at[previous], j, k - previous - 1, nbits, count);
  for (int i = first_b; i <= index.start_at[k]; ++i) {
    const int run = k - points[i];
    add_run_symbols(counts, i, j, run, nbits, count);
    if (i > 0) add_run_symbols(counts, i - 1, j, run, nbits, -count);
  }
}

// Each counted triple's symbols into the corners of the bands that hold it:
// the corner (i, j) counts the symbols of the bands that start at point i and
// end at point j alone, which the summing below turns into every band's.
void spread_triples(const int* points, const PointIndex& index, int end_count,
                    const uint32_t* pairs, BandCounts* counts) {
  for (int previous = 0; previous < DCTSIZE2; ++previous)
    for (int k = previous + 1; k < DCTSIZE2; ++k) {
      const int j = index.end_from[k];
      if (j >= end_count) continue;  // bands of ends not measured here
      for (int nbits = 1; nbits <= max_ac_category; ++nbits) {
        const long long count = pairs[triple(previous, k, nbits)];
        if (count) spread_triple(points, index, j, previous, k, nbits, count, counts);
      }
    }
}

// The corners summed over the ends: the row of end j gets every corner of the
// ends before it.
void sum_corners_over_ends(int end_count, BandCounts* counts) {
  for (int j = 2; j < end_count; ++j) {
    long long* const row = counts->corner + corner_at(j);
    const long long* const earlier = counts->corner + corner_at(j - 1);
    for (int symbol = 0; symbol < packed_symbols; ++symbol)
      for (int i = 0; i < j - 1; ++i)
        row[static_cast<size_t>(symbol) * j + i] +=
            earlier[static_cast<size_t>(symbol) * (j - 1) + i];
  }
}

// The row of end j and its end-of-band runs summed over the starts: a band
// (i, j) then holds every corner (a, j) with a >= i.
void sum_corners_over_starts(int j, const BandCounts& counts) {
  const int n = counts.n;
  long long* const row = counts.corner + corner_at(j);
  for (int symbol = 0; symbol < packed_symbols; ++symbol) {
    long long* const counts_of = row + static_cast<size_t>(symbol) * j;
    for (int i = j - 2; i >= 0; --i) counts_of[i] += counts_of[i + 1];
  }
  int32_t* const eob = counts.eob + static_cast<size_t>(j) * eob_classes * (n + 1);
  long long* const eob_bits = counts.eob_bits + static_cast<size_t>(j) * (n + 1);
  for (int cls = 0; cls < eob_classes; ++cls)
    for (int i = 1; i < j; ++i) eob[cls * (n + 1) + i] += eob[cls * (n + 1) + i - 1];
  for (int i = 1; i < j; ++i) eob_bits[i] += eob_bits[i - 1];
}

// The symbols of band (i, j) with their counts, in the order of their values
// (which decides the code among equal counts); returns how many.
int band_symbols(const BandCounts& counts, int i, int j, int* symbol, long* freq) {
  const int n = counts.n;
  const long long* const row = counts.corner + corner_at(j);
  const int32_t* const eob = counts.eob + static_cast<size_t>(j) * eob_classes * (n + 1);
  int used = 0;
  for (int run = 0; run < 16; ++run) {
    const long long zero_size =
        run < eob_classes ? eob[run * (n + 1) + i] : row[static_cast<size_t>(packed_zrl) * j + i];
    if (zero_size > 0) {
      symbol[used] = run << 4;
      freq[used++] = static_cast<long>(zero_size);
    }
    for (int size = 1; size <= max_ac_category; ++size) {
      const long long count = row[static_cast<size_t>(packed(run, size)) * j + i];
      if (count > 0) {
        symbol[used] = run << 4 | size;
        freq[used++] = static_cast<long>(count);
      }
    }
  }
  return used;
}

// SequentialAc from band 1-63's symbols but its end-of-band runs (0x00 to
// 0xE0) and the counted coefficients.
void fill_sequential(const int* symbol, const long* freq, int used, const uint32_t* pairs,
                     const long long* position_bits, SequentialAc* sequential) {
  sequential->counts = Histogram{};
  for (int u = 0; u < used; ++u)
    if ((symbol[u] & 15) != 0 || symbol[u] == 0xF0) sequential->counts.count[symbol[u]] = freq[u];
  sequential->extra_bits = 0;
  for (int k = 1; k < DCTSIZE2; ++k) sequential->extra_bits += position_bits[k];
  sequential->ending_at_63 = 0;
  for (int previous = 0; previous < DCTSIZE2 - 1; ++previous)
    for (int nbits = 1; nbits <= max_ac_category; ++nbits)
      sequential->ending_at_63 += pairs[triple(previous, DCTSIZE2 - 1, nbits)];
}

}  // namespace

void size_ac_first_band_ends(const int* points, int point_count, int first_end, int end_count,
                             const void* coefficients, void* scratch, long* bytes,
                             SequentialAc* sequential) {
  const int n = point_count;
  BandCounts counts{}, counted{};
  lay_out_band_counts(n, static_cast<unsigned char*>(scratch), &counts);
  lay_out_band_counts(n, static_cast<unsigned char*>(const_cast<void*>(coefficients)), &counted);
  PointIndex index;
  index_points(points, n, &index);
  spread_triples(points, index, end_count, counted.pairs, &counts);
  sum_corners_over_ends(end_count, &counts);
  for (int j = first_end; j < end_count; ++j) {
    sum_corners_over_starts(j, counts);
    const long long* const eob_bits = counts.eob_bits + static_cast<size_t>(j) * (n + 1);
    for (int i = 0; i < j; ++i) {
      int symbol[257];
      long freq[257];
      const int used = band_symbols(counts, i, j, symbol, freq);
      long long extra = eob_bits[i];
      for (int k = points[i]; k < points[j]; ++k) extra += counted.position_bits[k];
      if (sequential && i == 0 && j == n - 1)
        fill_sequential(symbol, freq, used, counted.pairs, counted.position_bits, sequential);
      // SOS of one component, and one DHT segment with the table.
      bytes[(points[i] - 1) * DCTSIZE2 + points[j] - 1] =
          10 + 4 + 17 + used +
          static_cast<long>((coded_bits_of(symbol, freq, used) + extra + 7) / 8);
    }
  }
}

// The parts of every short run for the code of `counts`: the fewest bits of
// symbol and run bits, a run's parts each sent as one symbol the code has.
// Of equal costs the fewer parts, the longer first part.
void parts_for_code(const Histogram& counts, RunParts* parts) {
  unsigned char values[256], lengths[256], bits_of_length[17];
  const int symbols = optimal_lengths(counts, values, lengths, bits_of_length);
  constexpr long absent = 1L << 30;
  long symbol_cost[16];
  for (long& cost : symbol_cost) cost = absent;
  for (int k = 0; k < symbols; ++k)
    if ((values[k] & 15) == 0 && values[k] != 0xF0) symbol_cost[values[k] >> 4] = lengths[k];
  long cost[short_run_blocks + 1];
  int part_count[short_run_blocks + 1];
  cost[0] = 0;
  part_count[0] = 0;
  for (int r = 1; r <= short_run_blocks; ++r) {
    cost[r] = absent;
    part_count[r] = 0;
    parts->first[r] = static_cast<unsigned char>(r);
    for (int first = r; first >= 1; --first) {
      const int nbits = bit_length(static_cast<unsigned>(first)) - 1;
      const long c = symbol_cost[nbits] + nbits + cost[r - first];
      const int n = 1 + part_count[r - first];
      if (c < cost[r] || (c == cost[r] && n < part_count[r])) {
        cost[r] = c;
        part_count[r] = n;
        parts->first[r] = static_cast<unsigned char>(first);
      }
    }
  }
}

// The counts of the symbols sent with `parts`, from those of the whole runs,
// and the change in run bits.
void counts_with_parts(const Histogram& whole, const ShortRuns& runs, const RunParts& parts,
                       Histogram* coded, long long* run_bits_change) {
  *coded = whole;
  *run_bits_change = 0;
  for (unsigned r = 1; r <= short_run_blocks; ++r) {
    const long n = runs.count[r];
    if (!n || parts.first[r] == r) continue;
    coded->count[eob_symbol(r)] -= n;
    *run_bits_change -= n * (bit_length(r) - 1);
    for (unsigned left = r, part; left; left -= part) {
      part = parts.first[left];
      coded->count[eob_symbol(part)] += n;
      *run_bits_change += n * (bit_length(part) - 1);
    }
  }
}

long long choose_run_parts(const Histogram& whole, const ShortRuns& runs, Histogram* coded,
                           RunParts* parts) {
  for (int r = 0; r <= short_run_blocks; ++r) parts->first[r] = static_cast<unsigned char>(r);
  *coded = whole;
  const long long whole_bits = coded_bits(whole);
  long long best_bits = whole_bits;
  Histogram tried = whole;
  // Each round codes with the tables the counts of the round before give.
  for (int round = 0; round < 4; ++round) {
    RunParts candidate;
    parts_for_code(tried, &candidate);
    long long run_bits_change;
    counts_with_parts(whole, runs, candidate, &tried, &run_bits_change);
    const long long bits = coded_bits(tried) + run_bits_change;
    if (bits >= best_bits) break;
    best_bits = bits;
    *parts = candidate;
    *coded = tried;
  }
  return whole_bits - best_bits;
}

void sequential_from_bands(const BlockView& view, const Histogram* dc_slots, long long dc_extra,
                           const SequentialAc* ac, Histogram* dc_out, Histogram* ac_out,
                           long long* extra_bits) {
  ScanSpec scan{};
  scan.comps = view.components;
  for (int k = 0; k < scan.comps; ++k) scan.comp[k] = k;
  int table_of[MAX_COMPS_IN_SCAN], slot_of[MAX_COMPS_IN_SCAN];
  const int dc_tables = scan_tables(view, scan, table_of, slot_of);
  for (int t = 0; t < dc_tables; ++t) dc_out[t] = dc_slots[t];
  scan.ss = 1;
  scan.se = 63;
  const int ac_tables = scan_tables(view, scan, table_of, slot_of);
  for (int t = 0; t < ac_tables; ++t) ac_out[t] = Histogram{};
  long long extra = dc_extra;
  for (int k = 0; k < scan.comps; ++k) {
    const ComponentBlocks& c = view.comp[k];
    Histogram& out = ac_out[slot_of[k]];
    for (int v = 0; v < 256; ++v) out.count[v] += ac[k].counts.count[v];
    // An end of block for every block that ends before 63, the dummy blocks
    // that complete the MCUs of an interleaved scan among them.
    long long blocks = static_cast<long long>(c.width) * c.height;
    if (scan.comps > 1)
      blocks = static_cast<long long>(view.mcus_per_row) * view.mcu_rows * c.h * c.v;
    out.count[0] += blocks - ac[k].ending_at_63;
    extra += ac[k].extra_bits;
  }
  *extra_bits = extra;
}

bool count_sequential(const BlockView& view, Histogram* dc_slots, Histogram* ac_slots,
                      long long* extra_bits) {
  ScanSpec scan{};
  scan.comps = view.components;
  for (int k = 0; k < scan.comps; ++k) scan.comp[k] = k;
  int dc_table_of[MAX_COMPS_IN_SCAN], dc_slot_of[MAX_COMPS_IN_SCAN];
  int ac_table_of[MAX_COMPS_IN_SCAN], ac_slot_of[MAX_COMPS_IN_SCAN];
  scan.se = 63;
  const int dc_tables = scan_tables(view, scan, dc_table_of, dc_slot_of);
  scan.ss = 1;
  const int ac_tables = scan_tables(view, scan, ac_table_of, ac_slot_of);
  scan.ss = 0;
  for (int t = 0; t < dc_tables; ++t) std::memset(&dc_slots[t], 0, sizeof(Histogram));
  for (int t = 0; t < ac_tables; ++t) std::memset(&ac_slots[t], 0, sizeof(Histogram));
  int last[MAX_COMPS_IN_SCAN] = {};
  long long extra = 0;
  bool ok = true;
  visit_blocks(view, scan, [&](int k, const JCOEF* block, int dc) {
    const int diff = dc - last[k];
    last[k] = dc;
    const int dc_bits = bit_length(static_cast<unsigned>(diff < 0 ? -diff : diff));
    if (dc_bits > max_dc_category) ok = false;
    ++dc_slots[dc_slot_of[k]].count[dc_bits];
    extra += dc_bits;
    Histogram& ac = ac_slots[ac_slot_of[k]];
    int previous = 0;
    const uint64_t nonzero = block ? in_zigzag_order(natural_at_least(block, 1)) & ~1ull : 0;
    for (uint64_t m = nonzero; m; m &= m - 1) {
      const int i = __builtin_ctzll(m);
      int run = i - previous - 1;
      previous = i;
      for (; run > 15; run -= 16) ++ac.count[0xF0];
      const int nbits = magnitude_bits(block, i, 0);
      if (nbits > max_ac_category) ok = false;
      ++ac.count[run << 4 | nbits];
      extra += nbits;
    }
    const int run = 63 - previous;
    if (!block || run > 0) ++ac.count[0];  // end of block
  });
  *extra_bits = extra;
  return ok;
}

bool count_ac_refine(const ComponentBlocks& c, int ss, int se, int al, Histogram* histogram,
                     long long* extra_bits, ShortRuns* runs) {
  std::memset(histogram, 0, sizeof *histogram);
  Counter counter{};
  counter.slot[0] = histogram;
  counter.runs = runs;
  if (runs) std::memset(runs, 0, sizeof *runs);
  code_ac_refine(c, ss, se, al, counter);
  *extra_bits = counter.extra;
  return true;
}

long scan_segment_bytes(const BlockView& view, const ScanSpec& scan, const Histogram* slots) {
  int table_of[MAX_COMPS_IN_SCAN], slot_of[MAX_COMPS_IN_SCAN];
  const int tables = scan_tables(view, scan, table_of, slot_of);
  long bytes = 8 + 2 * scan.comps;  // SOS
  if (tables > 0) {
    bytes += 4;
    for (int s = 0; s < tables; ++s) bytes += 17 + used_symbols(slots[s]);
  }
  return bytes;
}

long long scan_data_bits(const BlockView& view, const ScanSpec& scan, const Histogram* slots,
                         long long extra_bits) {
  int table_of[MAX_COMPS_IN_SCAN], slot_of[MAX_COMPS_IN_SCAN];
  const int tables = scan_tables(view, scan, table_of, slot_of);
  long long bits = extra_bits;
  for (int s = 0; s < tables; ++s) bits += coded_bits(slots[s]);
  return bits;
}

long long optimal_code_bits(const Histogram& histogram) { return coded_bits(histogram); }
int code_symbols(const Histogram& histogram) { return used_symbols(histogram); }

namespace {

// A scan's DHT and SOS segments into `out`, and the codes of its tables; the
// tables named as `names` says (null: by the frame's table numbers, each
// defined in the scan's own DHT segment).
bool put_scan_header(const BlockView& view, const ScanSpec& scan, const Histogram* slots,
                     const TableNames* names, HuffCode* codes, ScanBytes* out) {
  int table_of[MAX_COMPS_IN_SCAN], slot_of[MAX_COMPS_IN_SCAN];
  const int tables = scan_tables(view, scan, table_of, slot_of);
  TableNames own{};
  for (int s = 0; s < tables; ++s) {
    own.number[s] = table_of[s];
    own.defined[s] = true;
  }
  if (!names) names = &own;
  const bool dc = scan.ss == 0;
  for (int s = 0; s < tables; ++s) make_code(slots[s], &codes[s]);
  if (!grow(out, static_cast<size_t>(scan_segment_bytes(view, scan, slots)))) return false;
  int length = 2;
  for (int s = 0; s < tables; ++s)
    if (names->defined[s]) length += 17 + codes[s].symbols;
  if (length > 2) {
    put_segment_bytes(out, {0xFF, 0xC4, length >> 8, length & 0xFF});
    for (int s = 0; s < tables; ++s) {
      if (!names->defined[s]) continue;
      out->data[out->size++] = static_cast<unsigned char>((dc ? 0x00 : 0x10) | names->number[s]);
      std::memcpy(out->data + out->size, codes[s].bits + 1, 16);
      out->size += 16;
      std::memcpy(out->data + out->size, codes[s].values, codes[s].symbols);
      out->size += codes[s].symbols;
    }
  }
  const int sos_length = 6 + 2 * scan.comps;
  put_segment_bytes(out, {0xFF, 0xDA, 0, sos_length, scan.comps});
  for (int k = 0; k < scan.comps; ++k) {
    int tables_byte = 0;
    if (!dc) tables_byte = names->number[slot_of[k]];
    if (dc && scan.ah == 0) tables_byte = names->number[slot_of[k]] << 4;
    put_segment_bytes(out, {view.comp[scan.comp[k]].id, tables_byte});
  }
  put_segment_bytes(out, {scan.ss, scan.se, scan.ah << 4 | scan.al});
  return true;
}

// Two writers fed the same symbols but for the end-of-band runs, which each
// sends its own way.
struct WriterPair {
  Writer* first;
  Writer* second;
  void symbol(int s, int value) {
    first->symbol(s, value);
    second->symbol(s, value);
  }
  void symbol_bits(int s, int value, unsigned extra, int n) {
    first->symbol_bits(s, value, extra, n);
    second->symbol_bits(s, value, extra, n);
  }
  void bits(unsigned value, int n) {
    first->bits(value, n);
    second->bits(value, n);
  }
  void bit_list(const unsigned char* list, int n) {
    first->bit_list(list, n);
    second->bit_list(list, n);
  }
  template <class AfterPart>
  void eob_run(unsigned blocks, AfterPart after_part) {
    first->eob_run(blocks, after_part);
    second->eob_run(blocks, after_part);
  }
  bool block_start() { return first->block_start() & second->block_start(); }
};

}  // namespace

namespace {

bool encode_with_names(const BlockView& view, const ScanSpec& scan, const Histogram* slots,
                       const RunParts* parts, const TableNames* names, ScanBytes* out) {
  HuffCode codes[MAX_COMPS_IN_SCAN];
  if (!put_scan_header(view, scan, slots, names, codes, out)) return false;
  int table_of[MAX_COMPS_IN_SCAN], slot_of[MAX_COMPS_IN_SCAN];
  const int tables = scan_tables(view, scan, table_of, slot_of);
  const bool dc = scan.ss == 0;
  Writer writer{};
  for (int s = 0; s < tables; ++s) writer.slot[s] = &codes[s];
  if (!dc) writer.parts = parts;
  writer.out = out;
  bool ok = true;
  if (dc && scan.ah == 0)
    ok = code_dc_first(view, scan, slot_of, writer);
  else if (dc)
    code_dc_refine(view, scan, writer);
  else if (scan.ah == 0)
    ok = code_ac_first(view.comp[scan.comp[0]], scan.ss, scan.se, scan.al, writer);
  else
    code_ac_refine(view.comp[scan.comp[0]], scan.ss, scan.se, scan.al, writer);
  writer.flush();
  return ok && !writer.failed;
}

}  // namespace

bool encode_scan(const BlockView& view, const ScanSpec& scan, const Histogram* slots,
                 const RunParts* parts, ScanBytes* out) {
  return encode_with_names(view, scan, slots, parts, nullptr, out);
}

bool encode_scan_named(const BlockView& view, const ScanSpec& scan, const Histogram* slots,
                       const RunParts* parts, const TableNames& names, ScanBytes* out) {
  return encode_with_names(view, scan, slots, parts, &names, out);
}

bool encode_ac_both_ways(const BlockView& view, const ScanSpec& scan, const Histogram& whole,
                         const Histogram& in_parts, const RunParts& parts, ScanBytes* whole_out,
                         ScanBytes* parts_out) {
  HuffCode whole_code, parts_code;
  if (!put_scan_header(view, scan, &whole, nullptr, &whole_code, whole_out) ||
      !put_scan_header(view, scan, &in_parts, nullptr, &parts_code, parts_out))
    return false;
  Writer whole_writer{}, parts_writer{};
  whole_writer.slot[0] = &whole_code;
  whole_writer.out = whole_out;
  parts_writer.slot[0] = &parts_code;
  parts_writer.parts = &parts;
  parts_writer.out = parts_out;
  WriterPair both{&whole_writer, &parts_writer};
  const ComponentBlocks& c = view.comp[scan.comp[0]];
  bool ok = true;
  if (scan.ah == 0)
    ok = code_ac_first(c, scan.ss, scan.se, scan.al, both);
  else
    code_ac_refine(c, scan.ss, scan.se, scan.al, both);
  whole_writer.flush();
  parts_writer.flush();
  return ok && !whole_writer.failed && !parts_writer.failed;
}
