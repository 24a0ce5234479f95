// The records of krimpel and the functions each source exports: the run (its
// settings, totals and codec objects), owned by the driver, and the pass over one
// file (its streams, status, sizes, buffers, paths and temporary file), owned by
// optimize_file. Functions take the record they work on; process-wide is only
// what the interrupt handler and `die` must reach.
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

// The options of one run. Written only by parse_command_line; everyone else
// gets a const reference.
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
  int progressive = 0;  // --progressive: the smallest scan layout the search finds
};

struct RunTotals {
  long files_counted = 0;
  double percent_sum = 0.0;
  double saved_kib = 0.0;
};

// libjpeg's error manager followed by the jump buffer of the pass's recovery
// point; codec_error_exit reaches the buffer through the object's err pointer.
struct CodecErrorManager {
  jpeg_error_mgr std_mgr;
  std::jmp_buf jump_buffer;
  // The library's own emit_message, which decides what reaches output_message.
  void (*standard_emit_message)(j_common_ptr cinfo, int msg_level);
};
static_assert(std::is_standard_layout_v<CodecErrorManager>);

// Everything one run owns: created by the driver before the first file and
// destroyed after the last; every pass borrows it.
struct Run {
  Settings settings;
  RunTotals totals;
  jpeg_decompress_struct decompressor;
  jpeg_compress_struct compressor;
  CodecErrorManager decompressor_errors;
  CodecErrorManager compressor_errors;
};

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

// The decoded rows of a lossy pass and how many of them were allocated.
struct RowBuffers {
  JSAMPARRAY rows = nullptr;
  JDIMENSION count = 0;
};

// The decompressor's source: what jpeg_stdio_src does, with a buffer 16 times as
// large, and a failed read is an error, never an end of file. libjpeg-turbo's
// Huffman decoder takes its fast path only while 512 bytes per block of an MCU
// are buffered (3 KiB for 4:2:0): with 4 KiB, three MCUs in four took the slow
// path.
constexpr size_t stream_buffer_size = 1 << 16;
struct FileSource {
  jpeg_source_mgr pub;  // first, so the library's pointer is the whole record
  FILE* stream;
  bool start_of_file;
  JOCTET buffer[stream_buffer_size];
};
static_assert(std::is_standard_layout_v<FileSource>);

// What the decoder's progress monitor counts: the scans each component takes
// part in, against component_scan_limit.
struct ScanCount {
  jpeg_progress_mgr monitor;  // first, so the library's pointer is the whole record
  int counted_scan;           // the input_scan_number whose components are counted
  int component_scans[MAX_COMPONENTS];
};
static_assert(std::is_standard_layout_v<ScanCount>);

// One file's pass. It lives in the driver's frame (process_file_arguments),
// outside the frame that arms the recovery points, so its fields may be read
// after a jump. Only trivially
// destructible members: the recovery code releases them by hand, in one place
// (end_file_early).
struct Pass {
  Pass(Run& run, const char* file_arg) : run(run), settings(run.settings), file_arg(file_arg) {}
  Run& run;
  const Settings& settings;
  const char* file_arg;
  int lossless_retry = 0;  // 1 only during the lossless second pass
  int warning_count = 0;   // codec messages of the current pass
  // The code of the first decoder warning of the current pass that says image
  // data was lost (a JWRN_ code for which loses_image_data holds), or 0.
  int lost_data_warning = 0;
  // The result would hold less than the input: the decoder lost image data, or
  // the coefficients of a progressive input are not all refined. Only -f
  // replaces then.
  bool held_back = false;
  // The output was written whole by progressive.cpp: the run's compressor has
  // nothing to finish.
  bool progressive_written = false;
  FILE* input_file = nullptr;
  InputStatus input_status;
  long input_size = 0;
  long output_size = 0;
  jvirt_barray_ptr* coef_arrays = nullptr;
  RowBuffers row_buffers;
  jpeg_saved_marker_ptr exif_marker = nullptr;
  jpeg_saved_marker_ptr iptc_marker = nullptr;
  // The kept segments so far and the last of them in the decompressor's
  // marker_list, which they are appended to.
  int kept_count = 0;
  jpeg_saved_marker_ptr kept_tail = nullptr;
  ScanCount scans;
  // The output open for writing (or null); whoever closes it clears it.
  FILE* output_file = nullptr;
  char work_dir[path_buffer_size] = {};
  char target_path[path_buffer_size] = {};
  char temp_path[path_buffer_size] = {};
  // Which of the three paths did not fit its buffer, if any. A cut-short path can
  // name an unrelated existing file, so open_output refuses to use it.
  const char* path_overflow = nullptr;
  FileSource source;
  // setvbuf takes a size only together with a buffer: given none, glibc keeps its
  // own of st_blksize (4 KiB), and libjpeg hands over 4 KiB at a time.
  char output_buffer[stream_buffer_size];
};

// The temporary output this run created and has neither renamed nor deleted (or
// null). The interrupt handler deletes it, hence atomic.
extern std::atomic<const char*> output_path;
static_assert(std::atomic<const char*>::is_always_lock_free);
// The pass under way, for `die`, which ends the run from any depth (null between
// files).
extern Pass* current_pass;

// ---- cli.cpp: command line and run driver
int krimpel_main(int argc, char** argv);
// Creates the two codec objects. A refusal of libjpeg ends the process through
// the library's standard error exit (status 1), before our hooks are installed.
void create_codec_objects(Run& run);
void destroy_codec_objects(Run& run);
// Gives the decompressor back its state of right after creation, error hooks
// included. libjpeg keeps quantization and Huffman tables from one datastream to
// the next; a pass must never decode a file with tables of an earlier one.
void renew_decompressor(Run& run);
// Parses argv into `settings`. Ends the process for -h, -V and invalid -m / -d.
void parse_command_line(int argc, char** argv, Settings& settings);
// Visits the file arguments as the parser left them, one pass each.
void process_file_arguments(Run& run, int argc, char** argv);
[[noreturn]] void show_usage(const Settings& settings);
extern "C" void on_interrupt(int signal_number);

// ---- pass.cpp: the per-file optimization pass
void optimize_file(Pass& pass);
// Lets go of everything the pass holds (input, output, rows) and deletes its
// temporary output with the notice: the one way a file ends early.
void end_file_early(Pass& pass);

// ---- output.cpp: where results go and how they replace the input
void prepare_output_paths(Pass& pass);
char* splitdir(const char* path, char* buffer, int size);
// Opens the temporary output (false when a destination target exists already);
// it gets the input's owner, permissions, ACL and extended attributes.
bool open_output(Pass& pass);
void restore_output_times(Pass& pass);
// Puts the finished temporary output in the target's place and says true. It
// refuses, reports the refusal on standard error (also under -q), deletes the
// temporary output and says false when the file at the argument's path is no
// longer the one that was read, or when a destination target (-d without -o) has
// come into existence since open_output looked. A rename that fails otherwise
// ends the run.
bool replace_target(Pass& pass);
void discard_output(Pass& pass);
// Delete the current temporary output, if any: with the "deleting:" notice (and
// only if it is still there), or without a word (the retry's lossy result).
void delete_temp_file(Pass& pass);
void delete_temp_file_quietly(Pass& pass);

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
void bound_codecs(Pass& pass);
// Raises msg_image_too_large on the decompressor (a jump to its recovery point) when the image
// that jpeg_read_header announced would need more than image_memory_limit in this pass.
void check_image_memory(const Pass& pass);

// ---- markers.cpp: metadata segments
// Installs the marker processor that keeps the kinds the settings keep.
void save_kept_markers(Pass& pass);
void classify_markers(Pass& pass);
bool is_exif_marker(jpeg_saved_marker_ptr marker);
const char* marker_label(const Pass& pass);
void copy_kept_markers(const Settings& settings, j_decompress_ptr dinfo, j_compress_ptr cinfo);

// ---- lossy.cpp: recompression at a quality limit
bool lossy_pass(const Pass& pass);
void decode_to_rows(Pass& pass);
// Sets `cinfo` up from the decoded image at the quality limit and writes the
// kept markers and every row into its destination.
void write_rows(Pass& pass, j_compress_ptr cinfo);
void encode_from_rows(Pass& pass);
void release_rows(RowBuffers& row_buffers);
// Applies the retry rule after a pass; true when the file goes round again.
bool retry_losslessly(Pass& pass);

// ---- progressive.cpp: progressive output (--progressive)
// Lossless: with --progressive, writes the coefficients in the smallest layout
// the search finds (kept markers in their usual place) to the pass's output, sets
// progressive_written and returns true; false without the option or when the
// search could not be completed (for memory, say), and nothing has been written
// then: the pass writes the coefficients as without the option, so a failure
// never changes the layout, only whether there is one. A failed write is raised
// through the run's compressor.
bool write_progressive(Pass& pass);
// Lossy: with --progressive, encodes the decoded rows at the quality limit into
// memory on a compressor of its own, then writes the smallest layout of those
// coefficients (or, failing that, the sequential result itself), sets
// progressive_written and returns true; false without the option or when the
// rows could not be encoded.
bool write_lossy_progressive(Pass& pass);

// ---- file_helpers.cpp
// 1 when a directory entry of that name exists, whatever it is or allows
// (a dangling link, another user's unreadable file).
int path_exists(const char* path);
int is_dir_path(const char* path);
// What an input argument turned out to be once opened.
enum class InputKind { unopened, regular, directory, other };
// Takes the status of an open input and says what kind of file it is
// (`unopened` when the status cannot be taken).
InputKind stat_input(int fd, InputStatus* status);
// Opens a file argument for reading without ever waiting (a FIFO without a
// writer answers at once) and says what it is. Only a regular file comes back
// as a stream, ready for ordinary blocking reads; anything else is closed again
// unread and gives null.
FILE* open_input(const char* path, InputKind* kind, InputStatus* status);
// True when `now` names the same file, unchanged, as `then` recorded.
bool same_file_state(const InputStatus& then, const struct stat& now);
long open_file_size(FILE* stream);
// Makes the pass's input the decompressor's source, read through its buffer.
void use_file_source(Pass& pass);
int remove_file_logged(const Settings& settings, const char* path);
// Closes a stream and returns fclose's result; null streams give 0.
int close_stream(FILE*& stream);
[[noreturn]] void die(const char* message);
