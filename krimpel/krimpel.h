// The records of krimpel and the functions each source exports. The run (its
// settings, totals and codec objects) belongs to the driver; one file's work is a
// FileWork, made of parts that each belong to one source: the input, the decode
// state, the kept markers, the temporary output and the result line. Functions
// take the part they work on; process-wide is only what the interrupt handler and
// `die` must reach (the claimed temporary files).
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <jpeglib.h>

constexpr int path_buffer_size = 4096;

// ---- what became of a file (report.cpp) ---------------------------------------

// The status of a file as --json states it, and the key of its count.
enum class Outcome {
  none,
  optimized,
  skipped,
  error,
  exists,
  not_regular,
  changed,
  directory,
  up_to_date,  // --update: the target is not older than the file
  copied,      // --copy-unchanged: not optimized, copied into the destination as it is
};
constexpr int outcome_count = static_cast<int>(Outcome::copied) + 1;  // the last one
// Why a file did not end `optimized.`: the --json reason codes. Which of them
// are failures, for --strict and --only-problems, is one table (is_failure);
// a new outcome joins both there.
enum class Reason {
  none,  // optimized
  not_smaller,
  below_min_saving,   // --skip-below
  data_after_image,   // held back: what follows the image would be lost
  partially_refined,  // held back: a progressive input without its last scans
  lost_data,          // held back: the decoder made up image data (a damaged file)
  directory,          // passed over without -r
  target_exists,
  changed_while_read,
  not_regular,
  cannot_open,
  read_error,
  not_jpeg,
  decode_error,
  encode_error,
  write_error,  // the result could not be written whole
  cannot_write_directory,
  cannot_replace,  // the result could not be renamed into place
  path_too_long,
  cannot_make_directory,  // -r with --dest: the target's directory
  up_to_date,             // --update: the target is not older than the file
};
constexpr int reason_count = static_cast<int>(Reason::up_to_date) + 1;  // the last one
const char* reason_code(Reason reason);
bool is_failure(Reason reason);

// --skip-below: the least a result must save to be kept, as a share of the
// input (percent) or in bytes; zero for both without the option.
struct MinSaving {
  double percent = 0.0;
  long long bytes = 0;
};

// The options of one run. Written only by parse_command_line; everyone else
// gets a const reference, passed as a parameter.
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
  // --keep=LIST: kinds kept beyond the default ones. A strip option still wins
  // for its own kind (COM, Exif, IPTC).
  int keep_icc = 0;     // APP2 ICC_PROFILE
  int keep_xmp = 0;     // APP1 XMP and extended XMP
  int keep_multi = 0;   // APP2 MPF and the bytes after EOI (implies keep_xmp)
  int keep_others = 0;  // every other APPn but JFIF APP0 and Adobe APP14 (all)
  // Where Exif is stripped, a minimal Exif segment with the input's Orientation
  // (when it is not 1), so that the picture still shows upright.
  int keep_orientation = 0;
  // -j: how many files are worked on at once (0..jobs_limit after -j 0 is
  // resolved); 0 without the option. Above 1 the files go to parallel.cpp.
  int files_at_once = 0;
  // The separate words that gave -j its value ("-j 4"), which are no file names
  // (those of the first few -j options: nobody writes more).
  const char* jobs_words[8] = {};
  int json = 0;            // --json: one JSON object per file instead of its result line
  int recursive = 0;       // -r: directory arguments are walked (walk.cpp)
  int strict = 0;          // --strict: failed files and usage errors decide the exit status
  int only_problems = 0;   // --only-problems: no line or object for a file that ended well
  int bar = 0;             // --bar: a progress line on standard error, when a terminal
  MinSaving skip_below;    // --skip-below
  int to_stdout = 0;       // -c: the one file's result (or its own bytes) to standard output
  int update = 0;          // -u: with --dest, a target not older than its file is up to date
  int copy_unchanged = 0;  // --copy-unchanged: with --dest, a file not optimized is copied
  // --since=FILE: files not modified after FILE was are passed over.
  int use_since = 0;
  timespec since{};
  // -d names a directory that does not exist yet, in one that does: -r makes it
  // (make_dest_dir) before the first file.
  int dest_missing = 0;
};

// The most files a run works on at once: each holds at most one claimed
// temporary file, and the claimed-files table has temp_slot_count slots.
constexpr int jobs_limit = 256;

struct RunTotals {
  long files_counted = 0;
  double percent_sum = 0.0;
  double saved_kib = 0.0;
  // For --json: the counted files' sizes before, and after (a skipped file
  // keeps its own).
  long long input_bytes = 0;
  long long output_bytes = 0;
  // Every file that ended with a status, by its Outcome, and those of them
  // that failed (is_failure).
  long outcome_counts[outcome_count] = {};
  long failed_files = 0;
};

// libjpeg's error manager followed by the jump buffer of the attempt's recovery
// point; codec_error_exit reaches the buffer through the object's err pointer.
struct CodecErrorManager {
  jpeg_error_mgr std_mgr;
  std::jmp_buf jump_buffer;
  // The library's own emit_message, which decides what reaches output_message.
  void (*standard_emit_message)(j_common_ptr cinfo, int msg_level);
};
static_assert(std::is_standard_layout_v<CodecErrorManager>);

// The two codec objects one file's work uses, each with its error manager.
struct Codecs {
  jpeg_decompress_struct decompressor;
  jpeg_compress_struct compressor;
  CodecErrorManager decompressor_errors;
  CodecErrorManager compressor_errors;
};

// The run's pool of codec threads (pool.cpp), which a --progressive search
// shares its rounds out on: N threads in all (-j N, or the usable processors),
// the calling one among them. Null is a pool of the calling thread alone.
struct CodecPool;

// A directory the walk listed: its name in the one above it (for the top one, the
// argument's path), what it was when listed (device and inode), and its mode.
struct WalkedDir {
  const WalkedDir* parent = nullptr;
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  int depth = 0;  // 0 for the argument
};
// The descriptors of one chain of walked directories, from the top one down to
// the one entered last; entering the next directory keeps what the two chains
// share. Each directory is entered from the one above it without following a
// link, and must be the one that was listed there. Below the first 16 levels
// only the last one entered keeps its descriptor (-1 for the others).
struct DirCursor {
  std::vector<std::pair<const WalkedDir*, int>> chain;
};
// --bar: the progress line on standard error (progress.cpp). The driver's
// thread writes the files' texts around it; a thread of its own draws it again
// while a file takes long. Everything but `shown` under `lock`.
struct BarTicker;
struct ProgressBar {
  bool shown = false;              // asked for, and standard error is a terminal
  bool lines_on_terminal = false;  // standard output is a terminal too
  bool drawn = false;              // on the terminal now
  long total = 0, done = 0;        // files
  long long saved_bytes = 0;       // by the files done
  long long started_ns = 0, drawn_ns = 0;
  BarTicker* ticker = nullptr;
};

// Everything one run owns: made by the driver before the first file and
// destroyed after the last. Under -j every worker has a Run of its own.
struct Run {
  Settings settings;
  RunTotals totals;
  Codecs codecs;
  CodecPool* pool = nullptr;  // the run's codec threads (pool.cpp)
  DirCursor walked_dirs;      // -r: the directories of the files worked on (walk.cpp)
  ProgressBar bar;            // the driver's
};

constexpr size_t stream_buffer_size = 1 << 16;

// ---- the input (file_helpers.cpp) -------------------------------------------

// What the input's status said when it was opened: the times and permissions a
// result carries over, and the identity that tells, before the rename, whether
// the file at the argument's path is still the one that was read.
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

// The decompressor's source: what jpeg_stdio_src does, reading 64 KiB at a time,
// and a failed read is an error, never an end of file. The library gets at most
// source_fill_limit bytes of that buffer per fill: libjpeg-turbo's sequential
// Huffman decoder takes its fast path, which decodes an undecodable code as zero
// without a warning, only while 512 bytes per block of an MCU are buffered, so with
// less every code of every file is checked.
constexpr size_t source_fill_limit = 384;
struct FileSource {
  jpeg_source_mgr pub;  // first, so the library's pointer is the whole record
  FILE* stream;
  bool start_of_file;
  // The part of the buffer read from the file and not yet handed to the library.
  const JOCTET* unhanded;
  size_t unhanded_count;
  JOCTET buffer[stream_buffer_size];
};
static_assert(std::is_standard_layout_v<FileSource>);

// Where a file's bytes come from: a file named on the command line, a file the
// walk found (relative to its directory's descriptor), or standard input, read
// whole into memory.
enum class SourceKind { named, walked, standard_input };

struct FileInput {
  SourceKind kind = SourceKind::named;
  FILE* stream = nullptr;  // open while the attempt reads it
  // The input is held whole in memory, in an unnamed memory file (standard input,
  // and every input under -c, whose bytes go out unchanged when the result is not
  // used): read once, when it is opened, into `held_fd` (-1 otherwise), which
  // `stream` then reads; the errno of a hold that failed in `error`.
  bool holds_bytes = false;
  int held_fd = -1;
  int error = 0;
  // Where the file is: its name relative to `dir_fd` (for a named file AT_FDCWD and
  // the argument), and whether a link there is followed (a walked file's never is).
  int dir_fd = AT_FDCWD;
  const char* name = nullptr;
  bool follow_links = true;
  InputStatus status;
  long size = 0;  // measured once the header has been read (measure_input)
  FileSource source;
};
static_assert(std::is_trivially_destructible_v<FileInput>);

// ---- the decode state (pass.cpp; the codec hooks fill in their fields) --------

// The decoded rows of a lossy attempt and how many of them were allocated
// (lossy.cpp).
struct RowBuffers {
  JSAMPARRAY rows = nullptr;
  JDIMENSION count = 0;
};

// What the decoder's progress monitor counts (bounds.cpp): the scans each
// component takes part in, against component_scan_limit.
struct ScanCount {
  jpeg_progress_mgr monitor;  // first, so the library's pointer is the whole record
  int counted_scan;           // the input_scan_number whose components are counted
  int component_scans[MAX_COMPONENTS];
};
static_assert(std::is_standard_layout_v<ScanCount>);

// Made anew, whole, for every attempt: nothing of the last one's decoding survives.
struct DecodeState {
  int warning_count = 0;  // codec messages of the current attempt
  // The code of the first decoder warning of the attempt that says image data
  // was lost (a JWRN_ code for which loses_image_data holds), or 0.
  int lost_data_warning = 0;
  // Why the result would hold less than the input (the decoder lost image data,
  // the coefficients of a progressive input are not all refined, data after the
  // image would be lost), or Reason::none. Only -f replaces then.
  Reason held_back = Reason::none;
  // What follows the image (trailer.cpp): it would be carried to the wrong place, so not
  // even -f replaces the file; and the bytes of data there a result does not carry.
  bool left_whole = false;
  long uncarried = 0;
  // The decoder is inside a scan's entropy-coded data: from the trace of its SOS
  // to that of the next marker other than RSTn (codec_errors.cpp).
  bool in_scan_data = false;
  jvirt_barray_ptr* coef_arrays = nullptr;
  RowBuffers rows;
  ScanCount scans;
};
static_assert(std::is_trivially_destructible_v<DecodeState>);

// ---- the kept markers (markers.cpp) -----------------------------------------

// The bytes a result does not carry over of the input, by kind: whole segments (marker,
// length word and data) of each kind the keep rules tell apart, every other application
// segment by its code, and the data after the image (padding aside). The library's own
// JFIF and Adobe headers are written anew and not counted.
enum DroppedKind : int {
  dropped_com,
  dropped_exif,
  dropped_iptc,
  dropped_icc,
  dropped_xmp,
  dropped_mpf,
  dropped_app0,  // .. dropped_app0 + 15: the other APPn segments
  dropped_trailer = dropped_app0 + 16,
  dropped_kind_count
};
struct DroppedBytes {
  long long bytes[dropped_kind_count];
};
static_assert(std::is_trivially_destructible_v<DroppedBytes>);

struct KeptMarkers {
  // The kept segments so far and the last of them in the decompressor's
  // marker_list, which they are appended to.
  int count = 0;
  jpeg_saved_marker_ptr tail = nullptr;
  jpeg_saved_marker_ptr exif = nullptr;
  jpeg_saved_marker_ptr iptc = nullptr;
  // What the segments not kept (and the trailer not carried) held: the one tally that
  // the line and --json report.
  DroppedBytes dropped{};
  // --keep=orientation with Exif stripped: the Orientation of the input's first Exif
  // segment (2..8), or 0 when it has none or it is 1; only the first is read whole.
  int orientation = 0;
  bool exif_read = false;
};
static_assert(std::is_trivially_destructible_v<KeptMarkers>);

// ---- the temporary output (output.cpp) --------------------------------------

// Where a result goes: onto the input's own path, into the --dest directory,
// nowhere (-n), or to standard output (-c).
enum class DestinationKind { in_place, into_directory, none, standard_output };

struct TempOutput {
  DestinationKind kind = DestinationKind::in_place;
  // Into a directory without -o (or --update): a target that exists is never
  // replaced; with --copy-unchanged, a file not optimized is copied there as it is.
  bool keeps_existing_target = false;
  bool copies_unchanged = false;
  char work_dir[path_buffer_size] = {};
  char target_path[path_buffer_size] = {};
  char temp_path[path_buffer_size] = {};
  // Which of the three paths did not fit its buffer, if any. A cut-short path can
  // name an unrelated existing file, so open_output refuses to use it.
  const char* path_overflow = nullptr;
  // The directory the temporary output is made in (AT_FDCWD: the paths are whole)
  // and the two names relative to it, once open_output has entered it.
  int dir_fd = AT_FDCWD;
  bool owns_dir_fd = false;
  bool dir_entered = false;
  const char* temp_name = nullptr;
  const char* target_name = nullptr;
  // --dest: the length of the destination's part of work_dir and target_path. The
  // directories of the target below it that do not exist yet are made only when
  // the result is renamed into them (from the first, `missing_dirs` in
  // target_path, on: `missing_levels` of them); till then the temporary output
  // waits in the deepest one that exists. A walked file's are made with the modes
  // of the directories above `source_dir`, the one it was listed in.
  size_t dest_length = 0;
  const char* missing_dirs = nullptr;
  int missing_levels = 0;
  const WalkedDir* source_dir = nullptr;
  FILE* stream = nullptr;  // open for writing, or null; whoever closes it clears it
  long size = 0;           // measured before it is closed
  // The slot of the claimed-files table that names temp_path while this run owns
  // a file there, or -1.
  int slot = -1;
  int error = 0;  // errno of the temporary file's creation or of the rename that failed
  // Where its notices go (renaming, deleting, times not reset): standard error,
  // or under -j the file's collected messages, as its ResultLine's.
  FILE* notices = stderr;
  // Under -j: set inside the rename's window once the result has replaced the
  // target, so that `die` knows to wait for the file's line; null otherwise.
  std::atomic<bool>* replaced = nullptr;
  // setvbuf takes a size only together with a buffer: given none, glibc keeps its
  // own of st_blksize (4 KiB), and libjpeg hands over 4 KiB at a time.
  char buffer[stream_buffer_size];
  // The input's extended attribute names and one value at a time, at the kernel's
  // limits (XATTR_LIST_MAX, XATTR_SIZE_MAX), as they are copied: part of the record,
  // so that no allocation can fail once the temporary file exists.
  char attribute_names[1 << 16];
  char attribute_value[1 << 16];
};
static_assert(std::is_trivially_destructible_v<TempOutput>);

// ---- the result line (report.cpp) -------------------------------------------

// Under -j, `out` and `notices` are memory streams of the file, written out
// whole, in argument order, by the driver. With --json the pieces are recorded
// here instead, and report_end writes the file's object whole.
struct ResultLine {
  FILE* out = stdout;
  FILE* notices = stderr;
  bool open = false;  // pieces written without the line's end
  bool json = false;
  bool lossy = false;          // -m
  const char* file = nullptr;  // the argument, once named
  Outcome outcome = Outcome::none;
  Reason reason = Reason::none;
  const char* error = nullptr;   // what failed, for Outcome::error
  const char* output = nullptr;  // --dest: where the result went
  int width = -1, height = -1, components = -1;
  const char* label = nullptr;
  int warned = -1;  // the status piece: -1 not reached, 0 [OK], 1 [WARNING]
  bool retried = false;
  long input_size = -1, output_size = -1;
  int progressive = -1;        // the result's coding: -1 unknown, 0 sequential, 1 progressive
  bool dropped_known = false;  // --json: `dropped` holds the result's tally
  DroppedBytes dropped{};
  // The codec messages, each ended by '\n'; cut short when full.
  char messages[1024];
  size_t messages_length = 0;
};
static_assert(std::is_trivially_destructible_v<ResultLine>);

// ---- one file's work ----------------------------------------------------------

// Made by the driver for each file argument, in storage on the heap that the
// run (or a worker of -j) makes once and each file renews (new_file_work): its
// parts, some 280 KB, would take more than a small stack has. The driver holds it
// outside the frame that arms the recovery points, so its parts may be read
// after a jump. Every part is trivially destructible: the recovery code lets go
// of them by hand, in one place (end_file_early).
struct FileWork {
  explicit FileWork(const char* file_arg) : file_arg(file_arg) {}
  const char* file_arg;
  // -r with --dest: the path below the walked directory, which the target keeps
  // below the destination; null for a file named on the command line.
  const char* dest_name = nullptr;
  bool walked = false;     // found by -r
  int lossless_retry = 0;  // 1 only during the lossless second attempt
  FileInput input;
  DecodeState decode;
  KeptMarkers markers;
  TempOutput output;
  ResultLine line;
};
static_assert(std::is_trivially_destructible_v<FileWork>);

// What the codec hooks of one file reach through the codec objects'
// client_data (the library hands them nothing else): the parts they fill in.
struct CodecClient {
  const Settings* settings;
  DecodeState* decode;
  KeptMarkers* markers;
  ResultLine* line;
};

// ---- walk.cpp: -r, the file arguments with the directories walked
// The descriptor of `dir` (the cursor's: valid until it enters another chain), or
// -1 with errno (ESTALE: something else stands where it was listed).
int enter_walked_dir(DirCursor& cursor, const WalkedDir* dir);
void close_dir_cursor(DirCursor& cursor);
// What an entry of a walked directory is, as the directory's type says it or,
// where that is DT_UNKNOWN or a directory's status is needed (in `st`), as
// fstatat says it without following a link.
enum class EntryKind { directory, link, regular, other, unknown };
EntryKind walked_entry_kind(int dir_fd, const char* name, unsigned char type, struct stat* st);

// One file for the run to work on: named on the command line, or found by -r.
enum class FileOrigin {
  named,
  walked,         // found below a directory argument: processed as if named
  passed_over,    // not named .jpg or .jpeg: only named, with -v
  link_to_dir,    // a symbolic link to a directory: not followed, named with -v
  link,           // a symbolic link to anything else: not followed, named with -v
  destination,    // the destination directory inside the tree: not walked, named with -v
  unlistable,     // a directory that cannot be entered or listed: this file's error
  path_too_long,  // does not fit the path buffers: this file's error
};
struct FileArgument {
  const char* path;
  const char* dest_name = nullptr;  // see FileWork
  FileOrigin origin = FileOrigin::named;
  // Walked: the directory it was listed in, and its name there.
  const WalkedDir* dir = nullptr;
  const char* entry = nullptr;
};
// The paths and directories a walk makes; deques, so that their addresses stay put.
struct WalkedTree {
  std::deque<std::string> paths;
  std::deque<WalkedDir> dirs;
};
// Appends the files of one command-line argument to `files`: the argument
// itself or, with -r and a directory, what lies below it, entries in byte order
// of their names, depth first.
void add_file_argument(const Settings& settings, const char* arg, WalkedTree& tree,
                       std::vector<FileArgument>& files);

// ---- cli.cpp: command line and run driver
int krimpel_main(int argc, char** argv);
// The stack of every thread the run starts (the codec pool's), whose deepest
// frames take some 40 KB: the file's records and the search's live on the heap.
constexpr size_t thread_stack_size = size_t{512} * 1024;
// Starts the body on a new thread with a stack of thread_stack_size and takes it
// over; the error number when the thread cannot be started (the body is freed).
int start_sized_thread(pthread_t* thread, std::function<void()>* body);
// std::thread on a stack of thread_stack_size: std::thread takes no attributes,
// and glibc sizes a thread's stack by the stack limit (ulimit -s), too small for
// the work under a small limit and 8 MiB of address space under the usual one.
class SizedThread {
 public:
  SizedThread() = default;
  // Throws as std::thread does: std::system_error, or std::bad_alloc.
  template <class Body, class... Arguments>
  explicit SizedThread(Body&& body, Arguments&&... arguments) {
    auto* bound = new std::function<void()>(
        std::bind(std::forward<Body>(body), std::forward<Arguments>(arguments)...));
    const int error = start_sized_thread(&thread_, bound);
    if (error != 0) throw std::system_error(error, std::generic_category(), "thread");
    started_ = true;
  }
  SizedThread(SizedThread&& other) noexcept : thread_(other.thread_), started_(other.started_) {
    other.started_ = false;
  }
  SizedThread& operator=(SizedThread&& other) noexcept {
    if (started_) std::terminate();
    thread_ = other.thread_;
    started_ = other.started_;
    other.started_ = false;
    return *this;
  }
  ~SizedThread() {
    if (started_) std::terminate();
  }
  bool joinable() const { return started_; }
  void join() {
    pthread_join(thread_, nullptr);
    started_ = false;
  }

 private:
  pthread_t thread_{};
  bool started_ = false;
};
// Creates the two codec objects. A refusal of libjpeg (no memory) ends the
// process before our hooks are installed: at the start of the run through the
// library's standard error exit (status 1); for a -j worker (`in_worker`), whose
// run has other files under way, through `die`, which removes their temporary
// files.
void create_codec_objects(Codecs& codecs, bool in_worker = false);
void destroy_codec_objects(Codecs& codecs);
// Gives the decompressor back its state of right after creation, error hooks
// included. libjpeg keeps quantization and Huffman tables from one datastream to
// the next; an attempt must never decode a file with tables of an earlier one.
void renew_decompressor(Codecs& codecs);
// What the command line asks for once parsed: go on with the files, or end the
// run at once (the usage text, the version, or a fatal argument error).
enum class ParseEnd { run_files, show_usage, show_version, fatal };
struct ParseResult {
  ParseEnd end = ParseEnd::run_files;
  const char* message = nullptr;  // for `fatal`: what `die` says
  // The command line holds a usage error: an unknown or ambiguous option, a
  // missing value (getopt_long's diagnostic said so), a bad one, or a value
  // passed over in quiet mode (passed_over_message names it). Without --strict
  // the run goes on as it always has; with it, the run ends with status 2.
  bool usage_error = false;
  const char* passed_over_message = nullptr;
};
// Parses argv into `settings` and returns; handlers run in command-line order and
// the first option that ends the run stops the parse.
ParseResult parse_command_line(int argc, char** argv, Settings& settings);
// The getopt_long table the parse uses, ended by an entry without a name.
struct option;
const option* long_option_table();
// Visits the file arguments as the parser left them, one FileWork each (under
// -j, through work_in_parallel).
void process_file_arguments(Run& run, int argc, char** argv);
[[noreturn]] void show_usage(const Settings& settings);
extern "C" void on_interrupt(int signal_number);
// Blocks SIGINT and SIGTERM on the calling thread, and so on the threads it starts
// meanwhile, which leaves them to the driver's thread; `previous` gets the mask
// that pthread_sigmask(SIG_SETMASK, previous, nullptr) puts back.
void block_interrupts(sigset_t* previous);

// One file argument's work: a walked file's directory entered again (run's
// walked_dirs), the output paths, then optimize_file; a walked file whose
// directory is no longer the one listed, or whose paths do not fit, ends as its
// error.
void work_on_file_argument(Run& run, const FileArgument& argument, FileWork& work);

// ---- pool.cpp: the run's codec threads
// The processors this process may run on (sched_getaffinity), at least 1.
int usable_processors();
// A pool of `size` codec threads, the calling one among them: the other
// size - 1 are started here, with SIGINT and SIGTERM blocked (one that cannot
// be started leaves its share to the others). Null without the memory.
CodecPool* start_codec_pool(int size);
// Ends the threads, which must have no work left, and frees the pool.
void end_codec_pool(CodecPool* pool);
// The threads of the pool, the calling one included (1 for null).
int codec_pool_size(const CodecPool* pool);
// Runs a round: `run` on the calling thread and on up to `helpers` of the
// pool's idle threads, each call taking tasks until none is left; returns once
// every call has returned. The calling thread takes no other work meanwhile.
void run_pool_round(CodecPool* pool, void (*run)(void* context), void* context, int helpers);
// The calling thread helps with the rounds of others until `until` holds; it is
// asked under the pool's lock, and whoever makes it hold calls wake_pool after.
void help_pool_until(CodecPool* pool, bool (*until)(void* context), void* context);
void wake_pool(CodecPool* pool);
// -j: every idle thread of the pool calls `serve` once, which works on files
// until none is left; closed once no thread is at them any more (the calling
// thread helps with rounds meanwhile).
void open_file_feed(CodecPool* pool, void (*serve)(void* files), void* files);
void close_file_feed(CodecPool* pool);

// ---- parallel.cpp: -j N, the files worked on by N threads at once
// Works on the files on the run's codec pool, this thread among them, each
// thread with codec objects of its own; writes every file's result line and
// notices whole, in the order of `files`, and adds the files' shares to
// run.totals in that order.
void work_in_parallel(Run& run, const FileArgument* files, int file_count);
// Whether the run's files go to work_in_parallel: -j above 1, and not -c.
bool works_in_parallel(const Settings& settings);
// The allocator's thresholds for the rest of a run whose files go to
// work_in_parallel, fixed before the codec pool's threads start.
void set_worker_memory();
// For `die`: under -j, takes the driver's output for good, so that no result is
// written after the fatal message; true then.
bool stop_parallel_output();
// For `die` under -j, once it holds the driver's output and no result can replace
// its target any more: writes the texts of every file that is done and not yet
// written, in argument order, after waiting (a bounded wait) for the lines of those
// whose result has replaced the target, so that every replaced file has its line.
void write_finished_results();

// ---- progress.cpp: a finished file's texts and the --bar line around them
// Whether a file's line and notices are collected in memory and written whole
// once it is done, also without -j: under --only-problems (the line may be
// left out) and under --bar on a terminal (the bar is cleared around them).
bool collects_texts(const Settings& settings);
// Draws the bar for `total` files when --bar asks and standard error is a
// terminal; otherwise the bar stays hidden and nothing is ever written for it.
void start_bar(const Settings& settings, ProgressBar& bar, long total);
// Writes a finished file's texts, each with one write(2) (the line to standard
// output, the notices to standard error), with the bar cleared before them
// and drawn again after (at most four times a second when nothing cleared it);
// counts the file as done. `saved_bytes`: the run's saving so far.
void write_finished_file(ProgressBar& bar, long long saved_bytes, const char* line,
                         size_t line_size, const char* notices, size_t notices_size);
// Clears the bar at the end of the run, before the totals, and ends its thread.
void end_bar(ProgressBar& bar);
// For `die` and the interrupt handler: clears the bar if it is on the screen.
// Async-signal-safe.
void clear_bar_for_exit();

// ---- pass.cpp: one file's work
// The storage of one FileWork, made once for the files one thread works on;
// null without the memory. Released with std::free.
FileWork* make_file_work_storage();
// A fresh FileWork for this argument in that storage, in place of the last one,
// its result line set up once for the run: written as the settings ask (--json,
// -m), its pieces and the file's notices going to the memory streams that
// collect them where given, else to the standard streams (the line to standard
// error under -c, whose standard output holds the image).
FileWork& new_file_work(FileWork* storage, const Settings& settings, const char* file_arg,
                        FILE* collected_line = nullptr, FILE* collected_notices = nullptr);
void optimize_file(Run& run, FileWork& work);
// The two ends of the file's record, made once from the settings and the
// argument: where its bytes come from and where its result goes. A walked file
// (`walked`) is read relative to `dir_fd`, the directory it was listed in,
// entered again.
void set_file_ends(const Settings& settings, FileWork& work, const FileArgument* walked = nullptr,
                   int dir_fd = AT_FDCWD);
enum class LeftAlone;  // report.cpp
// A file that ends before its work begins (-r: passed over, or its paths do not
// fit): its notice and, with --json, its object.
void leave_file_alone(const Settings& settings, RunTotals& totals, FileWork& work,
                      LeftAlone reason);
// Lets go of everything the file holds (input, output, rows) and deletes its
// temporary output with the notice: the one way a file ends early.
void end_file_early(const Settings& settings, Codecs& codecs, FileWork& work);
// A progressive file stopped before its last refinement scans (a partial
// download) shows its blocks smoothed; a sequential copy would not.
bool is_fully_refined(j_decompress_ptr dinfo);
// The verdict on a finished result: whether it goes in place of the target.
// A skipped file that --copy-unchanged copied into the destination is `copied`.
enum class Verdict { optimized, skipped, copied };
struct Decision {
  Verdict verdict;
  Reason reason;  // for a skipped result: why
};
// -f keeps any result; otherwise one that is held back, not smaller, or saves
// less than `least` is skipped.
Decision decide_verdict(bool force, Reason held_back, long input_size, long output_size,
                        const MinSaving& least);

// ---- report.cpp: the result line and the file's notices
// The pieces of the result line, in the order they come; the line grows as the
// work goes on (standard output is flushed after the name, the header and the
// status).
void report_name(ResultLine& line, const char* file_arg);
void report_header(ResultLine& line, j_decompress_ptr dinfo, const char* marker_label);
// A verbose note in the line: a codec message, or why a file is held back.
void report_note(ResultLine& line, const char* text);
void report_status(ResultLine& line, bool warned);
void report_retry(ResultLine& line);
enum class CodecFailure { decoding, not_jpeg, reading, encoding, writing };
void report_failure(ResultLine& line, CodecFailure failure);
void report_result(ResultLine& line, long input_size, long output_size, Decision decision);
// What the result did not carry over: with -v a note in the line ("dropped icc 3144, xmp
// 5021"), with --json the `dropped` field.
void report_dropped(ResultLine& line, const DroppedBytes& dropped, bool verbose);
// --json: whether the result is progressive, and the file's object, written
// whole once its work is over (the size of the input as opened, -1 unknown,
// stands where no result line gave one).
void report_coding(ResultLine& line, bool progressive);
// Also the end of every file that has a status: it is counted in `totals`, and
// its line or object is dropped under --only-problems when it ended well.
void report_end(const Settings& settings, RunTotals& totals, ResultLine& line, long opened_size);
// Whether the file's line (or object) is written: always, but under
// --only-problems for a file that ended well.
bool shows_line(const Settings& settings, const ResultLine& line);
// A JSON string of any bytes: valid UTF-8 as it is (quotes, backslashes and
// control characters escaped), every other byte b as the escape \uDCbb, a lone
// low surrogate that no text holds, so that the bytes can be had back.
void write_json_string(FILE* out, const char* text);
// The notices of a file that ends without a result; the line stays as it is.
enum class LeftAlone {
  unopened,
  directory,
  not_regular,
  target_exists,
  changed_while_read,
  // -r only:
  passed_over,          // not named .jpg or .jpeg
  link_to_dir,          // not followed
  link,                 // a link to anything else: not followed
  destination,          // the destination directory, inside the tree: not walked
  path_too_long,        // does not fit the 4096-byte path buffers
  no_destination,       // its directory below --dest cannot be made
  link_in_destination,  // a link or file stands where its directory below --dest should be
  dir_changed,          // its directory is no longer the one that was listed
  up_to_date,           // --update: the target is not older than the file
  not_modified,         // --since: not modified after the reference file; named with -v
  // Where a file fails alone (files_fail_alone):
  cannot_write_directory,  // no temporary file can be made beside the target
  cannot_replace,          // the result cannot be renamed onto the target
};
void report_left_alone(const Settings& settings, ResultLine& line, const char* file_arg,
                       LeftAlone reason);
// The file's share of the totals, and the totals line at the end of the run.
void count_result(RunTotals& totals, long input_size, long output_size, Verdict verdict);
void report_totals(const Settings& settings, const RunTotals& totals);
// Standard output that cannot be written fails the run (status 1) once the
// files under way are done: a lost report must never end as a success.
// note_standard_output records the outcome of a write(2) to it;
// standard_output_lost (any thread) says whether one failed, and
// standard_output_failed (the driver's thread) also asks stdio's indicator.
void note_standard_output(bool written);
bool standard_output_lost();
bool standard_output_failed();

// ---- output.cpp: where results go and how they replace the input
// The target keeps `dest_name` below --dest (a walked file) or, when that is
// null, the argument's final component.
void prepare_output_paths(const Settings& settings, const char* file_arg, TempOutput& output,
                          const char* dest_name = nullptr);
char* splitdir(const char* path, char* buffer, int size);
// The final component of a path as POSIX basename gives it, without copying:
// trailing slashes are ignored, all slashes give "/", an empty path gives ".".
void final_component(const char* path, const char** start, size_t* length);
// Opens the temporary output in the target's directory (or, below a destination,
// the deepest of its directories that exists); it gets the input's owner,
// permissions, ACL and extended attributes. Otherwise says why not: a destination
// target exists already (-d without -o), a link or file stands where a directory
// of the target should be, the directory cannot be written, or the file could not
// be made for another reason (no memory, a destination that is gone). The errno
// of a directory that refused the file is the output's `error`.
enum class OutputOpening { opened, target_exists, link_in_way, unwritable, failed };
OutputOpening open_output(const Settings& settings, const FileInput& input, TempOutput& output);
// Whether a directory that refuses the file (it cannot be written or entered, or
// a link stands in the way) or a result that cannot be renamed onto the target
// ends only that file, with its message, instead of the run: so under -r, where
// one locked folder must not stop the walk of the rest, and with --strict. The
// one condition for all of them.
bool files_fail_alone(const Settings& settings, const FileWork& work);
// --update: whether the file's target below the destination is a regular file
// whose modification time is not earlier than the file's, to the nanosecond
// (its directory entered as open_output enters it; false when that fails).
bool target_is_up_to_date(const Settings& settings, const FileInput& input, TempOutput& output);
// --since: whether the file was modified after the reference time (true without
// the option, for standard input, and for anything but a regular file).
bool modified_since(const Settings& settings, const FileInput& input);
// --copy-unchanged: puts the input's bytes, as they are now, in place of those of
// the finished temporary output (its stream still open), with the input's times;
// false when that failed. The rename that follows checks that the input is still
// the file that was read.
bool copy_input_into_output(const FileInput& input, TempOutput& output);
// -r with a --dest that did not exist: makes it in its parent, or ends the run.
void make_dest_dir(const Settings& settings);
// Closes the directory descriptor open_output took for the file, if it owns one.
void leave_output_dir(TempOutput& output);
// Where the settings send every result.
DestinationKind destination_kind(const Settings& settings);
// The destination of one file, by its kind: the paths of a named target (the
// argument's, or `dest_name` below --dest), whether a target that exists is kept
// and whether --copy-unchanged copies. With destination_kind, the one reader of
// the options that say where results go.
void set_destination(const Settings& settings, const char* file_arg, const char* dest_name,
                     TempOutput& output);
// --dest: where a placed result went; null for the input's own path or no file.
const char* result_path(const TempOutput& output);
// The size of the written result (its `size`), its stream still open.
void measure_output(TempOutput& output);
// Ends the writing of the result once its verdict is known: synced when it is
// to replace a file, then closed, unless standard output or --copy-unchanged
// still needs it (then flushed). False when its data may not all have reached
// the file, and it must replace nothing.
bool finish_output(TempOutput& output, Verdict verdict);
void restore_output_times(const Settings& settings, const InputStatus& input, TempOutput& output);
// Whether the finished temporary output (still open) is a progressive JPEG: its
// frame header read back from the file.
bool output_is_progressive(const TempOutput& output);
// Where a finished result went: where its destination kind puts it (the target
// replaced, standard output written, nowhere for a dry run), or thrown away
// when not used, or the input's bytes could not be put in it (--copy-unchanged).
// A directory of the target still to be made (--dest) may be refused then, or
// meet a link or file in its place; the rename itself may fail (its errno in
// the output's `error`).
enum class Placement {
  placed,
  discarded,
  copy_failed,
  input_changed,
  target_appeared,
  no_directory,
  link_in_way,
  cannot_rename
};
// Puts the finished temporary output in the target's place. It refuses and says
// why (the temporary output stays, for discard_output) when the file at the
// argument's path is no longer the one that was read, or when a destination
// target (-d without -o) has come into existence since open_output looked. A
// rename that fails otherwise gives cannot_rename, for the pass to end the file
// or the run with.
Placement replace_target(const Settings& settings, const FileInput& input, TempOutput& output);
// Places a finished result where its destination kind says: standard output
// gets it, or the input as it came when it is not used (a pipeline always gets
// an image); a named target is replaced by an optimized one (or, under
// --copy-unchanged, by the input's bytes: `verdict` becomes copied), and an
// unused one is thrown away. What is refused or fails stays, for discard_output.
Placement place_result(const Settings& settings, const FileInput& input, TempOutput& output,
                       Verdict& verdict);
void discard_output(const Settings& settings, TempOutput& output);
// Deletes the temporary output, if this run owns one: with the "deleting:"
// notice (and only if it is still there), or without a word and its stream
// closed too (the retry's lossy result).
void delete_temp_file(const Settings& settings, TempOutput& output);
void delete_temp_file_quietly(TempOutput& output);
// The permission bits (0..7) the owning group really has under an access ACL in
// the kernel's form: its own entry, limited by the mask; -1 when the value is no
// such ACL.
int acl_group_bits(const char* value, long size);

// The temporary files this run owns, in a fixed set of slots the interrupt
// handler and `die` read. Exactly two functions write them: claim_temp_file,
// right after the exclusive creation, and release_temp_file, right after the
// rename or deletion (a second release does nothing).
constexpr int temp_slot_count = 256;
static_assert(jobs_limit <= temp_slot_count);
void claim_temp_file(TempOutput& output);
void release_temp_file(TempOutput& output);
bool temp_file_claimed(const TempOutput& output);
// What on_interrupt and `die` need of the settings, published once parsing is
// over (a handler can rely only on lock-free atomics).
void publish_settings(const Settings& settings);
int published_verbosity();
// Standard output holds data (--json's objects, -c's image), and no notice may go there.
int published_stdout_is_data();
// From then on no temporary file is claimed or renamed any more: a worker of -j
// that comes to do so stops there for good, and one that is doing so is waited
// for (a bounded wait). Async-signal-safe.
void stop_temp_file_changes();
// Deletes every claimed temporary file with the notices the settings ask for,
// once stop_temp_file_changes has made sure that none is missed.
// Async-signal-safe: the interrupt handler calls it.
void remove_claimed_temp_files();

// ---- codec_errors.cpp: libjpeg's error hooks
extern "C" void codec_error_exit(j_common_ptr cinfo);
extern "C" void codec_output_message(j_common_ptr cinfo);
extern "C" void codec_emit_message(j_common_ptr cinfo, int msg_level);
void install_codec_hooks(CodecErrorManager& manager);
// What the error that ended an attempt was, from the code it left in the codec
// object's error manager: a file that is no JPEG at all (or empty), a read or a
// write that failed, or the codec's own.
CodecFailure classify_codec_failure(bool decompressor, int msg_code);
// True for the decoder warnings after which the decoded image holds less than the file: data the
// decoder had to make up (zeros) because it was cut short, damaged or could not be placed.
bool loses_image_data(int msg_code);
// krimpel's own codec messages, in libjpeg's add-on message table: raised with ERREXIT like the
// library's, so they end the file the same way and show their text with -v.
enum OwnCodecMessage : int {
  msg_too_many_scans = 1000,
  msg_too_many_segments,
  msg_image_too_large,
  msg_image_too_short,
  msg_result_never_smaller,
};

// ---- bounds.cpp: the work one file may ask for
// The scans one component of an image may take part in. The cost of a scan is a visit to every
// block of its components, so this bounds the decoding work per block. libjpeg's standard
// progression puts a component in at most 6 scans, tuned encoders in about 10, and a layout of a
// few dozen scans spreads them over the components; 32 leaves room for all of those.
constexpr int component_scan_limit = 32;
// Kept metadata segments (COM, Exif APP1, APP13 and those --keep names) of one file.
constexpr int kept_segment_limit = 1000;
// Memory for the whole-image buffers of one file: the coefficient arrays of decoder and encoder
// and, in the lossy mode, the decoded rows.
constexpr unsigned long long image_memory_limit = 8ull << 30;
// Gives the codec objects the bounds for the coming attempt; after renew_decompressor.
void bound_codecs(Codecs& codecs, ScanCount& scans);
// Raises msg_image_too_large on the decompressor (a jump to its recovery point) when the image
// that jpeg_read_header announced would need more than image_memory_limit in this attempt.
void check_image_memory(j_decompress_ptr dinfo, bool lossy);
// Raises msg_image_too_short on the decompressor when a Huffman-coded file of file_size bytes has
// fewer than one bit for each block of the image that jpeg_read_header announced, and, unless
// forced, msg_result_never_smaller when an arithmetic-coded one has fewer than one bit for each
// block of the result (the lossy attempt's or the input's), which no Huffman-coded result can be.
void check_coded_size(j_decompress_ptr dinfo, long file_size, bool lossy, bool forced);

// ---- markers.cpp: metadata segments
// Installs the marker processor that keeps the kinds the settings keep.
void save_kept_markers(const Settings& settings, j_decompress_ptr dinfo, KeptMarkers& markers);
void classify_markers(j_decompress_ptr dinfo, KeptMarkers& markers);
bool is_exif_marker(jpeg_saved_marker_ptr marker);
// Whether the settings keep a segment of this code whose data begins with `head`
// (at most `length` bytes of it).
bool keeps_segment(const Settings& settings, int code, const JOCTET* head, unsigned length);
const char* marker_label(const KeptMarkers& markers, j_decompress_ptr dinfo);
// The name of a DroppedKind as the line and --json give it: "icc", "app12", "trailer".
const char* dropped_kind_name(int kind);
// Writes the kept segments that `dinfo` read, in input order, after the minimal Exif
// segment of --keep=orientation where there is one (the decompressor's CodecClient
// holds the file's KeptMarkers).
void copy_kept_markers(const Settings& settings, j_decompress_ptr dinfo, j_compress_ptr cinfo);
// The Orientation (tag 0x0112) in the IFD0 of an Exif segment's data, or 0 where the
// data holds none that is readable.
int exif_orientation(const JOCTET* data, unsigned length);

// ---- lossy.cpp: recompression at a quality limit
// Whether this attempt decodes and recompresses (-m, and not the lossless retry).
bool is_lossy_attempt(const Settings& settings, int lossless_retry);
void decode_to_rows(j_decompress_ptr dinfo, RowBuffers& rows);
// Sets `cinfo` up from the decoded image at the quality limit and writes the
// kept markers and every row into its destination.
void write_rows(const Settings& settings, j_decompress_ptr dinfo, const RowBuffers& rows,
                j_compress_ptr cinfo);
// Encodes the rows into the output and releases them; true when the output was
// written whole (by progressive.cpp), so the run's compressor has nothing to
// finish.
bool encode_from_rows(const Settings& settings, Codecs& codecs, RowBuffers& rows, FILE* output,
                      CodecPool* pool);
void release_rows(RowBuffers& rows);
// The retry rule: a lossy result that did not shrink the file gets a second,
// lossless attempt.
bool needs_lossless_retry(const Settings& settings, int lossless_retry, long input_size,
                          long output_size);

// ---- progressive.cpp: progressive output (--progressive)
// Lossless: with --progressive, writes the coefficients in the smallest layout
// the search finds (kept markers in their usual place) to `output` and returns
// true; false without the option or when the search could not be completed (for
// memory, say), and nothing has been written then: the caller writes the
// coefficients as without the option, so a failure never changes the layout,
// only whether there is one. A failed write is raised through the run's
// compressor.
bool write_progressive(const Settings& settings, Codecs& codecs, jvirt_barray_ptr* coef_arrays,
                       FILE* output, CodecPool* pool);
// Lossy: with --progressive, encodes the decoded rows at the quality limit into
// memory on a compressor of its own, then writes the smallest layout of those
// coefficients (or, failing that, the sequential result itself) and returns
// true; false without the option or when the rows could not be encoded.
bool write_lossy_progressive(const Settings& settings, Codecs& codecs, RowBuffers& rows,
                             FILE* output, CodecPool* pool);

// ---- trailer.cpp: what follows the image's EOI, and the MPF segment that points into it
// What settle_trailer works with, once the decompressor has finished: its source still says
// where the decoder stopped.
struct TrailerContext {
  j_decompress_ptr dinfo;  // a read error is raised through it
  j_compress_ptr cinfo;    // a write error is raised through it
  FILE* input;             // positioned after what the source has read
  FILE* output;            // the result, complete up to its EOI
  // What the source read from the file but has not handed to the decoder yet.
  const JOCTET* unhanded;
  size_t unhanded_count;
  JOCTET* buffer;  // for the reads: the source's buffer, which the decoder is done with
  size_t buffer_size;
  // --keep=multi or -f: append the trailer and rewrite the MPF and AFCP offsets.
  bool carry;
  // --keep=multi: padding is carried too, and the pictures the MPF index and the container
  // XMP name after the primary are optimized (embedded.cpp) with these settings.
  bool keep_multi;
  const Settings* settings;
  CodecPool* pool;     // the run's codec threads, for the pictures' searches
  bool drop;           // --strip-all: a trailer is dropped knowingly
  bool decoded_whole;  // the decoder lost no data, so it stopped at a real EOI
};
// How the result stands to what follows the image.
struct TrailerEnd {
  // Null when the result holds everything of it that matters (nothing, padding, a carried
  // trailer with consistent offsets, a knowingly dropped one), else the reason the result
  // would hold less, for the verbose line.
  const char* reason;
  // The result would put the trailer in the wrong place: not even -f replaces the file.
  bool left_whole;
  // The bytes of data not carried over (without --keep=multi and -f), which a carried
  // result would hold besides.
  long long uncarried;
  // The bytes of data after the image the result goes without, dropped knowingly (padding,
  // which holds nothing, is not counted).
  long long dropped;
};
// Reads what follows the image in steps of the buffer's size, appending it to the output when
// carried.
TrailerEnd settle_trailer(const TrailerContext& context);

// ---- embedded.cpp: the pictures after the primary that the file's indexes name
// Optimizes the JPEG file of `size` bytes at `data` losslessly (and, with --progressive,
// progressive when smaller), every segment of it kept byte for byte, and writes it to
// `output` when the result is smaller: its size then; -1 when nothing was written (it did
// not decode whole, lost data, or did not shrink: the caller carries it as it is); -2
// when the write failed.
long long optimize_embedded(const Settings& settings, CodecPool* pool, const JOCTET* data,
                            size_t size, FILE* output);

// ---- file_helpers.cpp
// TIFF data (Exif, MPF) in either byte order: 16 and 32 bits at p, little-endian
// when `little`.
unsigned get16(const unsigned char* p, bool little);
unsigned long get32(const unsigned char* p, bool little);
// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, before the
// run opens anything: a file of the run that took one of those numbers would
// receive the result lines or the notices.
void open_standard_descriptors();
int is_dir_path(const char* path);
// What an input argument turned out to be once opened.
enum class InputKind { unopened, regular, directory, other };
// Takes the status of an open input and says what kind of file it is
// (`unopened` when the status cannot be taken).
InputKind stat_input(int fd, InputStatus* status);
// Opens the input at its place (`dir_fd`, `name`, links followed or not) for
// reading and says what it is. Only a regular file is ever opened: its kind comes
// from its status first, so a FIFO, a device or a socket is never opened (a writer
// waiting at a FIFO is never let through); the open never waits and checks again
// that it has a regular file. That comes back as a stream, ready for ordinary
// blocking reads; anything else gives null.
FILE* open_input(const FileInput& place, InputKind* kind, InputStatus* status);
// The status of the input's entry, looked up as its open looks it up (a named file
// through links, a walked one without following them); false where there is none.
bool stat_input(const FileInput& place, struct stat* st);
// True when `now` names the same file, unchanged, as `then` recorded.
bool same_file_state(const InputStatus& then, const struct stat& now);
long open_file_size(FILE* stream);
// Reads what is left of `fd` into a memory file, the input's held_fd, at most
// image_memory_limit bytes: 0, or the errno of what failed (EFBIG: more than
// the limit). A pipe, a socket or a terminal is read to its end.
int hold_input_bytes(FileInput& input, int fd);
// What came of opening the input for an attempt.
enum class InputOpening { opened, unopened, directory, not_regular, not_held };
// Opens the input for an attempt (its `stream`, which the attempt closes): held
// bytes from their start; otherwise as its source kind says, a named or walked
// file at its place (only a regular file, as open_input opens it) or standard
// input. An input that holds its bytes is read whole into memory on its first
// opening (`not_held` when that failed, its errno in `error`).
InputOpening open_file_input(FileInput& input);
// The size of the open input (its `size`), once its header has been read.
void measure_input(FileInput& input);
// Closes the input's stream and lets go of its held bytes, at the file's end.
void close_input(FileInput& input);
// Writes the bytes of `fd` from its start to its end to standard output.
void copy_to_standard_output(int fd);
// Makes the input the decompressor's source, read through its buffer.
void use_file_source(FileInput& input, j_decompress_ptr dinfo);
// Removes `name` in `dir_fd`, shown as `path`. `for_file` (or null) is the target
// a temporary file was made for, which the notices name under -j.
int remove_file_logged(const Settings& settings, int dir_fd, const char* name, const char* path,
                       FILE* notices, const char* for_file = nullptr);
// Closes a stream and returns fclose's result; null streams give 0.
int close_stream(FILE*& stream);
// Async-signal-safe writes of bytes, a text and a number; write_bytes is false
// when not every byte could be written.
bool write_bytes(int fd, const char* data, size_t size);
void write_text(int fd, const char* text);
void write_number(int fd, int number);
[[noreturn]] void die(const char* message);
