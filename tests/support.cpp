// Test support for krimpel: the fixture generator, the libjpeg oracles (pixels, coefficients,
// warnings), the marker walker with the segment helpers built on it, and the file and process
// helpers. Independent of krimpel's sources by design.
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <type_traits>

#include <jpeglib.h>

#include <jerror.h>

// The process's own environment block, a null-terminated array that POSIX leaves to the program to
// declare; environment_for copies it for a child.
extern char** environ;

namespace {

// ---- libjpeg error bridge --------------------------------------------------
// libjpeg's error record first, so the hooks can get from cinfo->err back to the jump buffer.
struct ErrorTrap {
  // This has to stay the first member: libjpeg stores a pointer to std_mgr in cinfo->err, and the
  // hooks cast that pointer back to ErrorTrap. The static_assert below guards the layout that
  // makes the cast valid.
  jpeg_error_mgr std_mgr;
  std::jmp_buf jump_buffer;
  char message[JMSG_LENGTH_MAX];
  int warning_codes[64];  // the first warnings' codes, in order
  int warning_code_count;
};
static_assert(std::is_standard_layout_v<ErrorTrap>);

extern "C" {
// libjpeg requires that error_exit does not return to it. The message is formatted into the trap
// first, because the parameters it is built from sit in the error record and the caller reads the
// text only after the jump.
static void trap_error_exit(j_common_ptr cinfo) {  // never returns
  ErrorTrap* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, trap->message);
  std::longjmp(trap->jump_buffer, 1);
}
// Warnings are only counted and their codes noted, never printed; trace messages are dropped.
static void trap_output_message(j_common_ptr) {}
static void trap_emit_message(j_common_ptr cinfo, int msg_level) {
  // libjpeg passes -1 for a warning about damaged data and 0 or more for trace output.
  if (msg_level >= 0) return;
  ErrorTrap* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  // The list stops growing at 64 codes while num_warnings goes on counting, so a badly damaged
  // file can report a count of 500 with 64 codes beside it.
  if (trap->warning_code_count < static_cast<int>(std::size(trap->warning_codes)))
    trap->warning_codes[trap->warning_code_count++] = cinfo->err->msg_code;
  ++cinfo->err->num_warnings;
}
}

// Order matters: jpeg_std_error fills the whole method table with the library's defaults, which
// print to stderr and exit the process, so the hooks have to be put in after it. The jump buffer
// stays unset here; run_trapped arms it for each step.
void init_trap(ErrorTrap* trap) {
  jpeg_std_error(&trap->std_mgr);
  trap->std_mgr.error_exit = trap_error_exit;
  trap->std_mgr.output_message = trap_output_message;
  trap->std_mgr.emit_message = trap_emit_message;
  trap->message[0] = '\0';
  trap->warning_code_count = 0;
}

// Runs step(job) with the trap armed; false when libjpeg raised an error. The jump lands here, and
// between here and libjpeg only this frame and the step's frame live: both hold nothing but ints,
// raw pointers and C structs, so the longjmp skips no destructor. All C++ objects stay in the
// callers, outside the window.
bool run_trapped(ErrorTrap* trap, void (*step)(void*), void* job) {
  // setjmp gives 0 when it arms the buffer and 1 when trap_error_exit jumps back. The buffer is
  // valid only while this frame is alive, so every step needs its own run_trapped call, and a
  // libjpeg call that can raise an error must be made from inside a step.
  if (setjmp(trap->jump_buffer)) return false;
  step(job);
  return true;
}

// ---- photo-like pixels -----------------------------------------------------
// Integer-only so the bytes are the same on every machine: libjpeg's default (islow) DCT is
// exact integer arithmetic too.
struct Rng {
  std::uint32_t state;
  explicit Rng(unsigned seed) : state(seed * 2654435761u ^ 0x9E3779B9u) {
    // Xorshift maps 0 to 0, so a zero state would yield zeros for ever.
    if (state == 0) state = 1;
  }
  std::uint32_t next() {  // xorshift32
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Both ends are included: range(0, 3) takes next() % 4 and gives 0, 1, 2 or 3. hi must not be
  // below lo, as a span of hi - lo + 1 = 0 would divide by zero.
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint32_t>(hi - lo + 1));
  }
};

// A sine-like wave from two parabolas: period 1024, range -256..256.
int wave(int t) {
  // The mask also wraps negative values into 0..1023, so callers may add a phase without reducing
  // it first.
  t &= 1023;
  int half = t & 511;
  // A parabola that is 0 at both ends of the half period and highest in its middle: half = 256
  // gives 256 * 256 >> 8 = 256, half = 128 gives 128 * 384 >> 8 = 192. The second half period
  // returns the same bump negated.
  int bump = half * (512 - half) >> 8;
  return t < 512 ? bump : -bump;
}

// One axis of a pattern, as along reads it: slope is the total rise from end to end, freq the
// number of whole waves across the length, phase a shift in 1/1024 of a period and amp the wave's
// height in sample units.
struct WaveParams {
  int slope, offset, freq, phase, amp;
};
// The braces matter: initialisers in a braced list are evaluated from left to right, so the five
// draws leave the generator in a fixed order. As ordinary function arguments their order would be
// unspecified, and the same seed could paint another picture under another compiler.
WaveParams random_wave(Rng& rng, int slope_span, int amp_lo, int amp_hi) {
  return {rng.range(-slope_span, slope_span), rng.range(0, 40), rng.range(1, 3), rng.range(0, 1023),
          rng.range(amp_lo, amp_hi)};
}
int along(const WaveParams& p, int i, int n) {  // a gradient plus a wave across 0..n-1
  // With offset 20 and slope 100, the middle of the range (i = n / 2) gets 20 + 50 before the wave
  // is added. The shift by 8 undoes wave's scale of 256, so the wave moves the result by at most
  // amp either way.
  return p.offset + p.slope * i / n +
         (wave(static_cast<int>(1024LL * p.freq * i / n) + p.phase) * p.amp >> 8);
}

// Gradients and waves shared by all channels (luminance) plus a weaker tint per channel, a few
// sharp-edged rectangles and discs, and noise whose strength changes down the image. All costly
// work is per column (tables) or per row; per sample there are only adds, multiplies and shifts.
class RowPainter {
 public:
  // Draws everything that is fixed for the picture: the waves, the shapes and the phase of the
  // noise. The draws come from one generator in a set sequence, so adding, removing or moving one
  // changes all that follow it, and with them the bytes of every fixture made from a seed. comps_
  // must not exceed 4, the size of the per-channel arrays; make_jpeg checks that.
  explicit RowPainter(const ImageSpec& recipe)
      : width_(recipe.width),
        height_(recipe.height),
        comps_(recipe.components),
        rng_(recipe.seed),
        column_(static_cast<size_t>(width_) * comps_),
        acc_(column_.size()) {
    WaveParams shared_x = random_wave(rng_, 110, 20, 45);
    shared_y_ = random_wave(rng_, 70, 15, 35);
    shared_y_.offset += 50;
    for (int c = 0; c < comps_; ++c) {
      WaveParams tint_x = random_wave(rng_, 30, 5, 20);
      tint_y_[c] = random_wave(rng_, 30, 5, 20);
      // Each column's share of the pattern is worked out once for the whole image, so paint has
      // only to add a term per row to it.
      for (int x = 0; x < width_; ++x)
        column_[static_cast<size_t>(x) * comps_ + c] =
            along(shared_x, x, width_) + along(tint_x, x, width_);
    }
    for (int k = 0; k < shape_count; ++k) {
      Shape& s = shapes_[k];
      // k = 2 and k = 5 become discs; the remaining four values make rectangles.
      s.disc = k % 3 == 2;  // four rectangles, two discs
      s.cx = rng_.range(0, width_ - 1);
      s.cy = rng_.range(0, height_ - 1);
      s.rx = rng_.range(1, std::max(1, width_ / 5));
      // A disc takes its horizontal radius for both axes. paint relies on that: once |dy| <= ry
      // has been checked, rx * rx - dy * dy cannot be negative under the square root.
      s.ry = s.disc ? s.rx : rng_.range(1, std::max(1, height_ / 5));
      // The common level makes a shape lighter or darker as a whole, and the smaller draw per
      // channel gives it a colour of its own.
      int level = rng_.range(-70, 70);
      for (int c = 0; c < comps_; ++c) s.delta[c] = level + rng_.range(-25, 25);
    }
    noise_phase_ = rng_.range(0, 1023);
  }

  // Writes row y into `row`, which needs width * components bytes. Rows must be asked for once
  // each, from 0 upwards: the noise takes one draw per pixel from the generator, so a skipped,
  // repeated or reordered row shifts the noise of the rows after it.
  void paint(int y, unsigned char* row) {
    int row_term[4];
    for (int c = 0; c < comps_; ++c)
      row_term[c] = along(shared_y_, y, height_) + along(tint_y_[c], y, height_);
    // The accumulator is rebuilt from the column table for each row, so what the shapes add to it
    // below does not carry over to the next row.
    for (size_t i = 0; i < acc_.size(); i += comps_)
      for (int c = 0; c < comps_; ++c) acc_[i + c] = column_[i + c] + row_term[c];
    for (const Shape& s : shapes_) {
      int dy = y - s.cy;
      if (dy < -s.ry || dy > s.ry) continue;
      // std::sqrt is correctly rounded, so the disc edges are the same everywhere too.
      int half =
          s.disc ? static_cast<int>(std::sqrt(static_cast<double>(s.rx * s.rx - dy * dy))) : s.rx;
      // Shapes may hang over the left or right edge, since only their centres are kept inside the
      // image; the span is cut to the row's columns. For a disc with rx = 5, the row at dy = 3 has
      // half = sqrt(25 - 9) = 4 and covers nine columns.
      int x0 = std::max(0, s.cx - half), x1 = std::min(width_ - 1, s.cx + half);
      for (int x = x0; x <= x1; ++x)
        for (int c = 0; c < comps_; ++c) acc_[static_cast<size_t>(x) * comps_ + c] += s.delta[c];
    }
    // wave gives -256..256, so the sum lies in 0..512 and times 10 >> 9 in 0..10. The factor 2048
    // makes the strength go through two periods from top to bottom.
    int amp = 3 + ((wave(static_cast<int>(2048LL * y / height_) + noise_phase_) + 256) * 10 >>
                   9);  // 3..13
    for (int x = 0; x < width_; ++x) {
      // One 32-bit draw serves the whole pixel: the low byte is the noise shared by the channels,
      // the next three bytes are the channels' own. A fourth channel reuses the first channel's
      // byte through c % 3.
      std::uint32_t r = rng_.next();
      int luma_noise = ((static_cast<int>(r & 255) - 128) * amp) >> 7;
      for (int c = 0; c < comps_; ++c) {
        // The shift by 9 instead of 7 makes this a quarter as strong as the shared noise, so the
        // grain is mostly in brightness: at amp = 13 the shared part spans -13..12 and this part
        // -4..3.
        int chroma_noise = ((static_cast<int>((r >> (8 + 8 * (c % 3))) & 255) - 128) * amp) >> 9;
        int v = acc_[static_cast<size_t>(x) * comps_ + c] + luma_noise + chroma_noise;
        // Gradients, waves, shapes and noise can add up to less than 0 or more than 255; without
        // the clamp the cast would wrap and leave specks of the opposite brightness.
        row[static_cast<size_t>(x) * comps_ + c] =
            static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
    }
  }

 private:
  struct Shape {
    bool disc;
    int cx, cy, rx, ry, delta[4];
  };
  static constexpr int shape_count = 6;
  // Members are initialised in the order they are declared here, and the constructor sizes column_
  // from width_ and comps_ and acc_ from column_. These three must therefore stay ahead of the
  // vectors.
  int width_, height_, comps_;
  Rng rng_;
  WaveParams shared_y_, tint_y_[4];
  int noise_phase_;
  Shape shapes_[shape_count];
  std::vector<int> column_, acc_;
};

// What encode_step needs, passed through run_trapped's void pointer. It holds raw pointers into
// make_jpeg's frame; out and out_size point at the caller's variables because libjpeg updates both
// as its output buffer moves and when the file is finished.
struct EncodeJob {
  const ImageSpec* recipe;
  RowPainter* painter;
  unsigned char* row;
  jpeg_compress_struct* cinfo;
  unsigned char** out;
  unsigned long* out_size;
};

// Runs a whole compression inside the trap. The order is libjpeg's: create, destination, image
// description, defaults, then the recipe's changes, then start. jpeg_set_defaults derives its
// settings from the input colour space, and it resets most of what is set below, so neither side
// of that call can be moved across it.
void encode_step(void* p) {
  EncodeJob* job = static_cast<EncodeJob*>(p);
  const ImageSpec* recipe = job->recipe;
  j_compress_ptr cinfo = job->cinfo;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, job->out, job->out_size);
  cinfo->image_width = static_cast<JDIMENSION>(recipe->width);
  cinfo->image_height = static_cast<JDIMENSION>(recipe->height);
  cinfo->input_components = recipe->components;
  cinfo->in_color_space = recipe->components == 1   ? JCS_GRAYSCALE
                          : recipe->components == 3 ? JCS_RGB
                                                    : JCS_CMYK;
  jpeg_set_defaults(cinfo);
  if (recipe->components == 4) {
    jpeg_set_colorspace(cinfo, JCS_CMYK);  // turns JFIF off and the Adobe APP14 on
  } else {
    cinfo->write_JFIF_header = recipe->jfif;
    cinfo->write_Adobe_marker = recipe->adobe;
  }
  // Only colour images take the recipe's sampling; setting it on the first component (luminance)
  // makes the two chroma components coarser, for example 2x2 against their 1x1 for 4:2:0.
  if (recipe->components == 3) {
    cinfo->comp_info[0].h_samp_factor = recipe->h_samp;
    cinfo->comp_info[0].v_samp_factor = recipe->v_samp;
  }
  jpeg_set_quality(cinfo, recipe->quality, TRUE);
  cinfo->optimize_coding = recipe->optimized;
  // Has to come after the colour space is settled, since the scan script libjpeg builds depends on
  // the number of components and on whether they are YCbCr.
  if (recipe->progressive) jpeg_simple_progression(cinfo);
  cinfo->arith_code = recipe->arithmetic;
  cinfo->restart_interval = static_cast<unsigned int>(recipe->restart_interval);
  jpeg_start_compress(cinfo, TRUE);
  JSAMPROW rows[1] = {job->row};
  while (cinfo->next_scanline < cinfo->image_height) {
    // libjpeg counts next_scanline up by one for each row it accepts, which gives paint the
    // strictly rising rows it needs.
    job->painter->paint(static_cast<int>(cinfo->next_scanline), job->row);
    jpeg_write_scanlines(cinfo, rows, 1);
  }
  jpeg_finish_compress(cinfo);
}

// ---- decoding --------------------------------------------------------------
struct DecodeJob {
  const Bytes* jpeg;
  jpeg_decompress_struct* cinfo;
  unsigned char* samples;          // pixel decode: room for the whole image
  jvirt_barray_ptr* coefficients;  // coefficient read: libjpeg's arrays
  short* blocks[MAX_COMPONENTS];   // coefficient read: room per component
};

// A memory source that hands the bytes over a few hundred at a time. With a
// whole file in its buffer, libjpeg-turbo's sequential Huffman decoder takes a
// fast path that reads some damaged data (a bad code, fill bytes inside a scan)
// otherwise than its checked path does; this way every decode here takes the
// checked one, as krimpel's own source makes it do.
constexpr size_t source_piece = 256;
struct PieceSource {
  jpeg_source_mgr pub;  // first, so the library's pointer is the whole record
  const JOCTET* data;
  size_t size;
  // Bytes of `data` given to libjpeg so far; it never passes size.
  size_t handed;
};

extern "C" void piece_init(j_decompress_ptr) {}
extern "C" void piece_term(j_decompress_ptr) {}

// Hands out the next piece. A 600-byte file arrives as 256, 256 and 88 bytes, and a further call
// gets the warning and a made-up EOI, so a file cut short ends the decode and shows up in the
// warning count. It returns TRUE on both paths, as FALSE would tell libjpeg to suspend and wait
// for more data.
extern "C" boolean piece_fill(j_decompress_ptr cinfo) {
  static const JOCTET fake_eoi[2] = {0xFF, JPEG_EOI};
  PieceSource* source = reinterpret_cast<PieceSource*>(cinfo->src);
  if (source->handed >= source->size) {  // as jpeg_mem_src: a warning and an end
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->pub.next_input_byte = fake_eoi;
    source->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  const size_t n = std::min(source_piece, source->size - source->handed);
  source->pub.next_input_byte = source->data + source->handed;
  source->pub.bytes_in_buffer = n;
  source->handed += n;
  return TRUE;
}

// A skip usually runs past the current piece, so it uses up pieces until the rest fits. With 100
// bytes left and a count of 1000, the count falls to 900, 644, 388 and 132, and 132 bytes are then
// taken from a fresh piece. Past the end of the file piece_fill supplies two bytes at a time, so
// the loop still ends.
extern "C" void piece_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = cinfo->src;
  while (count > static_cast<long>(source->bytes_in_buffer)) {
    count -= static_cast<long>(source->bytes_in_buffer);
    piece_fill(cinfo);
  }
  source->next_input_byte += count;
  source->bytes_in_buffer -= static_cast<size_t>(count);
}

// Needs a created decompressor, because the record comes from its memory manager;
// jpeg_destroy_decompress frees it with the permanent pool. The bytes are not copied, so `jpeg`
// must outlive the decode.
void use_piece_source(j_decompress_ptr cinfo, const Bytes& jpeg) {
  auto* source = static_cast<PieceSource*>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(PieceSource)));
  source->pub.init_source = piece_init;
  source->pub.fill_input_buffer = piece_fill;
  source->pub.skip_input_data = piece_skip;
  source->pub.resync_to_restart = jpeg_resync_to_restart;
  source->pub.term_source = piece_term;
  source->pub.next_input_byte = nullptr;
  // An empty buffer makes libjpeg call piece_fill for the very first byte.
  source->pub.bytes_in_buffer = 0;
  source->data = jpeg.data();
  source->size = jpeg.size();
  source->handed = 0;
  cinfo->src = &source->pub;
}

void open_step(void* p) {  // header only
  DecodeJob* job = static_cast<DecodeJob*>(p);
  jpeg_create_decompress(job->cinfo);
  use_piece_source(job->cinfo, *job->jpeg);
  // TRUE makes a file that holds tables but no image an error, so the later steps can count on
  // having a frame.
  jpeg_read_header(job->cinfo, TRUE);
}

// A step of its own because the output size is known only after it: decode allocates the sample
// buffer between this step and read_pixels_step, outside the window a longjmp may cross.
void start_pixels_step(void* p) { jpeg_start_decompress(static_cast<DecodeJob*>(p)->cinfo); }

void read_pixels_step(void* p) {
  DecodeJob* job = static_cast<DecodeJob*>(p);
  j_decompress_ptr cinfo = job->cinfo;
  size_t stride = static_cast<size_t>(cinfo->output_width) * cinfo->output_components;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW rows[1] = {job->samples + stride * cinfo->output_scanline};
    jpeg_read_scanlines(cinfo, rows, 1);
  }
  // Reads on to the EOI, so damage behind the last row still reaches the warning count.
  jpeg_finish_decompress(cinfo);
}

// Reads all scans of the file into arrays that libjpeg owns. They live in its image pool, so they
// must be used before jpeg_finish_decompress or jpeg_destroy_decompress.
void read_coefficients_step(void* p) {
  DecodeJob* job = static_cast<DecodeJob*>(p);
  job->coefficients = jpeg_read_coefficients(job->cinfo);
}

// Copies the blocks row by row, 64 values to a block, leaving out the padding blocks libjpeg keeps
// to fill up whole MCUs: a grey image 17 pixels wide has 3 blocks, or 192 values, per block row.
// Finishing comes last because it releases the arrays being copied.
void copy_coefficients_step(void* p) {
  DecodeJob* job = static_cast<DecodeJob*>(p);
  j_decompress_ptr cinfo = job->cinfo;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info* comp = &cinfo->comp_info[c];
    short* out = job->blocks[c];
    for (JDIMENSION by = 0; by < comp->height_in_blocks; ++by) {
      JBLOCKARRAY row = (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                          job->coefficients[c], by, 1, FALSE);
      std::memcpy(out, row[0], sizeof(JBLOCK) * comp->width_in_blocks);
      out += DCTSIZE2 * comp->width_in_blocks;
    }
  }
  jpeg_finish_decompress(cinfo);
}

// One full pixel decode; *warnings gets libjpeg's warning count, -1 after an error, and
// *codes (when given) the codes of the warnings.
Pixels decode(const Bytes& jpeg, int* warnings, std::vector<int>* codes = nullptr) {
  // The trap, cinfo and the vectors all live in this frame, which a longjmp only returns into by
  // way of run_trapped. Zeroing cinfo leaves its memory manager null, so the destroy call at the
  // end also works when creating the decompressor failed.
  ErrorTrap trap;
  init_trap(&trap);
  jpeg_decompress_struct cinfo{};
  cinfo.err = &trap.std_mgr;
  DecodeJob job{&jpeg, &cinfo, nullptr, nullptr, {}};
  Pixels pixels;
  bool ok = run_trapped(&trap, open_step, &job) && run_trapped(&trap, start_pixels_step, &job);
  if (ok) {
    pixels.width = static_cast<int>(cinfo.output_width);
    pixels.height = static_cast<int>(cinfo.output_height);
    pixels.components = cinfo.output_components;
    pixels.samples.resize(static_cast<size_t>(pixels.width) * pixels.height * pixels.components);
    job.samples = pixels.samples.data();
    ok = run_trapped(&trap, read_pixels_step, &job);
  }
  *warnings = ok ? static_cast<int>(trap.std_mgr.num_warnings) : -1;
  if (codes) codes->assign(trap.warning_codes, trap.warning_codes + trap.warning_code_count);
  jpeg_destroy_decompress(&cinfo);
  // Rows read before an error are thrown away. A failed decode is thus recognisable by components
  // == 0, which fate_of tests.
  if (!ok) pixels = Pixels{};
  return pixels;
}

// ---- marker walking --------------------------------------------------------
struct Marker {
  int code;
  size_t data_pos, data_len;  // the payload, after the length word
  size_t end;                 // first byte after the marker (segment)
};

bool is_standalone(int code) {
  return code == 0xD8 || code == 0xD9 || code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

// Every marker from SOI to EOI, including those between scans and the RSTn inside them. Stops at
// a segment that runs past the end of the data; yields nothing for data without an SOI.
std::vector<Marker> walk_markers(const Bytes& j) {
  std::vector<Marker> markers;
  if (j.size() < 2 || j[0] != 0xFF || j[1] != 0xD8) return markers;
  // The SOI is entry 0, so an empty result means that the data is not a JPEG, and callers looking
  // for segments may begin at index 1.
  markers.push_back({0xD8, 2, 0, 2});
  size_t i = 2;
  while (i < j.size()) {
    if (j[i] != 0xFF) {
      ++i;
      continue;
    }  // entropy-coded data (or junk, which libjpeg skips too)
    while (i < j.size() && j[i] == 0xFF) ++i;  // fill bytes
    // Fill bytes that run up to the end of the data have no marker code after them.
    if (i == j.size()) break;
    int code = j[i++];
    if (code == 0x00) continue;  // a stuffed 0xFF data byte
    if (is_standalone(code)) {
      markers.push_back({code, i, 0, i});
      if (code == 0xD9) break;
      continue;
    }
    if (i + 2 > j.size()) break;
    size_t length = static_cast<size_t>(j[i]) << 8 | j[i + 1];
    // The length word counts itself, so 2 is the smallest legal value and stands for an empty
    // payload. The walk ends here without an EOI entry, which is how callers can tell that a file
    // is cut short.
    if (length < 2 || i + length > j.size()) break;
    markers.push_back({code, i + 2, length - 2, i + length});
    i += length;
  }
  return markers;
}

// The codes left out of the range are DHT (0xC4), JPG (0xC8) and DAC (0xCC), which are no frame
// headers.
bool is_sof(int code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Takes one draw per byte, so a seed gives the same bytes each time and a shorter filler is the
// beginning of a longer one. Printable bytes run from 32 to 126: 95 characters.
Bytes filler(size_t n, unsigned seed, bool printable) {
  Rng rng(seed);
  Bytes out(n);
  for (unsigned char& b : out)
    b = printable ? static_cast<unsigned char>(' ' + rng.next() % 95) : rng.next() & 255;
  return out;
}

void put_u16be(Bytes& b, unsigned v) {
  b.push_back((v >> 8) & 255);
  b.push_back(v & 255);
}
void put_u32be(Bytes& b, unsigned long v) {
  put_u16be(b, (v >> 16) & 0xFFFF);
  put_u16be(b, v & 0xFFFF);
}
void put_u16le(Bytes& b, unsigned v) {
  b.push_back(v & 255);
  b.push_back((v >> 8) & 255);
}
void put_u32le(Bytes& b, unsigned long v) {
  put_u16le(b, v & 0xFFFF);
  put_u16le(b, (v >> 16) & 0xFFFF);
}
void put_text(Bytes& b, const char* text, size_t n) { b.insert(b.end(), text, text + n); }

// A payload that starts with `identifier` (n bytes) and is total_size long.
Bytes checked_payload(const char* identifier, size_t n, size_t total_size) {
  if (total_size < n) throw std::invalid_argument("payload smaller than its identifier");
  if (total_size > 65533) throw std::length_error("payload larger than a segment can hold");
  Bytes b;
  put_text(b, identifier, n);
  return b;
}

// Reads errno, so it has to be called before anything else can change it.
std::runtime_error system_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Adds to *names and sorts, because readdir promises no order and tests compare lists. A directory
// that cannot be opened gives false and leaves *names as it was.
bool names_in(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names->push_back(e->d_name);
  closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace

// ---- fixtures --------------------------------------------------------------
Bytes make_jpeg(const ImageSpec& recipe) {
  // Checked before the painter is built, as its constructor divides by the width, draws positions
  // inside the image and uses arrays with room for four channels.
  if (recipe.components != 1 && recipe.components != 3 && recipe.components != 4)
    throw std::invalid_argument("make_jpeg: components must be 1, 3 or 4");
  if (recipe.width < 1 || recipe.height < 1 || recipe.width > JPEG_MAX_DIMENSION ||
      recipe.height > JPEG_MAX_DIMENSION)
    throw std::invalid_argument("make_jpeg: size out of range");
  if (recipe.restart_interval < 0 || recipe.restart_interval > 65535)
    throw std::invalid_argument("make_jpeg: restart interval out of range");

  RowPainter painter(recipe);
  Bytes row(static_cast<size_t>(recipe.width) * recipe.components);
  // The first output buffer is ours, so libjpeg never frees it. If the image outgrows it, libjpeg
  // moves to a buffer of its own, which we free after a good run; after an error that one is lost
  // (only memory exhaustion can fail once data is being written).
  Bytes first_buffer(65536);
  unsigned char* out = first_buffer.data();
  unsigned long out_size = static_cast<unsigned long>(first_buffer.size());
  ErrorTrap trap;
  init_trap(&trap);
  jpeg_compress_struct cinfo{};
  cinfo.err = &trap.std_mgr;
  EncodeJob job{&recipe, &painter, row.data(), &cinfo, &out, &out_size};
  bool ok = run_trapped(&trap, encode_step, &job);
  jpeg_destroy_compress(&cinfo);
  if (!ok) throw std::runtime_error(std::string("make_jpeg: libjpeg: ") + trap.message);
  // `out` may by now point at libjpeg's buffer instead of first_buffer, so the result is copied
  // from `out`, and only a buffer that is not ours goes to free.
  Bytes result(out, out + out_size);
  if (out != first_buffer.data()) std::free(out);
  return result;
}

// New segments go behind the JFIF and Adobe markers, because JFIF requires its APP0 to follow the
// SOI directly. After a usual JFIF header, 18 bytes long with its marker, they start at byte 20.
// The caller's order is kept.
Bytes insert_segments(const Bytes& jpeg, const std::vector<Segment>& segments) {
  std::vector<Marker> markers = walk_markers(jpeg);
  if (markers.empty()) throw std::invalid_argument("insert_segments: not a JPEG");
  size_t at = 2;  // after SOI, then after each APP0/APP14 that starts right there (no fill bytes)
  for (size_t k = 1; k < markers.size() && (markers[k].code == 0xE0 || markers[k].code == 0xEE) &&
                     markers[k].data_pos == at + 4;
       ++k)
    at = markers[k].end;
  Bytes encoded;
  for (const Segment& s : segments) {
    if (s.data.size() > 65533)
      throw std::length_error("insert_segments: segment larger than 65533 bytes");
    encoded.push_back(0xFF);
    encoded.push_back(static_cast<unsigned char>(s.code));
    put_u16be(encoded, static_cast<unsigned>(s.data.size() + 2));
    encoded.insert(encoded.end(), s.data.begin(), s.data.end());
  }
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
  return out;
}

// Lists the segments ahead of the first SOS, tables and frame header included; markers without a
// payload are left out. Data that does not start with an SOI gives an empty list.
std::vector<Segment> list_segments(const Bytes& jpeg) {
  std::vector<Segment> segments;
  for (const Marker& m : walk_markers(jpeg)) {
    if (m.code == 0xDA) break;
    if (is_standalone(m.code)) continue;
    auto begin = jpeg.begin() + static_cast<std::ptrdiff_t>(m.data_pos);
    segments.push_back({m.code, Bytes(begin, begin + static_cast<std::ptrdiff_t>(m.data_len))});
  }
  return segments;
}

bool same_segments(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  // The form of std::equal with both ends also compares the lengths, so a list that is merely the
  // beginning of the other does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Segment& x, const Segment& y) {
    return x.code == y.code && x.data == y.data;
  });
}

// Keeps the APPn and COM segments. The JFIF and Adobe markers are APPn too and stay in the list.
std::vector<Segment> metadata_segments(const Bytes& jpeg) {
  std::vector<Segment> segments = list_segments(jpeg);
  segments.erase(std::remove_if(segments.begin(), segments.end(),
                                [](const Segment& s) {
                                  return !((s.code >= 0xE0 && s.code <= 0xEF) || s.code == 0xFE);
                                }),
                 segments.end());
  return segments;
}

Bytes exif_payload(size_t total_size, unsigned seed) {
  Bytes b = checked_payload("Exif\0\0", 6, total_size);
  // Little-endian TIFF header and an IFD0 whose one ImageDescription entry holds the filler text.
  size_t text_size = total_size > 32 ? total_size - 32 : 0;
  put_text(b, "II*\0", 4);
  put_u32le(b, 8);
  put_u16le(b, 1);
  put_u16le(b, 0x010E);
  put_u16le(b, 2);
  put_u32le(b, text_size);
  put_u32le(b, 26);
  put_u32le(b, 0);
  Bytes text = filler(text_size, seed, true);
  b.insert(b.end(), text.begin(), text.end());
  b.resize(total_size);  // sizes under 32 get a cut-off header
  // TIFF text ends in a zero byte, which its count includes.
  if (text_size > 0) b.back() = '\0';
  return b;
}

Bytes exif_camera_payload(size_t thumbnail_size) {
  // The thumbnail: the largest of a few sizes that fits, padded up with a COM segment.
  Bytes thumb;
  // Tries 160x120 first and goes down to 8x6. When not even that one fits, it is used all the
  // same, so the thumbnail can come out larger than asked for.
  for (int w : {160, 80, 40, 16, 8}) {
    ImageSpec recipe;
    recipe.width = w;
    recipe.height = w * 3 / 4;
    recipe.quality = 75;
    recipe.jfif = false;
    thumb = make_jpeg(recipe);
    if (thumb.size() <= thumbnail_size) break;
  }
  // A COM segment costs 4 bytes besides its text, hence the 4 in both lines. A 5000-byte thumbnail
  // for a size of 8000 gets 2996 bytes of text and ends up at exactly 8000. With fewer than 4
  // bytes to spare it stays a little short.
  if (thumb.size() + 4 <= thumbnail_size)
    thumb = insert_segments(thumb, {{0xFE, filler(thumbnail_size - thumb.size() - 4, 7, true)}});

  const size_t maker_note_size = 6000;  // a camera's MakerNote is typically several KB
  const char make[] = "KrimpelCam", model[] = "Test Model 1", date[] = "2024:01:02 03:04:05";
  // Offsets are from the TIFF header: IFD0 (4 entries), the Exif IFD (3), IFD1 (3), then the data.
  const unsigned long ifd0 = 8, exif_ifd = ifd0 + 2 + 4 * 12 + 4, ifd1 = exif_ifd + 2 + 3 * 12 + 4;
  // The data blocks follow in the order they are appended at the end: make at 146, model at 157,
  // date at 170, note at 190 and the thumbnail at 6190. sizeof includes the terminating zero that
  // TIFF text needs.
  const unsigned long make_at = ifd1 + 2 + 3 * 12 + 4, model_at = make_at + sizeof make,
                      date_at = model_at + sizeof model, note_at = date_at + sizeof date,
                      thumb_at = note_at + maker_note_size;
  if (6 + thumb_at + thumb.size() > 65533)
    throw std::length_error("exif_camera_payload: thumbnail too large");

  Bytes b;
  put_text(b, "Exif\0\0II*\0", 10);
  put_u32le(b, ifd0);
  // Writes one 12-byte entry. A value of up to 4 bytes stands in the last field itself, a longer
  // one is given there by its offset. Writing a 16-bit value as 32 bits works because the file is
  // little-endian and its first two bytes hold the number. Entries must go in by rising tag number
  // within an IFD.
  auto entry = [&b](unsigned tag, unsigned type, unsigned long count, unsigned long value) {
    put_u16le(b, tag);
    put_u16le(b, type);
    put_u32le(b, count);
    put_u32le(b, value);
  };
  put_u16le(b, 4);
  entry(0x010F, 2, sizeof make, make_at);    // Make
  entry(0x0110, 2, sizeof model, model_at);  // Model
  entry(0x0112, 3, 1, 1);                    // Orientation
  entry(0x8769, 4, 1, exif_ifd);             // Exif IFD pointer
  put_u32le(b, ifd1);
  put_u16le(b, 3);
  entry(0x9000, 7, 4, 0x32333230);             // ExifVersion "0232"
  entry(0x9003, 2, sizeof date, date_at);      // DateTimeOriginal
  entry(0x927C, 7, maker_note_size, note_at);  // MakerNote
  put_u32le(b, 0);
  put_u16le(b, 3);
  entry(0x0103, 3, 1, 6);             // Compression: JPEG
  entry(0x0201, 4, 1, thumb_at);      // JPEGInterchangeFormat
  entry(0x0202, 4, 1, thumb.size());  // JPEGInterchangeFormatLength
  put_u32le(b, 0);
  put_text(b, make, sizeof make);
  put_text(b, model, sizeof model);
  put_text(b, date, sizeof date);
  Bytes note = filler(maker_note_size, 11, false);
  b.insert(b.end(), note.begin(), note.end());
  b.insert(b.end(), thumb.begin(), thumb.end());
  return b;
}

Bytes iptc_payload(size_t total_size, unsigned seed) {
  Bytes b = checked_payload("Photoshop 3.0\0", 14, total_size);
  // One 8BIM resource 0x0404 (IPTC-NAA) with an empty name, holding one caption record 2:120.
  size_t resource_size = total_size > 26 ? total_size - 26 : 0;
  put_text(b, "8BIM\x04\x04\0\0", 8);
  put_u32be(b, resource_size);
  put_text(b, "\x1C\x02\x78", 3);
  put_u16be(b, static_cast<unsigned>(resource_size > 5 ? resource_size - 5 : 0));
  // More text than the caption needs; the resize below cuts it to the size announced in the
  // headers.
  Bytes text = filler(resource_size, seed, true);
  b.insert(b.end(), text.begin(), text.end());
  b.resize(total_size);
  return b;
}

// The two bytes after the identifier say chunk 1 of 1. The size field is big-endian, so a profile
// of 3000 bytes begins 00 00 0B B8. A profile too short for the signature at bytes 36 to 39
// remains plain filler.
Bytes icc_payload(size_t total_size, unsigned seed) {
  Bytes b = checked_payload("ICC_PROFILE\0\x01\x01", 14, total_size);
  Bytes profile = filler(total_size - 14, seed, false);
  if (profile.size() >= 40) {  // the size field and the 'acsp' signature of a profile header
    for (int k = 0; k < 4; ++k) profile[k] = (profile.size() >> (24 - 8 * k)) & 255;
    std::memcpy(profile.data() + 36, "acsp", 4);
  }
  b.insert(b.end(), profile.begin(), profile.end());
  return b;
}

Bytes xmp_payload(size_t total_size) {
  Bytes b = checked_payload("http://ns.adobe.com/xap/1.0/\0", 29, total_size);
  const std::string head =
      "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
      "xmp:CreatorTool='krimpel tests'/>"
      "</rdf:RDF></x:xmpmeta>";
  const std::string tail = "<?xpacket end='w'?>";
  put_text(b, head.data(), head.size());
  // The padding goes between the packet and its closing instruction, so that the latter ends
  // exactly at total_size. When there is no room for both, nothing is padded and the final resize
  // cuts the packet off.
  if (b.size() + tail.size() < total_size)
    b.resize(total_size - tail.size(), ' ');  // XMP pads with blanks
  put_text(b, tail.data(), tail.size());
  b.resize(total_size);
  return b;
}

Bytes random_bytes(size_t size, unsigned seed) { return filler(size, seed, false); }

Bytes append_bytes(const Bytes& jpeg, const Bytes& tail) {
  Bytes out = jpeg;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes truncate_bytes(const Bytes& jpeg, size_t keep) {
  return Bytes(jpeg.begin(),
               jpeg.begin() + static_cast<std::ptrdiff_t>(std::min(keep, jpeg.size())));
}

// Overwrites 16 bytes in place, so the file keeps its length and its segments stay where they
// were. For a scan of 1000 bytes the spot is somewhere from 250 to 749 bytes into it; the seed
// chooses where.
Bytes corrupt_entropy(const Bytes& jpeg, unsigned seed) {
  std::vector<Marker> markers = walk_markers(jpeg);
  auto sos =
      std::find_if(markers.begin(), markers.end(), [](const Marker& m) { return m.code == 0xDA; });
  if (sos == markers.end()) throw std::invalid_argument("corrupt_entropy: no scan");
  size_t begin = sos->end;
  size_t end = std::next(sos) != markers.end() ? std::next(sos)->data_pos - 2 : jpeg.size();
  if (end < begin + 128)
    throw std::invalid_argument("corrupt_entropy: scan shorter than 128 bytes");
  // 64 one-bits (0xFF 0x00 is a stuffed 0xFF) in the middle half of the scan: no Huffman code is
  // 16 ones, so wherever the decoder is inside a code when it reaches them, it hits a bad code.
  Rng rng(seed);
  size_t at = begin + (end - begin) / 4 + rng.next() % ((end - begin) / 2);
  if (jpeg[at - 1] == 0xFF) ++at;  // do not split a stuffed byte or a marker; at + 16 stays < end
  Bytes out = jpeg;
  for (size_t k = 0; k < 16; k += 2) {
    out[at + k] = 0xFF;
    out[at + k + 1] = 0x00;
  }
  return out;
}

namespace {

// The first scan's entropy-coded data: from the end of its SOS segment to the next marker.
void first_scan_data(const Bytes& jpeg, const std::vector<Marker>& markers, size_t* begin,
                     size_t* end) {
  // walk_markers also lists restart markers, so in a file that has them this range ends at the
  // first RSTn. The functions built on it then work within the first restart interval; scan_span
  // is the one that covers a whole scan.
  auto sos =
      std::find_if(markers.begin(), markers.end(), [](const Marker& m) { return m.code == 0xDA; });
  if (sos == markers.end()) throw std::invalid_argument("no scan");
  *begin = sos->end;
  const auto next = std::next(sos);
  // The next marker's 0xFF, before the length word of a segment.
  *end = next == markers.end()       ? jpeg.size()
         : is_standalone(next->code) ? next->data_pos - 2
                                     : next->data_pos - 4;
}

// The caller must keep data within 65533 bytes, the most the 16-bit length word can describe.
void put_segment(Bytes& out, int code, const Bytes& data) {
  out.push_back(0xFF);
  out.push_back(static_cast<unsigned char>(code));
  put_u16be(out, static_cast<unsigned>(data.size() + 2));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

// Forges a restart marker by changing one byte: it looks for a byte followed by a value from 0xD0
// to 0xD7 and sets it to 0xFF, so the pair reads as RSTn. The search starts at `fraction` of the
// scan data and runs to its end.
Bytes damage_one_byte(const Bytes& jpeg, double fraction) {
  size_t begin = 0, end = 0;
  first_scan_data(jpeg, walk_markers(jpeg), &begin, &end);
  for (size_t at = begin + static_cast<size_t>((end - begin) * fraction); at + 1 < end; ++at) {
    if (jpeg[at - 1] == 0xFF || jpeg[at] == 0xFF) continue;  // never inside a stuffed byte
    if (jpeg[at + 1] < 0xD0 || jpeg[at + 1] > 0xD7) continue;
    Bytes out = jpeg;
    out[at] = 0xFF;
    return out;
  }
  throw std::invalid_argument("damage_one_byte: no place for the byte");
}

// Puts 48 one-bits between two bytes of the scan, written as six stuffed 0xFF bytes. Nothing is
// overwritten: the file grows by 12 bytes and the data behind the spot is still there, only later.
// A position right after a 0xFF is moved on, so that a stuffed pair is not torn apart.
Bytes insert_bad_code(const Bytes& jpeg, double fraction) {
  size_t begin = 0, end = 0;
  first_scan_data(jpeg, walk_markers(jpeg), &begin, &end);
  size_t at = begin + static_cast<size_t>((end - begin) * fraction);
  while (at < end && jpeg[at - 1] == 0xFF) ++at;
  if (at >= end) throw std::invalid_argument("insert_bad_code: no place for the code");
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  for (int k = 0; k < 6; ++k) out.insert(out.end(), {0xFF, 0x00});
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
  return out;
}

// `occurrence` counts from 1 among the markers with this code. The zeros go in ahead of the
// marker's 0xFF, so the marker itself stays intact behind them.
Bytes junk_before_marker(const Bytes& jpeg, int code, size_t count, int occurrence) {
  int seen = 0;
  for (const Marker& m : walk_markers(jpeg)) {
    if (m.code != code || ++seen < occurrence) continue;
    const size_t at = is_standalone(code) ? m.data_pos - 2 : m.data_pos - 4;
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), count, 0x00);
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return out;
  }
  throw std::invalid_argument("junk_before_marker: no such marker");
}

Bytes junk_after_first_scan(const Bytes& jpeg, size_t count) {
  size_t begin = 0, end = 0;
  first_scan_data(jpeg, walk_markers(jpeg), &begin, &end);
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  out.insert(out.end(), count, 0x00);
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
  return out;
}

// Cuts the file just before SOS number scans + 1 and closes it with an EOI. Tables written between
// the last kept scan and that SOS remain.
Bytes keep_scans(const Bytes& jpeg, int scans) {
  int seen = 0;
  for (const Marker& m : walk_markers(jpeg)) {
    if (m.code != 0xDA || ++seen <= scans) continue;
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(m.data_pos - 4));
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
  }
  throw std::invalid_argument("keep_scans: the file has no more scans than that");
}

// Changes the frame header and nothing else: the entropy-coded data still describes the old size,
// so a decoder is told of more or fewer blocks than the data has.
Bytes with_dimensions(const Bytes& jpeg, int width, int height) {
  for (const Marker& m : walk_markers(jpeg)) {
    if (!is_sof(m.code)) continue;
    Bytes out = jpeg;  // precision, then height and width, each a big-endian 16-bit word
    out[m.data_pos + 1] = static_cast<unsigned char>(height >> 8);
    out[m.data_pos + 2] = static_cast<unsigned char>(height & 255);
    out[m.data_pos + 3] = static_cast<unsigned char>(width >> 8);
    out[m.data_pos + 4] = static_cast<unsigned char>(width & 255);
    return out;
  }
  throw std::invalid_argument("with_dimensions: no frame header");
}

// A progressive grey file whose scans have a header and no data. Each costs 10 bytes, yet asks for
// a pass over the whole image: at 4096x4096 that is 512 * 512 = 262,144 blocks per scan, so 10,000
// scans make a file of about 100 KB that calls for 2.6 billion block visits.
Bytes empty_scans_jpeg(int width, int height, int scans) {
  Bytes out = {0xFF, 0xD8};
  Bytes quant(1, 0x00);
  quant.insert(quant.end(), 64, 1);
  put_segment(out, 0xDB, quant);
  Bytes frame = {8};
  put_u16be(frame, static_cast<unsigned>(height));
  put_u16be(frame, static_cast<unsigned>(width));
  frame.insert(frame.end(), {1, 1, 0x11, 0});  // one component, id 1, 1x1, table 0
  put_segment(out, 0xC2, frame);
  // The DC table of the standard's luminance example (K.3): 12 codes.
  Bytes table = {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  for (unsigned char v = 0; v < 12; ++v) table.push_back(v);
  put_segment(out, 0xC4, table);
  const Bytes scan = {1, 1, 0x00, 0, 0, 0};  // component 1, tables 0/0, DC first, Ah = Al = 0
  for (int k = 0; k < scans; ++k) put_segment(out, 0xDA, scan);
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// Small files that claim or hold far more than their size suggests. The segments kind has 250,000
// empty comments of 4 bytes each, about 1 MB in all; the kinds named for dimensions are 16x16
// images whose frame header claims the larger size. A new kind needs a case here and a line in
// hostile_names.
Bytes hostile_jpeg(Hostile kind) {
  ImageSpec small;
  small.width = 16;
  small.height = 16;
  small.optimized = true;
  ImageSpec grey = small;
  grey.components = 1;
  switch (kind) {
    case Hostile::scans: return empty_scans_jpeg(4096, 4096, 10000);
    case Hostile::segments:
      return insert_segments(make_jpeg(small), std::vector<Segment>(250000, Segment{0xFE, {}}));
    case Hostile::dimensions: return with_dimensions(make_jpeg(small), 65500, 65500);
    case Hostile::grey_65500: return with_dimensions(make_jpeg(grey), 65500, 65500);
    case Hostile::colour_53000: return with_dimensions(make_jpeg(small), 53000, 53000);
    case Hostile::grey_53000: return with_dimensions(make_jpeg(grey), 53000, 53000);
    case Hostile::colour_37800: return with_dimensions(make_jpeg(small), 37800, 37800);
  }
  throw std::invalid_argument("hostile_jpeg: no such kind");
}

namespace {

size_t marker_start(const Marker& m) {
  return is_standalone(m.code) ? m.data_pos - 2 : m.data_pos - 4;
}

// Where a scan lies: its SOS marker, its header's payload, its entropy-coded data (restart
// markers included) and the first marker after that data.
struct ScanSpan {
  size_t marker, header, data, end;
};

ScanSpan scan_span(const Bytes& jpeg, int scan, const char* caller) {
  std::vector<Marker> markers = walk_markers(jpeg);
  int seen = 0;
  for (size_t k = 0; k < markers.size(); ++k) {
    // `scan` counts from 0. The short-circuit matters: seen goes up only at an SOS, not at other
    // markers.
    if (markers[k].code != 0xDA || seen++ != scan) continue;
    size_t next = k + 1;
    // Restart markers belong to the scan, so they are stepped over to find where it really ends.
    while (next < markers.size() && markers[next].code >= 0xD0 && markers[next].code <= 0xD7)
      ++next;
    const size_t end = next < markers.size() ? marker_start(markers[next]) : jpeg.size();
    return {marker_start(markers[k]), markers[k].data_pos, markers[k].end, end};
  }
  throw std::invalid_argument(std::string(caller) + ": the file has no such scan");
}

// Replaces the bytes from begin up to end by `middle`. With begin == end it is a plain insertion,
// which repeat_scan and insert_before_scan use.
Bytes spliced(const Bytes& jpeg, size_t begin, size_t end, const Bytes& middle) {
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(begin));
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
  return out;
}

}  // namespace

// The copy runs from the scan's SOS marker to the end of its data and goes in right behind the
// original. Tables that stand before the scan are not repeated, as they remain in force.
Bytes repeat_scan(const Bytes& jpeg, int scan) {
  const ScanSpan span = scan_span(jpeg, scan, "repeat_scan");
  const Bytes copy(jpeg.begin() + static_cast<std::ptrdiff_t>(span.marker),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(span.end));
  return spliced(jpeg, span.end, span.end, copy);
}

Bytes insert_before_scan(const Bytes& jpeg, int scan, const std::vector<Segment>& segments) {
  const ScanSpan span = scan_span(jpeg, scan, "insert_before_scan");
  Bytes encoded;
  for (const Segment& s : segments) put_segment(encoded, s.code, s.data);
  return spliced(jpeg, span.marker, span.marker, encoded);
}

Bytes with_scan_parameters(const Bytes& jpeg, int scan, int ss, int se, int ah, int al) {
  const ScanSpan span = scan_span(jpeg, scan, "with_scan_parameters");
  Bytes out = jpeg;
  // Ns, a selector pair per component, then Ss, Se and Ah/Al.
  const size_t at = span.header + 1 + 2 * static_cast<size_t>(jpeg[span.header]);
  out[at] = static_cast<unsigned char>(ss);
  out[at + 1] = static_cast<unsigned char>(se);
  out[at + 2] = static_cast<unsigned char>(ah << 4 | al);
  return out;
}

// The data goes in as it stands. A 0xFF in it that is meant as data must already be followed by a
// zero byte, or it will read as a marker.
Bytes with_entropy_data(const Bytes& jpeg, int scan, const Bytes& data) {
  const ScanSpan span = scan_span(jpeg, scan, "with_entropy_data");
  return spliced(jpeg, span.data, span.end, data);
}

Bytes renumber_restart(const Bytes& jpeg, int index, int number) {
  int seen = 0;
  for (const Marker& m : walk_markers(jpeg)) {
    if (m.code < 0xD0 || m.code > 0xD7 || seen++ != index) continue;
    Bytes out = jpeg;
    // A restart marker has no payload, so data_pos is the byte after it and its code sits one
    // before. The number wraps at 8: 9 becomes RST1.
    out[m.data_pos - 1] = static_cast<unsigned char>(0xD0 + number % 8);
    return out;
  }
  throw std::invalid_argument("renumber_restart: the file has no such restart marker");
}

namespace {
// The one list that hostile_name and hostile_named both search, so names translate the same way in
// each direction.
const std::pair<Hostile, const char*> hostile_names[] = {
    {Hostile::scans, "scans"},
    {Hostile::segments, "segments"},
    {Hostile::dimensions, "dimensions"},
    {Hostile::grey_65500, "grey-65500"},
    {Hostile::colour_53000, "colour-53000"},
    {Hostile::grey_53000, "grey-53000"},
    {Hostile::colour_37800, "colour-37800"},
};
}  // namespace

std::string hostile_name(Hostile kind) {
  for (const auto& entry : hostile_names)
    if (entry.first == kind) return entry.second;
  throw std::invalid_argument("hostile_name: no such kind");
}

// *kind is written only on a match; an unknown name leaves it alone.
bool hostile_named(const std::string& name, Hostile* kind) {
  for (const auto& entry : hostile_names)
    if (name == entry.second) {
      *kind = entry.first;
      return true;
    }
  return false;
}

// ---- oracles ---------------------------------------------------------------
Pixels decode_pixels(const Bytes& jpeg) {
  int warnings = 0;
  return decode(jpeg, &warnings);
}

int warning_count_of(const Bytes& jpeg) {
  int warnings = 0;
  decode(jpeg, &warnings);
  return warnings;
}

// An empty list means the file decoded without a warning, {-1} that it did not decode. Longer
// lists stop at the 64 codes the trap can hold.
std::vector<int> warning_codes_of(const Bytes& jpeg) {
  int warnings = 0;
  std::vector<int> codes;
  decode(jpeg, &warnings, &codes);
  if (warnings < 0) codes = {-1};
  return codes;
}

Coefficients read_coefficients(const Bytes& jpeg) {
  ErrorTrap trap;
  init_trap(&trap);
  jpeg_decompress_struct cinfo{};
  cinfo.err = &trap.std_mgr;
  DecodeJob job{&jpeg, &cinfo, nullptr, nullptr, {}};
  Coefficients result;
  bool ok = run_trapped(&trap, open_step, &job) && run_trapped(&trap, read_coefficients_step, &job);
  if (ok) {
    result.width = static_cast<int>(cinfo.image_width);
    result.height = static_cast<int>(cinfo.image_height);
    result.blocks.resize(static_cast<size_t>(cinfo.num_components));
    for (int c = 0; c < cinfo.num_components; ++c) {
      const jpeg_component_info& comp = cinfo.comp_info[c];
      result.h_samp.push_back(comp.h_samp_factor);
      result.v_samp.push_back(comp.v_samp_factor);
      result.quant_slot.push_back(comp.quant_tbl_no);
      // The room is made here, between the two steps, because a vector may throw and must not be
      // resized inside the trapped window. The dimensions are those copy_coefficients_step walks
      // over.
      result.blocks[c].resize(static_cast<size_t>(DCTSIZE2) * comp.width_in_blocks *
                              comp.height_in_blocks);
      job.blocks[c] = result.blocks[c].data();
    }
    // One entry per slot, with an empty table for an unused slot, so that quant_slot can be used
    // directly as an index.
    for (const JQUANT_TBL* table : cinfo.quant_tbl_ptrs)
      result.quant_tables.push_back(
          table ? std::vector<unsigned short>(table->quantval, table->quantval + DCTSIZE2)
                : std::vector<unsigned short>());
    ok = run_trapped(&trap, copy_coefficients_step, &job);
  }
  jpeg_destroy_decompress(&cinfo);
  if (!ok) result = Coefficients{};
  return result;
}

namespace {

// Joins an open decompressor, whose coefficient arrays are the input, to the compressor that
// writes them out again. scans points into recode's vector, which has to outlive the step.
struct RecodeJob {
  DecodeJob* decode;
  jpeg_compress_struct* cinfo;
  bool arithmetic;
  const jpeg_scan_info* scans;
  int scan_count;
  unsigned char** out;
  unsigned long* out_size;
};

void recode_step(void* p) {
  RecodeJob* job = static_cast<RecodeJob*>(p);
  j_compress_ptr cinfo = job->cinfo;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, job->out, job->out_size);
  // Copies size, sampling and quantisation tables, and resets the remaining settings to defaults,
  // so the entropy coding and the scan script must be chosen after it.
  jpeg_copy_critical_parameters(job->decode->cinfo, cinfo);
  cinfo->arith_code = job->arithmetic;
  cinfo->optimize_coding = !job->arithmetic;
  if (job->scan_count > 0) {
    cinfo->scan_info = job->scans;
    cinfo->num_scans = job->scan_count;
  }
  jpeg_write_coefficients(cinfo, job->decode->coefficients);
  jpeg_finish_compress(cinfo);
  // jpeg_write_coefficients only sets up the transfer; the blocks are read from the source while
  // jpeg_finish_compress runs. The source may therefore be finished, which frees its arrays, only
  // after that.
  jpeg_finish_decompress(job->decode->cinfo);
}

}  // namespace

// Rewrites the file's coefficients with another entropy coding or scan script, so no pixel is
// computed anew. An empty `scans` gives a sequential file. Metadata does not come along, since
// nothing here saves or copies the source's markers.
Bytes recode(const Bytes& jpeg, bool arithmetic, const std::vector<ScanScript>& scans) {
  std::vector<jpeg_scan_info> script;
  for (const ScanScript& s : scans) {
    // component_index in jpeg_scan_info has room for MAX_COMPS_IN_SCAN entries, so the check has
    // to come before the copy.
    if (s.components.empty() || s.components.size() > MAX_COMPS_IN_SCAN)
      throw std::invalid_argument("recode: a scan has 1 to 4 components");
    jpeg_scan_info info{};
    info.comps_in_scan = static_cast<int>(s.components.size());
    std::copy(s.components.begin(), s.components.end(), info.component_index);
    info.Ss = s.ss;
    info.Se = s.se;
    info.Ah = s.ah;
    info.Al = s.al;
    script.push_back(info);
  }
  ErrorTrap trap;
  init_trap(&trap);
  jpeg_decompress_struct dinfo{};
  // Zeroed so that jpeg_destroy_compress can be called even if an earlier step failed and the
  // compressor was never created. Both structs may share the trap because the steps run one after
  // another.
  jpeg_compress_struct cinfo{};
  dinfo.err = &trap.std_mgr;
  cinfo.err = &trap.std_mgr;
  DecodeJob decode_job{&jpeg, &dinfo, nullptr, nullptr, {}};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  RecodeJob job{&decode_job, &cinfo,   arithmetic, script.data(), static_cast<int>(script.size()),
                &out,        &out_size};
  const bool ok = run_trapped(&trap, open_step, &decode_job) &&
                  run_trapped(&trap, read_coefficients_step, &decode_job) &&
                  run_trapped(&trap, recode_step, &job);
  jpeg_destroy_compress(&cinfo);
  jpeg_destroy_decompress(&dinfo);
  Bytes result;
  if (ok) result.assign(out, out + out_size);
  // jpeg_mem_dest was given a null buffer, so libjpeg allocated it with malloc and it is ours to
  // free; free accepts the null that is left if compression never began.
  std::free(out);
  if (!ok) throw std::runtime_error(std::string("recode: libjpeg: ") + trap.message);
  return result;
}

// Finds the damage by trial: each candidate ending is decoded, and the first that yields exactly
// one warning, the bad arithmetic code, is taken. That can mean up to 8 * 255 = 2040 decodes, so a
// small input keeps it quick. 0xFF is not tried because it would merge with the EOI's own 0xFF as
// a fill byte.
Bytes with_bad_arithmetic_code(const Bytes& jpeg) {
  const std::vector<Marker> markers = walk_markers(jpeg);
  if (markers.size() < 2 || markers.back().code != 0xD9)
    throw std::invalid_argument("with_bad_arithmetic_code: the file must end in EOI");
  const size_t eoi = marker_start(markers.back());
  const Bytes end = {0xFF, 0xD9};
  // The data cut short by up to 7 bytes and ended by one byte of any value but 0xFF.
  for (size_t cut = 1; cut <= 8 && cut < eoi; ++cut)
    for (int value = 0; value < 0xFF; ++value) {
      Bytes out = spliced(jpeg, eoi - cut, jpeg.size(), end);
      out.insert(out.end() - 2, static_cast<unsigned char>(value));
      if (warning_codes_of(out) == std::vector<int>{JWRN_ARITH_BAD_CODE}) return out;
    }
  throw std::invalid_argument("with_bad_arithmetic_code: no ending gives a bad code alone");
}

// A file that cannot be read has no blocks, so the result is false then, even when both fail in
// the same way.
bool same_coefficients(const Bytes& a, const Bytes& b) {
  Coefficients x = read_coefficients(a), y = read_coefficients(b);
  if (x.blocks.empty() || x.width != y.width || x.height != y.height || x.h_samp != y.h_samp ||
      x.v_samp != y.v_samp || x.blocks != y.blocks)
    return false;
  // Compare the tables each component uses: which slot holds them does not change a pixel.
  for (size_t c = 0; c < x.blocks.size(); ++c)
    if (x.quant_tables[x.quant_slot[c]] != y.quant_tables[y.quant_slot[c]]) return false;
  return true;
}

// ---- structure queries -----------------------------------------------------
int sof_marker(const Bytes& jpeg) {
  for (const Marker& m : walk_markers(jpeg))
    if (is_sof(m.code)) return m.code;
  return 0;
}

bool is_progressive(const Bytes& jpeg) {
  int sof = sof_marker(jpeg);
  return sof == 0xC2 || sof == 0xC6 || sof == 0xCA || sof == 0xCE;
}

// A DRI segment with an interval other than zero counts too, even when the image is too short to
// contain an RSTn.
bool has_restart_markers(const Bytes& jpeg) {
  for (const Marker& m : walk_markers(jpeg)) {
    if (m.code >= 0xD0 && m.code <= 0xD7) return true;
    if (m.code == 0xDD && m.data_len >= 2 && (jpeg[m.data_pos] | jpeg[m.data_pos + 1]) != 0)
      return true;
  }
  return false;
}

// 0 also when the walk found no EOI, as in a file cut short; the result alone does not tell the
// two apart.
size_t bytes_after_eoi(const Bytes& jpeg) {
  std::vector<Marker> markers = walk_markers(jpeg);
  return !markers.empty() && markers.back().code == 0xD9 ? jpeg.size() - markers.back().end : 0;
}

namespace {

// The JPEG standard's example tables (K.3) as jpeg_set_defaults installs them, each as its class
// (0 = DC, 1 = AC), the 16 code counts and the values: the layout of a table inside a DHT segment.
const std::vector<Bytes>& standard_huffman_tables() {
  // Built on the first call and kept. libjpeg is asked for the tables, so they are not spelled out
  // here.
  static const std::vector<Bytes> tables = [] {
    std::vector<Bytes> found;
    ErrorTrap trap;
    init_trap(&trap);
    jpeg_compress_struct cinfo{};
    cinfo.err = &trap.std_mgr;
    bool ok = run_trapped(
        &trap,
        [](void* p) {
          j_compress_ptr c = static_cast<j_compress_ptr>(p);
          jpeg_create_compress(c);
          c->in_color_space = JCS_RGB;
          c->input_components = 3;
          jpeg_set_defaults(c);
        },
        &cinfo);
    // Without the test of ok, a failed setup would leave null table pointers to be read here.
    for (int slot = 0; ok && slot < 2; ++slot)
      for (int table_class = 0; table_class < 2; ++table_class) {
        const JHUFF_TBL* t =
            table_class == 0 ? cinfo.dc_huff_tbl_ptrs[slot] : cinfo.ac_huff_tbl_ptrs[slot];
        Bytes table{static_cast<unsigned char>(table_class)};
        // libjpeg leaves bits[0] unused; bits[1] to bits[16] are the numbers of codes of each
        // length, and their sum is the number of values that follow.
        table.insert(table.end(), t->bits + 1, t->bits + 17);
        int count = 0;
        for (int k = 1; k <= 16; ++k) count += t->bits[k];
        table.insert(table.end(), t->huffval, t->huffval + count);
        found.push_back(table);
      }
    jpeg_destroy_compress(&cinfo);
    if (!ok) throw std::runtime_error(std::string("libjpeg: ") + trap.message);
    return found;
  }();
  return tables;
}

}  // namespace

// The slot a table is stored in does not matter, only its class and contents. A file with a frame
// header but no DHT segment also gives true, since there is no table that differs.
bool uses_standard_huffman_tables(const Bytes& jpeg) {
  if (sof_marker(jpeg) == 0) return false;
  const std::vector<Bytes>& standard = standard_huffman_tables();
  for (const Marker& m : walk_markers(jpeg)) {
    if (m.code != 0xC4) continue;
    // A DHT segment holds one or more tables: class and slot, 16 counts, then the values.
    for (size_t at = m.data_pos, end = m.data_pos + m.data_len; at < end;) {
      if (at + 17 > end) return false;
      size_t count = 0;
      for (size_t k = 1; k <= 16; ++k) count += jpeg[at + k];
      if (at + 17 + count > end) return false;
      // The high half of the byte is the class, the low half the slot. Dropping the slot makes the
      // entry comparable with the standard list. A DC table with 12 values takes 1 + 16 + 12 = 29
      // bytes, and the loop goes on behind it.
      Bytes table{static_cast<unsigned char>(jpeg[at] >> 4)};
      table.insert(table.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at + 1),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(at + 17 + count));
      if (std::find(standard.begin(), standard.end(), table) == standard.end()) return false;
      at += 17 + count;
    }
  }
  return true;
}

// ---- ready-made photos and small helpers -----------------------------------
Bytes photo(unsigned seed) {
  ImageSpec recipe;
  recipe.seed = seed;
  return make_jpeg(recipe);
}

Bytes optimized_photo(unsigned seed) {
  ImageSpec recipe;
  recipe.seed = seed;
  recipe.optimized = true;
  return make_jpeg(recipe);
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) throw system_error("realpath", path);
  return resolved;
}

// Returns the first match in PATH order, or an empty string. Empty PATH elements, which a shell
// takes for the current directory, are passed over.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Then the usual places, for a PATH without the system directories.
  const std::string dirs =
      std::string(path ? path : "") + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  for (size_t start = 0;;) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

std::string quote_regex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

// Builds a path whose directory part has an exact length without leading anywhere else, since
// \"./\" and doubled slashes do not change the target. For 7 it starts with the 3 characters of
// \".//\" and adds \"./\" twice. A length of 1 cannot be made this way and throws.
std::string padded_path(const std::string& name, size_t directory_part) {
  std::string path = directory_part % 2 ? ".//" : "";  // a doubled slash for odd lengths
  while (path.size() + 2 <= directory_part) path += "./";
  if (path.size() != directory_part)
    throw std::logic_error("padded_path: directory part too short");
  return path + name;
}

std::string temp_name_for(pid_t pid) {
  return "krimpel-" + std::to_string(getuid()) + "-" + std::to_string(pid) + "-XXXXXX.tmp";
}

// Matches the pattern character by character, except that the six X may be any letters or digits.
// The random part is found from the end because the user and process numbers before it vary in
// length.
bool is_temp_name_for(const std::string& name, pid_t pid) {
  const std::string pattern = temp_name_for(pid);
  if (name.size() != pattern.size()) return false;
  const size_t random_at = pattern.size() - 10;  // "XXXXXX.tmp"
  for (size_t k = 0; k < name.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(name[k]);
    if (k >= random_at && k < random_at + 6 ? !std::isalnum(c) : name[k] != pattern[k])
      return false;
  }
  return true;
}

// Looser than is_temp_name_for: it accepts files of any user and process. The 12 is the length of
// prefix and suffix together, so at least one character must stand between them.
bool is_temp_name(const std::string& name) {
  return name.size() > 12 && name.rfind("krimpel-", 0) == 0 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

std::vector<std::string> temp_files_in(const std::string& dir) {
  std::vector<std::string> temps;
  for (const std::string& name : list_dir(dir))
    if (is_temp_name(name)) temps.push_back(name);
  return temps;
}

std::vector<std::string> temp_files_below(const std::string& top) {
  std::vector<std::string> found;
  std::vector<std::string> names;
  struct stat st;
  // lstat does not follow symbolic links, so a link to a directory is not entered and cannot lead
  // the recursion in circles. Plain files return an empty list here, which is why the loop below
  // may recurse into each name.
  if (lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !names_in(top, &names)) return found;
  for (const std::string& name : names) {
    const std::string path = top + "/" + name;
    if (is_temp_name(name)) found.push_back(path);
    std::vector<std::string> inner = temp_files_below(path);
    found.insert(found.end(), inner.begin(), inner.end());
  }
  return found;
}

// Goes from the strictest and cheapest test to the loosest: identical bytes, then a decode without
// warnings, then equal coefficients, and only then, if loss is allowed, the same size and channel
// count. The pixel values themselves are not compared, so lossy says nothing about quality.
Fate fate_of(const Bytes& now, const Bytes& original, bool lossy_allowed) {
  if (now == original) return Fate::original;
  if (warning_count_of(now) != 0) return Fate::damaged;  // an error (-1) or a file not whole
  if (same_coefficients(original, now)) return Fate::lossless;
  if (!lossy_allowed) return Fate::damaged;
  const Pixels after = decode_pixels(now), before = decode_pixels(original);
  return before.components != 0 && after.width == before.width && after.height == before.height &&
                 after.components == before.components
             ? Fate::lossy
             : Fate::damaged;
}

// ---- files and processes ---------------------------------------------------
Bytes read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw system_error("cannot open", path);
  Bytes data;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) throw system_error("cannot read", path);
  return data;
}

void write_file(const std::string& path, const Bytes& data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw system_error("cannot create", path);
  bool ok = fchmod(fd, mode) == 0;  // the exact mode, whatever the umask or an older file had
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the data, so the loop goes on from `done`. A return of 0
    // counts as failure, as retrying it could loop for ever.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (close(fd) != 0) ok = false;
  if (!ok) throw system_error("cannot write", path);
}

std::string make_scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/krimpel-test-XXXXXX";
  // mkdtemp replaces the six X in the string's own buffer, so `path` holds the real name
  // afterwards.
  if (mkdtemp(path.data()) == nullptr) throw system_error("cannot create a directory like", path);
  return path;
}

// A symbolic link is removed itself and its target left alone, because lstat looks at the link. A
// missing path is no error, and failures are ignored, so this can be used for cleaning up after a
// failed test.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);  // a test may have left it read-only
  std::vector<std::string> names;
  names_in(path, &names);
  for (const std::string& name : names) remove_tree(path + "/" + name);
  rmdir(path.c_str());
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (!names_in(dir, &names)) throw system_error("cannot list", dir);
  return names;
}

namespace {

long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// pread with its own position is needed because the child writes through a duplicate of this
// descriptor, and duplicates share one file offset: after the child's output it stands at the end,
// where a plain read would find nothing.
std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// The test's environment with the launch's variables set.
std::vector<std::string> environment_for(const Launch& launch) {
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Comparing the \"=\" as well keeps a variable whose name merely begins the same, so setting
    // PATH does not remove PATHEXT.
    for (const auto& [name, value] : launch.env)
      replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) variables.push_back(entry);
  }
  for (const auto& [name, value] : launch.env) variables.push_back(name + "=" + value);
  return variables;
}

// A negative value leaves the limit as inherited. Soft and hard limit are set together, so an
// unprivileged program cannot raise it again.
bool set_limit(int resource, long long value) {
  if (value < 0) return true;
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  return setrlimit(resource, &limit) == 0;
}

// What the child tells the parent before it would exec: the errno of a failed step.
void report_and_exit(int report_fd, int error) {
  if (report_fd >= 0) {
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
  }
  // _exit skips the exit handlers and stdio buffers the child has copied from the test process,
  // which would otherwise run or be written twice.
  _exit(127);
}

}  // namespace

Running start_program(const Launch& launch) {
  if (launch.argv.empty()) throw std::invalid_argument("start_program: no program");
  // args and envp hold bare pointers into `words` and `variables`, so these vectors must not
  // change once the pointers are taken. Both lists are built before the fork, leaving less for the
  // child to do.
  std::vector<std::string> words = launch.argv;
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  std::vector<std::string> variables = environment_for(launch);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  Running running;
  running.timeout_seconds = launch.timeout_seconds;
  // Output goes to files in memory, not pipes. A pipe would fill up and block the program unless
  // somebody read it meanwhile; this way finish_program can collect everything after the end.
  running.out_fd = memfd_create("program-stdout", MFD_CLOEXEC);
  running.err_fd = launch.merge_output ? -1 : memfd_create("program-stderr", MFD_CLOEXEC);
  if (running.out_fd < 0 || (!launch.merge_output && running.err_fd < 0))
    throw system_error("memfd_create for", args[0]);
  const int in_fd = open(launch.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) throw system_error("cannot open", launch.stdin_path);
  // A traced child stops before its exec and cannot report then: it exits with 127.
  int report[2] = {-1, -1};
  // The pipe tells a failed start from a running program. Its ends are close-on-exec: a successful
  // exec closes the child's end and the parent reads end of file, while a failed step sends its
  // errno.
  if (!launch.traced && pipe2(report, O_CLOEXEC) != 0) throw system_error("pipe for", args[0]);
  std::fflush(nullptr);
  running.started_ms = steady_ms();
  running.pid = fork();
  if (running.pid < 0) throw system_error("cannot fork for", args[0]);
  if (running.pid == 0) {
    // A blocked mask and ignored signals are inherited through exec, so they are reset for the
    // program to start with the usual behaviour whatever the test process has set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    signal(SIGXFSZ, launch.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    // The child leads a process group of its own, which lets finish_program kill it along with its
    // descendants by signalling the negative pid.
    setpgid(0, 0);
    if (report[0] >= 0) close(report[0]);
    // dup2 clears close-on-exec on the copies, so descriptors 0, 1 and 2 stay open in the program
    // while the originals close at the exec.
    if (dup2(in_fd, 0) < 0 || dup2(running.out_fd, 1) < 0 ||
        dup2(launch.merge_output ? running.out_fd : running.err_fd, 2) < 0)
      report_and_exit(report[1], errno);
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) report_and_exit(report[1], errno);
    if (launch.only_standard_descriptors)
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != report[1]) close(fd);  // the report descriptor closes at the exec
    if (!set_limit(RLIMIT_FSIZE, launch.file_size_limit) ||
        !set_limit(RLIMIT_AS, launch.address_space_limit) ||
        !set_limit(RLIMIT_NOFILE, launch.descriptor_limit) ||
        !set_limit(RLIMIT_STACK, launch.stack_limit))
      report_and_exit(report[1], errno);
    if (launch.prepare) launch.prepare();
    if (launch.traced) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
      // Stops the child so that the tracer can attach its options before the exec. If the parent
      // waited on a report pipe now, it would hang, as a stopped child keeps its end open.
      raise(SIGSTOP);
    }
    execvpe(args[0], args.data(), envp.data());
    report_and_exit(report[1], errno);
  }
  close(in_fd);
  if (report[0] >= 0) {
    // The parent must give up its own copy of the write end, or the read below would never see end
    // of file after a successful exec.
    close(report[1]);
    int error = 0;
    ssize_t n;
    while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
      // Reaps the child and closes the output descriptors. errno is set only afterwards, because
      // these calls may overwrite it and system_error takes its text from there.
      finish_program(running);
      errno = error;
      throw system_error("cannot run", launch.argv[0]);
    }
  }
  return running;
}

// True as soon as anything has been written to standard output (or to the merged stream); false if
// the program ends first or the time runs out. It looks at the size alone, so the output is still
// there for finish_program.
bool wait_for_output(const Running& running, int timeout_ms) {
  const long long deadline = steady_ms() + timeout_ms;
  while (steady_ms() < deadline) {
    struct stat st;
    if (fstat(running.out_fd, &st) == 0 && st.st_size > 0) return true;
    siginfo_t info{};  // an end already, without reaping it: finish_program does that
    if (waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0)
      return false;
    usleep(100);
  }
  return false;
}

// Waits for the end, collects the output and clears the handle. A timeout of 0 or less waits
// without limit; after a timeout the result shows SIGKILL as its term_signal. peak_rss_kib may be
// null.
ProcessResult finish_program(Running& running, long* peak_rss_kib) {
  if (running.timeout_seconds > 0) {
    const long long deadline = running.started_ms + 1000LL * running.timeout_seconds;
    for (;;) {
      siginfo_t info{};
      // WNOWAIT leaves an ended child unreaped, so its pid cannot be given to another process
      // before the kill below or the wait4. With WNOHANG, si_pid stays 0 while the child is still
      // running.
      if (waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0)
        break;
      if (steady_ms() >= deadline) {
        kill(-running.pid, SIGKILL);  // and whatever it started
        break;
      }
      usleep(1000);
    }
  }
  ProcessResult result;
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and gives the resource usage of this one child, where getrusage would
  // mix in others that ended earlier. Linux reports ru_maxrss in KiB.
  while (wait4(running.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (peak_rss_kib) *peak_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.out = read_all(running.out_fd);
  if (running.err_fd >= 0) result.err = read_all(running.err_fd);
  close(running.out_fd);
  if (running.err_fd >= 0) close(running.err_fd);
  // Clears the closed descriptors and the reaped pid from the caller's handle, so they are not
  // used again by mistake.
  running = Running{};
  return result;
}

ProcessResult run_launch(const Launch& launch) {
  Running running = start_program(launch);
  return finish_program(running);
}

ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                          int timeout_seconds) {
  Launch launch;
  launch.argv = argv;
  launch.cwd = cwd;
  launch.timeout_seconds = timeout_seconds;
  return run_launch(launch);
}

bool on_x86_64() {
  utsname name{};
  return uname(&name) == 0 && std::string(name.machine) == "x86_64";
}

namespace {
bool starts(const Bytes& data, const char* identifier, size_t n) {
  return data.size() >= n && std::memcmp(data.data(), identifier, n) == 0;
}

// Names the kind a dropped segment is counted under. APP13 is iptc whatever it contains, and an
// APP1 or APP2 with an unknown identifier falls through to app1 or app2. JFIF and Adobe markers
// give an empty name, which is not in dropped_tally's list, so they go uncounted.
std::string kind_of(const Segment& s) {
  if (s.code == 0xFE) return "com";
  if (s.code == 0xED) return "iptc";
  if (s.code == 0xE1 && starts(s.data, "Exif\0\0", 6)) return "exif";
  if (s.code == 0xE1 && (starts(s.data, "http://ns.adobe.com/xap/1.0/\0", 29) ||
                         starts(s.data, "http://ns.adobe.com/xmp/extension/\0", 35)))
    return "xmp";
  if (s.code == 0xE2 && starts(s.data, "ICC_PROFILE\0", 12)) return "icc";
  if (s.code == 0xE2 && starts(s.data, "MPF\0", 4)) return "mpf";
  if (s.code == 0xE0 && starts(s.data, "JFIF\0", 5)) return "";
  if (s.code == 0xEE && starts(s.data, "Adobe", 5)) return "";
  return "app" + std::to_string(s.code - 0xE0);
}
}  // namespace

// Adds up the bytes per kind in a fixed order that does not depend on the order in the file, with
// the trailer last. The 4 stands for marker and length word: two comments of 10 and 20 bytes give
// 14 + 24 = 38. An empty segment still counts 4, so a kind that occurs is never left out for being
// empty.
DroppedTally dropped_tally(const std::vector<Segment>& dropped, long long trailer) {
  std::vector<std::string> order = {"com", "exif", "iptc", "icc", "xmp", "mpf"};
  for (int n = 0; n < 16; ++n) order.push_back("app" + std::to_string(n));
  DroppedTally tally;
  for (const std::string& kind : order) {
    long long bytes = 0;
    for (const Segment& s : dropped)
      if (kind_of(s) == kind) bytes += 4 + static_cast<long long>(s.data.size());
    if (bytes > 0) tally.push_back({kind, bytes});
  }
  if (trailer > 0) tally.push_back({"trailer", trailer});
  return tally;
}

// Two kinds read \" (dropped exif 120, icc 3144) \", with a blank at each end so that the note can
// stand between other words. An empty tally adds nothing at all.
std::string dropped_note(const DroppedTally& tally) {
  if (tally.empty()) return "";
  std::string note = " (dropped";
  for (size_t k = 0; k < tally.size(); ++k)
    note += (k ? ", " : " ") + tally[k].first + " " + std::to_string(tally[k].second);
  return note + ") ";
}

// A tally of 38 comment bytes and a 5-byte trailer gives \"dropped\":{\"com\":38,\"trailer\":5}.
// An empty tally still yields the key, with an empty object. The names come from a fixed set
// without quotes or backslashes, so they need no escaping.
std::string dropped_json(const DroppedTally& tally) {
  std::string json = "\"dropped\":{";
  for (size_t k = 0; k < tally.size(); ++k)
    json += (k ? ",\"" : "\"") + tally[k].first + "\":" + std::to_string(tally[k].second);
  return json + "}";
}
