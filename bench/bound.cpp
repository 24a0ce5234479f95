// krimpel_bound: the practical limit of krimpel's work on this machine.
//
// Per file it reads the whole file into memory and runs only the codec work that
// krimpel cannot avoid, from memory into memory:
//   lossless (default): read the coefficients, copy the critical parameters, ask
//     for optimized Huffman tables and write the coefficients;
//   --lossy Q: decode every row of the image, then encode the rows at quality Q
//     with optimized Huffman tables.
// One decompressor and one compressor serve all files; the input and output
// buffers are sized once for the largest file named and the row buffers only
// ever grow, so nothing is set up twice. No markers are kept, no file is written,
// nothing is printed per file unless --sizes asks for it.
//
// Usage: krimpel_bound [--lossy Q] [--sizes] FILE...
// Prints one line "files N input_bytes I output_bytes O not_smaller S errors E";
// --sizes adds "INPUT OUTPUT PATH" per file before it. Exit status 1 when a file
// could not be read or transcoded.
//
// Error handling: libjpeg reports a fatal error through error_exit, which jumps
// back to the setjmp in transcode_lossless / transcode_lossy. Those functions and
// everything they touch are plain C data (globals and pointers): no object with a
// non-trivial destructor lives between the setjmp and the libjpeg calls, and no
// local variable changed after the setjmp is read after the jump.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

namespace {

struct BoundErrorManager {
  jpeg_error_mgr std_mgr;  // first member: libjpeg's err pointer points here
};

BoundErrorManager decompressor_errors;
BoundErrorManager compressor_errors;
std::jmp_buf recovery_point;

jpeg_decompress_struct decompressor;
jpeg_compress_struct compressor;

// Growing buffers shared by all files.
unsigned char* input_buffer = nullptr;
size_t input_capacity = 0;
size_t input_size = 0;

unsigned char* output_buffer = nullptr;  // handed to jpeg_mem_dest
unsigned long output_capacity = 0;
unsigned long output_size = 0;
unsigned char* handed_buffer = nullptr;  // output_buffer as given to jpeg_mem_dest

JSAMPLE* row_storage = nullptr;
size_t row_storage_capacity = 0;
JSAMPROW* row_pointers = nullptr;
size_t row_pointer_capacity = 0;

extern "C" void bound_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(recovery_point, 1);
}

// Makes `buffer` hold at least `needed` bytes; its old contents are not kept.
bool reserve(unsigned char*& buffer, size_t& capacity, size_t needed) {
  if (needed <= capacity) return true;
  std::free(buffer);
  buffer = static_cast<unsigned char*>(std::malloc(needed));
  capacity = buffer ? needed : 0;
  return buffer != nullptr;
}

// Reads the whole file into input_buffer; false (with a message) on failure.
bool read_whole_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "krimpel_bound: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "krimpel_bound: %s: not a regular file\n", path);
    close(fd);
    return false;
  }
  size_t size = static_cast<size_t>(info.st_size);
  if (!reserve(input_buffer, input_capacity, size > 0 ? size : 1)) {
    std::fprintf(stderr, "krimpel_bound: %s: out of memory\n", path);
    close(fd);
    return false;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, input_buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  if (done != size) {
    std::fprintf(stderr, "krimpel_bound: %s: short read\n", path);
    return false;
  }
  input_size = size;
  return true;
}

size_t output_room(size_t input) { return input + input / 4 + 65536; }

// Sizes the input and output buffers once for the largest file, so that no file
// pays for growing them (and for first touching fresh pages) again.
void reserve_for_largest(char** paths, int count) {
  size_t largest = 0;
  struct stat info;
  for (int i = 0; i < count; ++i)
    if (stat(paths[i], &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<size_t>(info.st_size) > largest)
      largest = static_cast<size_t>(info.st_size);
  if (largest == 0) return;
  reserve(input_buffer, input_capacity, largest);
  size_t room = output_room(largest);
  if (output_capacity < room) {
    std::free(output_buffer);
    output_buffer = static_cast<unsigned char*>(std::malloc(room));
    output_capacity = output_buffer ? room : 0;
  }
}

// Points the compressor at output_buffer. jpeg_mem_dest grows the buffer by
// itself when the image needs more; adopt_output takes the grown one over.
void start_memory_output() {
  // Room for the input's size and some more covers nearly every output at once.
  size_t wanted = output_room(input_size);
  if (output_capacity < wanted) {
    std::free(output_buffer);
    output_buffer = static_cast<unsigned char*>(std::malloc(wanted));
    output_capacity = output_buffer ? wanted : 0;
  }
  output_size = output_capacity;
  handed_buffer = output_buffer;
  jpeg_mem_dest(&compressor, &output_buffer, &output_size);
}

// (After a fatal error a buffer that libjpeg grew is not adopted and stays
// allocated: the run goes on, one buffer poorer.)
void adopt_output() {
  if (output_buffer != handed_buffer) {  // libjpeg grew it into a buffer of its own
    std::free(handed_buffer);
    output_capacity = output_size;
  }
}

void abort_both() {
  jpeg_abort_decompress(&decompressor);
  jpeg_abort_compress(&compressor);
}

// Lossless transcoding of input_buffer into output_buffer. 1 on success.
int transcode_lossless() {
  if (setjmp(recovery_point)) {
    abort_both();
    return 0;
  }
  jpeg_mem_src(&decompressor, input_buffer, input_size);
  jpeg_read_header(&decompressor, TRUE);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&decompressor);
  jpeg_copy_critical_parameters(&decompressor, &compressor);
  compressor.optimize_coding = TRUE;
  start_memory_output();
  jpeg_write_coefficients(&compressor, coefficients);
  jpeg_finish_compress(&compressor);
  jpeg_finish_decompress(&decompressor);
  adopt_output();
  return 1;
}

// Makes row_pointers address one whole image of `height` rows of `row_bytes`.
// Grown with realloc, which moves a large block's pages instead of mapping fresh
// ones, so a larger image first touches only the pages it adds.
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

// Decode to rows, then encode the rows at `quality`. 1 on success.
int transcode_lossy(int quality) {
  if (setjmp(recovery_point)) {
    abort_both();
    return 0;
  }
  jpeg_mem_src(&decompressor, input_buffer, input_size);
  jpeg_read_header(&decompressor, TRUE);
  jpeg_start_decompress(&decompressor);
  if (!reserve_rows(static_cast<size_t>(decompressor.output_width) *
                        static_cast<size_t>(decompressor.output_components),
                    decompressor.output_height)) {
    std::fprintf(stderr, "krimpel_bound: out of memory for the rows\n");
    abort_both();
    return 0;
  }
  while (decompressor.output_scanline < decompressor.output_height)
    jpeg_read_scanlines(&decompressor, row_pointers + decompressor.output_scanline,
                        decompressor.output_height - decompressor.output_scanline);
  jpeg_finish_decompress(&decompressor);

  compressor.image_width = decompressor.output_width;
  compressor.image_height = decompressor.output_height;
  compressor.input_components = decompressor.output_components;
  compressor.in_color_space = decompressor.out_color_space;
  jpeg_set_defaults(&compressor);
  jpeg_set_quality(&compressor, quality, TRUE);
  compressor.optimize_coding = TRUE;
  start_memory_output();
  jpeg_start_compress(&compressor, TRUE);
  while (compressor.next_scanline < compressor.image_height)
    jpeg_write_scanlines(&compressor, row_pointers + compressor.next_scanline,
                         compressor.image_height - compressor.next_scanline);
  jpeg_finish_compress(&compressor);
  adopt_output();
  return 1;
}

// Creates the one decompressor and the one compressor. 0 when libjpeg refused.
int create_objects() {
  decompressor.err = jpeg_std_error(&decompressor_errors.std_mgr);
  decompressor_errors.std_mgr.error_exit = bound_error_exit;
  compressor.err = jpeg_std_error(&compressor_errors.std_mgr);
  compressor_errors.std_mgr.error_exit = bound_error_exit;
  if (setjmp(recovery_point)) return 0;
  jpeg_create_decompress(&decompressor);
  jpeg_create_compress(&compressor);
  return 1;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: krimpel_bound [--lossy Q] [--sizes] FILE...\n"
               "  Transcodes every FILE from memory into memory (losslessly, or at\n"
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

  reserve_for_largest(argv + first_file, argc - first_file);

  long files = 0, not_smaller = 0, errors = 0;
  unsigned long long total_in = 0, total_out = 0;
  for (int i = first_file; i < argc; ++i) {
    const char* path = argv[i];
    if (!read_whole_file(path)) {
      ++errors;
      continue;
    }
    int ok = quality < 0 ? transcode_lossless() : transcode_lossy(quality);
    if (!ok) {
      std::fprintf(stderr, "krimpel_bound: %s: not transcoded\n", path);
      ++errors;
      continue;
    }
    ++files;
    total_in += input_size;
    total_out += output_size;
    if (output_size >= input_size) ++not_smaller;
    if (print_sizes) std::printf("%zu %lu %s\n", input_size, output_size, path);
  }
  std::printf("files %ld input_bytes %llu output_bytes %llu not_smaller %ld errors %ld\n", files,
              total_in, total_out, not_smaller, errors);

  jpeg_destroy_compress(&compressor);
  jpeg_destroy_decompress(&decompressor);
  std::free(input_buffer);
  std::free(output_buffer);
  std::free(row_storage);
  std::free(row_pointers);
  return errors ? 1 : 0;
}
