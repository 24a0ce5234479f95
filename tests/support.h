// Test support for krimpel: fixture JPEGs made with libjpeg at test time, byte-level
// segment helpers, independent oracles (pixels, coefficients, marker lists) and a
// process runner. Nothing here calls into krimpel itself. Misuse (an impossible recipe, a
// segment over 65533 bytes, a file that cannot be read) throws, so a test fails loudly.
#pragma once
#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<unsigned char>;

// A photo-like synthetic image: smooth gradients plus seeded noise, so that optimized
// Huffman tables really save bytes. Encoded with libjpeg.
struct ImageSpec {
  int width = 64, height = 48;
  int components = 3;  // 1 grayscale, 3 YCbCr (from RGB), 4 CMYK (Adobe APP14 written by libjpeg)
  int h_samp = 2,
      v_samp = 2;  // luma sampling for 3 components: 2x2 = 4:2:0, 1x1 = 4:4:4, 2x1 = 4:2:2
  int quality = 90;
  bool optimized = false;    // optimized Huffman tables (default: the standard tables)
  bool progressive = false;  // libjpeg always optimizes the tables of a progressive file
  bool arithmetic = false;   // arithmetic coding instead of Huffman coding
  int restart_interval = 0;  // in MCUs; 0 = none
  bool jfif = true;          // write the JFIF APP0 (ignored for CMYK)
  bool adobe = false;        // also write an Adobe APP14 (for 1/3 components)
  unsigned seed = 1;
};
Bytes make_jpeg(const ImageSpec& recipe);  // the same recipe always gives the same bytes

// The photos most tests start from: 64x48, 4:2:0, quality 90. photo() has the standard
// Huffman tables, so its lossless result is smaller; optimized_photo() is coded with optimized
// tables, so its lossless result is exactly as large.
Bytes photo(unsigned seed = 1);
Bytes optimized_photo(unsigned seed = 1);

struct Segment {
  int code;
  Bytes data;
};  // code 0xE0..0xEF, 0xFE; data without the 2-byte length word
// What a result goes without, as the -v note and --json's `dropped` name it, read from the
// manual: the bytes of each whole segment (marker, length word, data) by kind, in the order
// com, exif, iptc, icc, xmp, mpf, app0 .. app15 (any other application segment, by code), then
// `trailer` bytes of data after the image. A JFIF APP0 or Adobe APP14 header counts for nothing:
// the library writes its own.
using DroppedTally = std::vector<std::pair<std::string, long long>>;
DroppedTally dropped_tally(const std::vector<Segment>& dropped, long long trailer = 0);
std::string dropped_note(const DroppedTally& tally);  // " (dropped icc 3004, xmp 120) ", or ""
std::string dropped_json(const DroppedTally& tally);  // "\"dropped\":{\"icc\":3004,\"xmp\":120}"
// Inserts the segments, in order, right after SOI and any APP0/APP14 segments that directly follow
// it.
Bytes insert_segments(const Bytes& jpeg, const std::vector<Segment>& segments);
// The marker segments between SOI and the first SOS, in file order, as (code, data) pairs
// (includes DQT 0xDB, DHT 0xC4, SOFn, DRI ... as well as APPn/COM).
std::vector<Segment> list_segments(const Bytes& jpeg);
// The same codes with the same bytes, in the same order.
bool same_segments(const std::vector<Segment>& a, const std::vector<Segment>& b);
// Only the APPn (0xE0-0xEF) and COM (0xFE) segments of list_segments, in order.
std::vector<Segment> metadata_segments(const Bytes& jpeg);
Bytes exif_payload(size_t total_size,
                   unsigned seed = 1);  // "Exif\0\0" + TIFF-looking bytes, total_size >= 6
Bytes exif_camera_payload(
    size_t thumbnail_size);  // Exif with an IFD0, an Exif IFD with a big MakerNote-sized blob, and
                             // an embedded JPEG thumbnail of about thumbnail_size bytes; total must
                             // stay <= 65533
// Payloads of the segments krimpel must drop or keep, each starting with its usual identifier.
Bytes iptc_payload(size_t total_size,
                   unsigned seed = 1);  // "Photoshop 3.0\0" + an 8BIM IPTC resource (APP13)
Bytes icc_payload(size_t total_size,
                  unsigned seed = 1);  // "ICC_PROFILE\0" chunk 1 of 1 + profile bytes (APP2)
Bytes xmp_payload(size_t total_size);  // "http://ns.adobe.com/xap/1.0/\0" + an XMP packet (APP1)
Bytes random_bytes(size_t size, unsigned seed);            // the same seed, the same bytes
Bytes append_bytes(const Bytes& jpeg, const Bytes& tail);  // bytes after EOI
Bytes truncate_bytes(const Bytes& jpeg, size_t keep);
// Overwrites 16 bytes inside the first scan's data with 64 one-bits, which no Huffman code allows,
// so decoding gives a libjpeg warning or error; the seed picks the place. The scan needs 128 bytes.
Bytes corrupt_entropy(const Bytes& jpeg, unsigned seed);
// Writes one 0xFF byte into the first scan's data, at the first place from `fraction` of it on
// where the byte after makes it a restart marker: the decoder takes the scan for ended there
// (libjpeg: "premature end of data segment") and makes up the rest of the image.
Bytes damage_one_byte(const Bytes& jpeg, double fraction);
// Inserts 48 one-bits (six stuffed 0xFF) into the first scan's data, at the first place from
// `fraction` of it on that splits no stuffed byte: no Huffman code is 16 ones, so the decoder meets
// an undecodable code there, and what follows is read out of step.
Bytes insert_bad_code(const Bytes& jpeg, double fraction);
// Puts `count` zero bytes in front of the first marker with this code, or of a later one
// (libjpeg skips them with an "extraneous bytes" warning).
Bytes junk_before_marker(const Bytes& jpeg, int code, size_t count, int occurrence = 1);
// Puts `count` zero bytes right after the first scan's data, in front of the marker that ends it.
Bytes junk_after_first_scan(const Bytes& jpeg, size_t count);
// The first `scans` scans of a progressive JPEG, then EOI: a valid file whose later refinement
// scans are missing, as in a partial download cut at a scan boundary.
Bytes keep_scans(const Bytes& jpeg, int scans);
// The file with the frame header's image size replaced.
Bytes with_dimensions(const Bytes& jpeg, int width, int height);
// The file with its scan (0 the first) written twice in a row: a progressive file whose
// repeated scan no longer fits the ones before it.
Bytes repeat_scan(const Bytes& jpeg, int scan);
// The segments, in order, in front of the scan's SOS marker (0 the first scan).
Bytes insert_before_scan(const Bytes& jpeg, int scan, const std::vector<Segment>& segments);
// The file with the scan's spectral selection (Ss, Se) and successive approximation (Ah, Al)
// replaced in its header.
Bytes with_scan_parameters(const Bytes& jpeg, int scan, int ss, int se, int ah, int al);
// The file with the scan's entropy-coded data (all of it up to the next marker that is no
// restart marker) replaced by `data`, which must be stuffed already.
Bytes with_entropy_data(const Bytes& jpeg, int scan, const Bytes& data);
// The file with its restart marker `index` (0 the first) turned into RSTn, n = number % 8.
Bytes renumber_restart(const Bytes& jpeg, int index, int number);
// One scan of a script: the components (indices into the frame), Ss, Se, Ah and Al.
struct ScanScript {
  std::vector<int> components;
  int ss = 0, se = 63, ah = 0, al = 0;
};
// The coefficients of `jpeg` written again by libjpeg (jpeg_write_coefficients): arithmetic-coded
// or with optimized Huffman tables, in libjpeg's own single scan or the scans of the script.
Bytes recode(const Bytes& jpeg, bool arithmetic, const std::vector<ScanScript>& scans = {});
// An arithmetic-coded file (recode) whose last scan's data ends, up to 7 bytes early, in the
// first byte after which the decoder meets a bad arithmetic code and raises no other warning.
Bytes with_bad_arithmetic_code(const Bytes& jpeg);
// A progressive greyscale header (DQT, SOF2, one DC table) followed by `scans` empty DC scans and
// EOI: 10 bytes per scan.
Bytes empty_scans_jpeg(int width, int height, int scans);
// Small files that ask for much work: 10,000 empty scans on a 4096x4096 header (about 100 KB),
// 250,000 empty comments in front of a small photo (about 1 MB), a small photo whose header claims
// 65500x65500 pixels (a few hundred bytes); and small Huffman-coded photos whose headers claim
// just less than the memory bound allows: grey 65500x65500 and colour (4:2:0) 53000x53000 for the
// lossless mode, grey 53000x53000 and colour 37800x37800 for the lossy one (a few hundred bytes).
enum class Hostile {
  scans,
  segments,
  dimensions,
  grey_65500,
  colour_53000,
  grey_53000,
  colour_37800
};
Bytes hostile_jpeg(Hostile kind);
// The name make_fixture --hostile gives a kind ("scans", "grey-65500" ...), and the kind of a
// name (false for none).
std::string hostile_name(Hostile kind);
bool hostile_named(const std::string& name, Hostile* kind);

struct Pixels {
  int width = 0, height = 0, components = 0;
  Bytes samples;
};
Pixels decode_pixels(
    const Bytes& jpeg);  // full decode with libjpeg defaults; on a libjpeg error: components = 0
                         // (samples interleaved, output colour space: gray, RGB or CMYK)
// Quantized DCT coefficients per component, plus the quantization tables and sampling factors.
struct Coefficients {
  int width = 0, height = 0;
  std::vector<int> h_samp, v_samp, quant_slot;
  std::vector<std::vector<short>> blocks;
  std::vector<std::vector<unsigned short>> quant_tables;
};
// quant_tables is indexed by slot (empty where unused); blocks[c] holds width_in_blocks x
// height_in_blocks blocks of 64 coefficients in natural order, row by row. On a libjpeg error: no
// blocks.
Coefficients read_coefficients(const Bytes& jpeg);
bool same_coefficients(
    const Bytes& a,
    const Bytes& b);  // image size, sampling, quant tables and every coefficient equal
int warning_count_of(const Bytes& jpeg);  // libjpeg warnings raised by a full decode (for choosing
                                          // fixtures); -1 on an error
// The codes (JWRN_...) of the warnings a full decode raises, in order; {-1} on an error.
std::vector<int> warning_codes_of(const Bytes& jpeg);

// Structure queries by walking the marker bytes.
bool is_progressive(const Bytes& jpeg);       // SOF2 present
bool has_restart_markers(const Bytes& jpeg);  // DRI with nonzero interval or RSTn in the data
int sof_marker(const Bytes& jpeg);            // 0xC0, 0xC1, 0xC2 ...; 0 when there is none
size_t bytes_after_eoi(const Bytes& jpeg);    // 0 when the file ends at its EOI (or has none)
bool uses_standard_huffman_tables(
    const Bytes& jpeg);  // every DHT equals the JPEG standard's example tables (K.3)

// Files and processes.
Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data, mode_t mode = 0644);
std::string make_scratch_dir();  // a fresh directory under $TMPDIR or /tmp; caller removes it
void remove_tree(const std::string& path);
// A scratch directory for the scope of the object.
struct ScratchDir {
  std::string path = make_scratch_dir();
  ScratchDir() = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { remove_tree(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};
std::vector<std::string> list_dir(const std::string& dir);  // names, sorted, without . and ..
Bytes text_bytes(const std::string& text);
std::string text_of(const Bytes& bytes);
std::string real_path(const std::string& path);  // realpath(3); throws when it fails
// The path of a program found in PATH (or the usual system directories), or "" when there is none.
std::string find_program(const std::string& name);
// The text with every character that means something in a regular expression escaped.
std::string quote_regex(const std::string& text);

// A relative path to `name` whose directory part ("./" repeated, after ".//" for an odd
// length) is exactly directory_part bytes long: as long an argument as needed for a file of the
// working directory.
std::string padded_path(const std::string& name, size_t directory_part);

// krimpel's temporary outputs: krimpel-UID-PID-XXXXXX.tmp beside the target, the six X replaced
// by letters and digits chosen at random. temp_name_for gives the pattern itself, as long as
// every name of that process; is_temp_name_for tells whether a name is one of them.
std::string temp_name_for(pid_t pid);
bool is_temp_name_for(const std::string& name, pid_t pid);
// Whether a name looks like a temporary output of krimpel (krimpel-*.tmp), whoever made it.
bool is_temp_name(const std::string& name);
std::vector<std::string> temp_files_in(const std::string& dir);     // names, sorted
std::vector<std::string> temp_files_below(const std::string& top);  // paths, in any directory below

// What became of a user's file after a run: its original bytes, or a complete JPEG that took its
// place (it decodes without a warning) with the original's coefficients (lossless), or, where
// lossy results are allowed, other coefficients with the same size in pixels and components; or
// none of these. (Pixels are not compared directly: libjpeg smooths the blocks of an incomplete
// progressive original, which its complete sequential copy no longer needs.)
enum class Fate { original, lossless, lossy, damaged };
Fate fate_of(const Bytes& now, const Bytes& original, bool lossy_allowed);
inline bool is_optimized(Fate fate) { return fate == Fate::lossless || fate == Fate::lossy; }

struct ProcessResult {
  int exit_status = -1;
  int term_signal = 0;
  std::string out, err;
};

// One start of a program under test. The child gets the default dispositions of the
// signals tests send or provoke (a shell that starts us in the background ignores
// SIGINT), an empty signal mask and a process group of its own; then, in this order,
// its standard streams, working directory, descriptors, limits and the prepare hook.
struct Launch {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no slash
  std::string cwd;                // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;  // set in (added to) its environment
  std::string stdin_path = "/dev/null";
  bool merge_output = false;  // standard error into standard output, as a terminal shows them
  bool only_standard_descriptors = false;  // close every other descriptor before the exec
  long long file_size_limit = -1;          // RLIMIT_FSIZE in bytes; -1 leaves it as it is
  long long address_space_limit = -1;      // RLIMIT_AS in bytes
  long long descriptor_limit = -1;         // RLIMIT_NOFILE
  long long stack_limit = -1;              // RLIMIT_STACK in bytes, as ulimit -s sets it
  bool ignore_sigxfsz = false;             // then a write past the file-size limit fails with EFBIG
  // Runs in the child between fork and exec, when it already has the process id the
  // program will run with. It may end the child (_exit) or exec the program itself.
  std::function<void()> prepare;
  int timeout_seconds = 0;  // SIGKILL to its process group after this long; 0: no bound
  bool traced = false;      // stops itself for a tracer (PTRACE_TRACEME, SIGSTOP) before the exec
};
// A started program whose standard output and error go to unnamed files, so the test
// can wait, signal or trace it without ever reading a pipe.
struct Running {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;  // err_fd -1 when merged into standard output
  int timeout_seconds = 0;
  long long started_ms = 0;  // steady clock
};
// Throws when the program cannot be started (no such program, no such directory).
Running start_program(const Launch& launch);
// True once the program has written something to standard output.
bool wait_for_output(const Running& running, int timeout_ms);
// Waits for the end of the program (killing it at the launch's timeout) and collects
// its status and both outputs, and the peak resident memory of the program when asked.
ProcessResult finish_program(Running& running, long* peak_rss_kib = nullptr);
ProcessResult run_launch(const Launch& launch);
// True on the one architecture where strace and the ptrace hook inject system-call errors.
bool on_x86_64();
// run_launch of argv with standard input from /dev/null, an optional working directory and
// timeout_seconds as the bound (0: none).
ProcessResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                          int timeout_seconds = 60);

// Plus a small command-line program tests/make_fixture.cpp (CMake target make_fixture, an
// executable built with the project) that writes one JPEG through make_jpeg and insert_segments:
// make_fixture OUT.jpg [--size WxH] [--gray|--cmyk] [--sampling 420|422|444] [--quality Q]
// [--optimized] [--progressive] [--arithmetic] [--restart N] [--no-jfif] [--adobe] [--seed N]
// [--exif BYTES]
// [--com TEXT] [--iptc BYTES] [--icc BYTES] [--xmp BYTES] [--tail BYTES] (segments inserted in the
// order the options are given); make_fixture OUT.jpg --hostile NAME writes one of the hostile_jpeg
// files instead (NAME as hostile_name gives it), and make_fixture OUT.jpg --phone
// motion|ultra_hdr|iphone_hdr|samsung one of the phone photos of phone_photos.h. And make_fixture
// --samples DIR writes a handful of varied sample photos (a few hundred KB in all: baseline 4:2:0
// with Exif, progressive, grayscale, 4:4:4 with a comment, CMYK) into DIR for the README's demo.
