// Shared records and entry points of krimpel: the run's settings and totals, the
// codec objects with their error managers, the per-file pass state and the
// output-tracking pair, and the functions each source exports.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include <sys/stat.h>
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
// The code of the first decoder warning of the current pass that says image data was lost (a
// libjpeg JWRN_ code for which loses_image_data holds), or 0.
extern int lost_data_warning;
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

// What the pass learned about its input when it opened it: the times and
// permissions a result carries over, and the identity that tells, before the
// rename, whether the file at the argument's path is still the one that was read.
struct InputStatus {
  bool known = false;  // false when the status could not be taken
  timespec access_time{};
  timespec modification_time{};
  timespec change_time{};
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
};

void prepare_output_paths(const char* file_arg);
char* splitdir(const char* path, char* buffer, int size);
// `input_fd` is the open input, whose extended attributes the output receives.
bool open_output(const InputStatus& input, int input_fd);
void restore_output_times(const InputStatus& input);
// Puts the finished temporary output in the target's place and says true. It
// refuses, reports the refusal on standard error (also under -q), deletes the
// temporary output and says false when the file at `input_path` is no longer the
// one that was read, or when a destination target (-d without -o) has come into
// existence since open_output looked. A rename that fails otherwise ends the run.
bool replace_target(const char* input_path, const InputStatus& input);
void discard_output();
// Closes an output that is still open and deletes the temporary output of the
// current file, if any. `logged` decides whether remove_file_logged is used.
void abandon_output(bool logged);

// ---- codec_errors.cpp: libjpeg's error hooks
extern "C" void codec_error_exit(j_common_ptr cinfo);
extern "C" void codec_output_message(j_common_ptr cinfo);
extern "C" void codec_emit_message(j_common_ptr cinfo, int msg_level);
void install_codec_hooks(CodecErrorManager& manager);
// True for the decoder warnings after which the decoded image holds less than the file: data the
// decoder had to make up (zeros) because it was cut short, damaged or could not be placed.
bool loses_image_data(int msg_code);
// krimpel's own codec messages, in libjpeg's add-on message table: raised with ERREXIT like the
// library's, so they end the file the same way and show their text with -v.
enum OwnCodecMessage : int {
  msg_too_many_scans = 1000,
  msg_too_many_segments,
  msg_image_too_large,
};

// ---- bounds.cpp: the work one file may ask for
// The scans one component of an image may take part in. The cost of a scan is a visit to every
// block of its components, so this bounds the decoding work per block. libjpeg's standard
// progression puts a component in at most 6 scans, tuned encoders in about 10, and a layout of a
// few dozen scans spreads them over the components; 32 leaves room for all of those.
constexpr int component_scan_limit = 32;
// Kept metadata segments (COM, Exif APP1, APP13) of one file.
constexpr int kept_segment_limit = 1000;
// Memory for the whole-image buffers of one file: the coefficient arrays of decoder and encoder
// and, in the lossy mode, the decoded rows.
constexpr unsigned long long image_memory_limit = 8ull << 30;
// Gives the codec objects the bounds for the coming pass; after renew_decompressor.
void bound_codecs();
// Raises msg_image_too_large on the decompressor (a jump to its recovery point) when the image
// that jpeg_read_header announced would need more than image_memory_limit in this pass.
void check_image_memory(j_decompress_ptr dinfo, bool lossy);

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
void encode_from_rows(j_decompress_ptr dinfo, j_compress_ptr cinfo);
void release_rows();
bool lossy_pass();
// Applies the retry rule after a pass; true when the file goes round again.
bool retry_losslessly(long input_size, long output_size);

// ---- file_helpers.cpp
int path_exists(const char* path);
// 1 when a directory entry of that name exists, whatever it is or allows
// (a dangling link, another user's unreadable file).
int entry_exists(const char* path);
int is_dir_path(const char* path);
// What an input argument turned out to be once opened.
enum class InputKind { unopened, regular, directory, other };
// Opens a file argument for reading without ever waiting (a FIFO without a
// writer answers at once) and says what it is. Only a regular file comes back
// as a stream, ready for ordinary blocking reads; anything else is closed again
// unread and gives null.
FILE* open_input(const char* path, InputKind* kind, InputStatus* status);
// True when `now` names the same file, unchanged, as `then` recorded.
bool same_file_state(const InputStatus& then, const struct stat& now);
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
