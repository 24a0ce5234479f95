// krimpel_bound: a lower bound of krimpel's work on this machine.
//
// Per file it does what `krimpel -n` cannot avoid, and nothing more: it reads the
// file as a stream through a 64 KiB source buffer handed to the decoder at most 384
// bytes at a time (as krimpel reads it: libjpeg-turbo's Huffman decoder then checks
// every code, which its fast path for 512 buffered bytes a block does not) and writes
// the result through a 64 KiB stream buffer into an unnamed temporary file (as
// `krimpel -n` writes it), with the codec work in between:
//   lossless (default): read the coefficients, copy the critical parameters, ask
//     for optimized Huffman tables and write the coefficients;
//   --lossy Q: decode every row of the image, then encode the rows at quality Q
//     with optimized Huffman tables.
// Left out is everything krimpel adds around that: no markers are saved or
// copied, the decompressor is made once and not renewed per file, the rows live
// in one block that only ever grows, there is no file status, no result line, no
// size comparison, no rename. Its instruction count is therefore below krimpel's
// for the same files; a count above krimpel's means the bound does more than the
// program and is wrong.
//
// Usage: krimpel_bound [--lossy Q] [--sizes] FILE...
// Prints one line "files N input_bytes I output_bytes O not_smaller S errors E"
// (input bytes as the decoder read them, up to its end of image);
// --sizes adds "INPUT OUTPUT PATH" per file before it. Exit status 1 when a file
// could not be read or transcoded.
//
// Error handling: libjpeg reports a fatal error through error_exit, which jumps
// back to the setjmp in transcode. That function and everything it touches are
// plain C data (globals and pointers): no object with a non-trivial destructor
// lives between the setjmp and the libjpeg calls, and no local variable changed
// after the setjmp is read after the jump.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace {

jpeg_error_mgr decompressor_errors;
jpeg_error_mgr compressor_errors;
std::jmp_buf recovery_point;

jpeg_decompress_struct decompressor;
jpeg_compress_struct compressor;

// The input: a stream read 64 KiB at a time, as jpeg_stdio_src does with 4 KiB,
// and handed over in pieces of at most source_fill_limit bytes.
constexpr size_t source_buffer_size = 1 << 16;
constexpr size_t source_fill_limit = 384;
JOCTET source_buffer[source_buffer_size];
const JOCTET* unhanded = source_buffer;  // read, not yet handed to the decoder
size_t unhanded_count = 0;
jpeg_source_mgr source;
FILE* input = nullptr;
bool start_of_file = true;
long input_bytes = 0;

// The output: an unnamed temporary file behind a 64 KiB stream buffer.
char output_stream_buffer[1 << 16];
FILE* output = nullptr;
long output_bytes = 0;

JSAMPLE* row_storage = nullptr;
size_t row_storage_capacity = 0;
JSAMPROW* row_pointers = nullptr;
size_t row_pointer_capacity = 0;

extern "C" void bound_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(recovery_point, 1);
}

extern "C" void init_source(j_decompress_ptr) { start_of_file = true; }

// Reads the next 64 KiB; true when the file had ended and an EOI stands in.
bool read_block(j_decompress_ptr dinfo) {
  size_t count = std::fread(source_buffer, 1, source_buffer_size, input);
  const bool ended = count == 0;
  if (ended) {
    if (start_of_file) ERREXIT(dinfo, JERR_INPUT_EMPTY);
    WARNMS(dinfo, JWRN_JPEG_EOF);
    source_buffer[0] = 0xFF;
    source_buffer[1] = JPEG_EOI;
    count = 2;
  }
  input_bytes += static_cast<long>(count);
  unhanded = source_buffer;
  unhanded_count = count;
  start_of_file = false;
  return ended;
}

extern "C" boolean fill_source(j_decompress_ptr dinfo) {
  if (unhanded_count == 0) read_block(dinfo);
  const size_t count = unhanded_count < source_fill_limit ? unhanded_count : source_fill_limit;
  source.next_input_byte = unhanded;
  source.bytes_in_buffer = count;
  unhanded += count;
  unhanded_count -= count;
  return TRUE;
}

extern "C" void skip_source(j_decompress_ptr dinfo, long count) {
  if (count <= 0) return;
  auto left = static_cast<size_t>(count);
  if (left <= source.bytes_in_buffer) {
    source.next_input_byte += left;
    source.bytes_in_buffer -= left;
    return;
  }
  left -= source.bytes_in_buffer;
  source.bytes_in_buffer = 0;
  while (left > unhanded_count) {
    left -= unhanded_count;
    unhanded_count = 0;
    if (read_block(dinfo)) return;
  }
  unhanded += left;
  unhanded_count -= left;
}

extern "C" void term_source(j_decompress_ptr) {}

void close_files() {
  if (input) std::fclose(input);
  if (output) std::fclose(output);
  input = output = nullptr;
}

// Makes row_pointers address one whole image of `height` rows of `row_bytes`.
bool reserve_rows(size_t row_bytes, size_t height) {
  size_t needed = row_bytes * height;
  if (needed > row_storage_capacity) {
    void* grown = std::realloc(row_storage, needed);
    if (!grown) return false;
    row_storage = static_cast<JSAMPLE*>(grown);
    row_storage_capacity = needed;
  }
  if (height > row_pointer_capacity) {
    std::free(row_pointers);
    row_pointers = static_cast<JSAMPROW*>(std::malloc(height * sizeof(JSAMPROW)));
    row_pointer_capacity = row_pointers ? height : 0;
    if (!row_pointers) return false;
  }
  for (size_t y = 0; y < height; ++y) row_pointers[y] = row_storage + y * row_bytes;
  return true;
}

// Opens the output as `krimpel -n` does: tmpfile and a 64 KiB stream buffer.
void open_output() {
  output = std::tmpfile();
  if (!output) ERREXIT(&compressor, JERR_FILE_WRITE);
  std::setvbuf(output, output_stream_buffer, _IOFBF, sizeof output_stream_buffer);
  jpeg_stdio_dest(&compressor, output);
}

// One file, from its path to its closed output. 1 on success.
int transcode(const char* path, int quality) {
  if (setjmp(recovery_point)) {
    jpeg_abort_decompress(&decompressor);
    jpeg_abort_compress(&compressor);
    close_files();
    return 0;
  }
  input_bytes = 0;
  input = std::fopen(path, "r");
  if (!input) {
    std::fprintf(stderr, "krimpel_bound: can't open %s\n", path);
    return 0;
  }
  decompressor.src = &source;
  source.bytes_in_buffer = 0;
  source.next_input_byte = nullptr;
  unhanded_count = 0;
  jpeg_read_header(&decompressor, TRUE);
  if (quality < 0) {
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&decompressor);
    open_output();
    jpeg_copy_critical_parameters(&decompressor, &compressor);
    compressor.optimize_coding = TRUE;
    jpeg_write_coefficients(&compressor, coefficients);
  } else {
    jpeg_start_decompress(&decompressor);
    if (!reserve_rows(static_cast<size_t>(decompressor.output_width) *
                          static_cast<size_t>(decompressor.output_components),
                      decompressor.output_height))
      ERREXIT(&decompressor, JERR_OUT_OF_MEMORY);
    while (decompressor.output_scanline < decompressor.output_height)
      jpeg_read_scanlines(&decompressor, row_pointers + decompressor.output_scanline,
                          decompressor.output_height - decompressor.output_scanline);
    open_output();
    compressor.image_width = decompressor.output_width;
    compressor.image_height = decompressor.output_height;
    compressor.input_components = decompressor.output_components;
    compressor.in_color_space = decompressor.out_color_space;
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, quality, TRUE);
    compressor.optimize_coding = TRUE;
    jpeg_start_compress(&compressor, TRUE);
    while (compressor.next_scanline < compressor.image_height)
      jpeg_write_scanlines(&compressor, row_pointers + compressor.next_scanline,
                           compressor.image_height - compressor.next_scanline);
  }
  jpeg_finish_compress(&compressor);
  jpeg_finish_decompress(&decompressor);
  std::fflush(output);
  output_bytes = std::ftell(output);
  close_files();
  return 1;
}

// Creates the one decompressor and the one compressor. 0 when libjpeg refused.
int create_objects() {
  decompressor.err = jpeg_std_error(&decompressor_errors);
  decompressor_errors.error_exit = bound_error_exit;
  compressor.err = jpeg_std_error(&compressor_errors);
  compressor_errors.error_exit = bound_error_exit;
  source.init_source = init_source;
  source.fill_input_buffer = fill_source;
  source.skip_input_data = skip_source;
  source.resync_to_restart = jpeg_resync_to_restart;
  source.term_source = term_source;
  if (setjmp(recovery_point)) return 0;
  jpeg_create_decompress(&decompressor);
  jpeg_create_compress(&compressor);
  return 1;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: krimpel_bound [--lossy Q] [--sizes] FILE...\n"
               "  Transcodes every FILE into an unnamed temporary file (losslessly, or at\n"
               "  quality Q with --lossy) and prints the total input and output bytes.\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int quality = -1;
  bool print_sizes = false;
  int first_file = 1;
  for (; first_file < argc; ++first_file) {
    const char* arg = argv[first_file];
    if (std::strcmp(arg, "--") == 0) {
      ++first_file;
      break;
    }
    if (std::strcmp(arg, "--lossy") == 0 && first_file + 1 < argc) {
      char* end = nullptr;
      long q = std::strtol(argv[++first_file], &end, 10);
      if (*end != '\0' || q < 0 || q > 100) usage();
      quality = static_cast<int>(q);
    } else if (std::strcmp(arg, "--sizes") == 0) {
      print_sizes = true;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      usage();
    } else {
      break;
    }
  }
  if (first_file >= argc) usage();

  if (!create_objects()) return 1;

  long files = 0, not_smaller = 0, errors = 0;
  unsigned long long total_in = 0, total_out = 0;
  for (int i = first_file; i < argc; ++i) {
    const char* path = argv[i];
    if (!transcode(path, quality)) {
      std::fprintf(stderr, "krimpel_bound: %s: not transcoded\n", path);
      ++errors;
      continue;
    }
    ++files;
    total_in += static_cast<unsigned long long>(input_bytes);
    total_out += static_cast<unsigned long long>(output_bytes);
    if (output_bytes >= input_bytes) ++not_smaller;
    if (print_sizes) std::printf("%ld %ld %s\n", input_bytes, output_bytes, path);
  }
  std::printf("files %ld input_bytes %llu output_bytes %llu not_smaller %ld errors %ld\n", files,
              total_in, total_out, not_smaller, errors);

  jpeg_destroy_compress(&compressor);
  jpeg_destroy_decompress(&decompressor);
  std::free(row_storage);
  std::free(row_pointers);
  return errors ? 1 : 0;
}
