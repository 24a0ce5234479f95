// Shared records and entry points of krimpel: the run's settings and totals, the
// codec objects with their error managers, the per-file pass state and the
// output-tracking pair, and the functions each source exports.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include <sys/types.h>

#include <jpeglib.h>

constexpr int path_buffer_size = 4096;

// The options of one run. Written only by parse_command_line (cli.cpp); everyone
// else reads it through the const reference `settings`.
struct Settings {
  int verbosity = 0;
  int quiet = 0;
  int keep_times = 0;
  int allow_overwrite = 0;
  int show_totals = 0;
  int dry_run = 0;
  int force = 0;
  int use_dest_dir = 0;
  char dest_dir[path_buffer_size] = {};
  int max_quality = -1;  // -1: lossless only; otherwise 0..100
  int keep_exif = 1;
  int keep_iptc = 1;
  int keep_comments = 1;
  int progressive = 0;  // --progressive: the smallest of a few scan layouts
};
extern const Settings& settings;

struct RunTotals {
  long files_counted = 0;
  double percent_sum = 0.0;
  double saved_kib = 0.0;
};
extern RunTotals run_totals;

// libjpeg's error manager followed by the jump buffer of the pass's recovery
// point; codec_error_exit reaches the buffer through the object's err pointer.
struct CodecErrorManager {
  jpeg_error_mgr std_mgr;
  std::jmp_buf jump_buffer;
};
static_assert(std::is_standard_layout_v<CodecErrorManager>);

extern jpeg_decompress_struct decompressor;
extern jpeg_compress_struct compressor;
extern CodecErrorManager decompressor_errors;
extern CodecErrorManager compressor_errors;

// ---- cli.cpp: command line and run driver
int krimpel_main(int argc, char** argv);
// Creates the two codec objects. A refusal of libjpeg ends the process through
// the library's standard error exit (status 1), before our hooks are installed.
void create_codec_objects();
void destroy_codec_objects();
// Gives the decompressor back its state of right after creation, error hooks
// included. libjpeg keeps quantization and Huffman tables from one datastream to
// the next; a pass must never decode a file with tables of an earlier one.
void renew_decompressor();
// Parses argv into Settings. Ends the process for -h, -V and invalid -m / -d.
void parse_command_line(int argc, char** argv);
[[noreturn]] void show_usage();
extern "C" void on_interrupt(int signal_number);

// ---- pass.cpp: the per-file optimization pass
extern int lossless_retry;
extern int warning_count;
extern FILE* input_file;
void optimize_file(const char* file_arg);

// ---- output.cpp: where results go and how they replace the input
// The output currently open for writing (or null); whoever closes it clears it.
extern FILE* output_file;
// The temporary output this run created and has neither renamed nor deleted (or
// null). Read by on_interrupt, hence atomic.
extern std::atomic<const char*> output_path;
static_assert(std::atomic<const char*>::is_always_lock_free);

extern char work_dir[path_buffer_size];
extern char target_path[path_buffer_size];
extern char temp_path[path_buffer_size];

// What the pass learned about its input when it opened it.
struct InputStatus {
  bool known = false;  // false when the status could not be taken
  time_t access_time = 0;
  time_t modification_time = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

void prepare_output_paths(const char* file_arg);
char* splitdir(const char* path, char* buffer, int size);
bool open_output(const InputStatus& input);
void restore_output_times(const InputStatus& input);
void replace_target();
void discard_output();
// Closes an output that is still open and deletes the temporary output of the
// current file, if any. `logged` decides whether remove_file_logged is used.
void abandon_output(bool logged);

// ---- codec_errors.cpp: libjpeg's error hooks
extern "C" void codec_error_exit(j_common_ptr cinfo);
extern "C" void codec_output_message(j_common_ptr cinfo);
void install_codec_hooks(CodecErrorManager& manager);

// ---- markers.cpp: metadata segments
extern jpeg_saved_marker_ptr exif_marker;
extern jpeg_saved_marker_ptr iptc_marker;
void save_kept_markers(j_decompress_ptr dinfo);
void classify_markers(j_decompress_ptr dinfo);
bool is_exif_marker(jpeg_saved_marker_ptr marker);
const char* marker_label(j_decompress_ptr dinfo);
void copy_kept_markers(j_decompress_ptr dinfo, j_compress_ptr cinfo);

// ---- lossy.cpp: recompression at a quality limit
struct RowBuffers {
  JSAMPARRAY rows = nullptr;
  JDIMENSION count = 0;
};
extern RowBuffers row_buffers;
void decode_to_rows(j_decompress_ptr dinfo);
// Sets the compressor up from the decoded image at the quality limit and writes
// the kept markers and every row into the compressor's destination.
void write_rows(j_decompress_ptr dinfo, j_compress_ptr cinfo);
void encode_from_rows(j_decompress_ptr dinfo, j_compress_ptr cinfo);
void release_rows();
bool lossy_pass();
// Applies the retry rule after a pass; true when the file goes round again.
bool retry_losslessly(long input_size, long output_size);

// ---- progressive.cpp: progressive output (--progressive)
// True once one of the hooks below has written the whole output of the pass
// itself; the pass then has no compressor left to finish.
extern bool progressive_written;
// Lossless: with --progressive, writes the coefficients in the smallest of the
// layouts tried (kept markers in their usual place) to output_file and returns
// true; false without the option or when no trial succeeded, and nothing has
// been written then. A failed write is raised through the shared compressor.
bool write_progressive(j_decompress_ptr dinfo, jvirt_barray_ptr* coef_arrays, long input_size);
// Lossy: with --progressive, encodes the decoded rows at the quality limit into
// memory on a compressor of its own, then writes the smallest layout of those
// coefficients (or, failing that, the sequential result itself) and returns
// true; false without the option or when the rows could not be encoded.
bool write_lossy_progressive(j_decompress_ptr dinfo);

// ---- file_helpers.cpp
int path_exists(const char* path);
int is_dir_path(const char* path);
int stat_input(FILE* stream, InputStatus* status);
long open_file_size(FILE* stream);
// Makes `stream` the decompressor's source, read 64 KiB at a time. libjpeg's own
// stdio source hands over 4 KiB at a time, and libjpeg-turbo's Huffman decoder
// takes its fast path only while 512 bytes per block of an MCU are buffered
// (3 KiB for 4:2:0): with 4 KiB, three MCUs in four took the slow path.
void use_file_source(j_decompress_ptr dinfo, FILE* stream);
int remove_file_logged(const char* path);
// Closes a stream and returns fclose's result; null streams give 0.
int close_stream(FILE*& stream);
[[noreturn]] void die(const char* message);
