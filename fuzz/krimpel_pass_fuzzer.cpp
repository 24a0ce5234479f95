// Fuzz harness for krimpel's file pass: option bytes and a file, run through the
// program's own parser and argument loop between two known-good files, then checked
// as a user would: no temporary left, every original intact or validly replaced
// with the segments it should keep, and standard output made of result lines in
// their grammar; with --json, the same run again, whose objects must tell what the
// lines told. Built with KRIMPEL_FUZZ_PROGRESSIVE, it is the --progressive harness:
// every input runs with the option, and the images are smaller, for the search
// tries dozens of layouts of each.
#include <getopt.h>
#include <regex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "krimpel.h"
#include "support.h"

namespace {

// Layout of an input: four option bytes, then the file's bytes.
constexpr size_t option_byte_count = 4;
// Images above this many pixels are skipped, as libjpeg-turbo's own fuzzers skip
// them: the program rightly allocates whatever a header asks for, and a fuzz run
// must stay within its memory limit and keep its pace.
#ifdef KRIMPEL_FUZZ_PROGRESSIVE
constexpr bool progressive_harness = true;
constexpr unsigned long long max_pixels = 1ull << 16;
#else
constexpr bool progressive_harness = false;
constexpr unsigned long long max_pixels = 1ull << 18;
#endif
// Progressive files with thousands of tiny scans are slow to decode, not wrong.
constexpr int max_scans = 500;

struct FuzzOptions {
  bool lossy, dry_run, force, strip_all, strip_com, strip_exif, strip_iptc, use_dest;
  bool overwrite, existing_target, keep_times, verbose, quiet, totals, twice, progressive;
  bool keep_all, two_jobs, json;
  int quality;
};

FuzzOptions decode_options(const unsigned char* bytes) {
  FuzzOptions o{};
  o.lossy = bytes[0] & 0x01;
  o.dry_run = bytes[0] & 0x02;
  o.force = bytes[0] & 0x04;
  o.strip_all = bytes[0] & 0x08;
  o.strip_com = bytes[0] & 0x10;
  o.strip_exif = bytes[0] & 0x20;
  o.strip_iptc = bytes[0] & 0x40;
  o.use_dest = bytes[0] & 0x80;
  // Below 0 and above 100 too: the parser clamps. The byte's top bit adds --keep=all.
  o.quality = static_cast<int>(bytes[1] & 0x7F) - 20;
  o.keep_all = bytes[1] & 0x80;
  o.overwrite = bytes[2] & 0x01;
  o.existing_target = bytes[2] & 0x02;
  o.keep_times = bytes[2] & 0x04;
  o.verbose = bytes[2] & 0x08;
  o.quiet = bytes[2] & 0x10;
  o.totals = bytes[2] & 0x20;
  o.twice =
      bytes[2] & 0x40;  // the file argument given twice: the second run meets the first's result
  o.two_jobs = bytes[2] & 0x80;  // -j 2
  o.json = bytes[3] & 0x01;      // the run again with --json, compared
  o.progressive = progressive_harness;
  return o;
}

std::string scratch_dir;  // per process: files of one input, emptied after it
std::string dest_dir;     // scratch_dir/dest, the -d directory
Bytes reference_jpeg;     // valid, with standard Huffman tables: it always shrinks losslessly
// Processed first, with tables of its own (optimized Huffman tables, unusual
// quantization): whatever of it the codec objects keep must not reach the next file.
Bytes lead_jpeg;
const Bytes existing_bytes = {'n', 'o', 't', ' ', 'm', 'i', 'n', 'e'};

// ---- header probe: a decompressor of our own, told to keep the same markers
// as the pass, so it reads the header exactly as the pass will.
struct ProbeErrors {
  jpeg_error_mgr std_mgr;
  std::jmp_buf jump_buffer;
};

extern "C" void probe_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ProbeErrors*>(cinfo->err)->jump_buffer, 1);
}
extern "C" void probe_output_message(j_common_ptr) {}

jpeg_decompress_struct probe;
ProbeErrors probe_errors;
// The program's own run record, with its codec objects made once, as main makes them.
Run run;
unsigned long long probed_pixels = 0;  // written after the setjmp: process-wide, not a local

// True unless the header announces an image too large for a fuzz run. A header
// that fails here fails the same way in the pass, which is worth running.
bool header_within_limits(const unsigned char* data, size_t size) {
  probed_pixels = 0;
  if (setjmp(probe_errors.jump_buffer)) {
    jpeg_abort_decompress(&probe);
    return true;
  }
  jpeg_mem_src(&probe, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&probe, JPEG_COM, 0xFFFF);
  jpeg_save_markers(&probe, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&probe, JPEG_APP0 + 13, 0xFFFF);
  jpeg_read_header(&probe, TRUE);
  probed_pixels = static_cast<unsigned long long>(probe.image_width) * probe.image_height;
  jpeg_abort_decompress(&probe);
  return probed_pixels <= max_pixels;
}

int scan_count(const unsigned char* data, size_t size) {
  int scans = 0;
  for (size_t i = 0; i + 1 < size; ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xDA) ++scans;
  return scans;
}

bool is_mpf(const Segment& s) {
  return s.code == JPEG_APP0 + 2 && s.data.size() >= 4 && std::memcmp(s.data.data(), "MPF", 4) == 0;
}

// An XMP packet with a container directory, whose lengths --keep=all rewrites in place.
bool is_container_xmp(const Segment& s) {
  static const std::string identifier("http://ns.adobe.com/xap/1.0/\0", 29),
      container = "http://ns.google.com/photos/1.0/container/";
  const std::string text(s.data.begin(), s.data.end());
  return s.code == JPEG_APP0 + 1 && text.compare(0, identifier.size(), identifier) == 0 &&
         text.find(container) != std::string::npos;
}

// An MPF segment keeps its size, but --keep=all rewrites its offsets for the new file;
// a container XMP keeps its size, and its lengths are rewritten for the pictures after the
// primary that --keep=all optimizes.
bool same_segment(const Segment& a, const Segment& b) {
  const bool rewritten = (is_mpf(a) && is_mpf(b)) || (is_container_xmp(a) && is_container_xmp(b));
  return a.code == b.code && (a.data == b.data || (rewritten && a.data.size() == b.data.size()));
}

[[noreturn]] void violation(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "%s: %s: %s\n",
               progressive_harness ? "krimpel_progressive_fuzzer" : "krimpel_pass_fuzzer",
               what.c_str(), path.c_str());
  std::abort();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// ---- kept segments: the rule as a user reads it. COM, IPTC (APP13) and Exif
// (APP1 beginning with "Exif\0\0") are kept unless an option strips them; with
// --keep=all so is every other application segment but the JFIF (APP0 "JFIF\0")
// and Adobe (APP14 "Adobe") headers, which the library writes itself; without it
// every other one is dropped; the kept ones keep their bytes and order.
bool begins(const Segment& s, const char* identifier, size_t n) {
  return s.data.size() >= n && std::memcmp(s.data.data(), identifier, n) == 0;
}

bool is_library_header(const Segment& s) {
  return (s.code == JPEG_APP0 && begins(s, "JFIF\0", 5)) ||
         (s.code == JPEG_APP0 + 14 && begins(s, "Adobe", 5));
}

bool is_kept_kind(int code, const FuzzOptions& o) {
  return code == JPEG_COM || code == JPEG_APP0 + 1 || code == JPEG_APP0 + 13 ||
         (o.keep_all && code >= JPEG_APP0 && code <= JPEG_APP0 + 15);
}

bool kept_under(const Segment& s, const FuzzOptions& o) {
  switch (s.code) {
    case JPEG_COM: return !o.strip_all && !o.strip_com;
    case JPEG_APP0 + 13: return !o.strip_all && !o.strip_iptc;
    case JPEG_APP0 + 1:
      if (begins(s, "Exif\0\0", 6)) return !o.strip_all && !o.strip_exif;
      return o.keep_all;
    default: return o.keep_all && !is_library_header(s);
  }
}

// Whether the bytes after the first SOS hold what looks like a marker of a kept
// kind (between scans, or before the EOI): the decoder may save those too, at a
// moment that depends on the mode, so the header's list is then only a prefix.
bool kept_kind_after_first_scan(const Bytes& jpeg, const FuzzOptions& o) {
  size_t i = 0;
  while (i + 1 < jpeg.size() && !(jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)) ++i;
  for (i += 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && is_kept_kind(jpeg[i + 1], o)) return true;
  return false;
}

std::string segment_list(const std::vector<Segment>& segments) {
  std::string text;
  char item[32];
  for (const Segment& s : segments) {
    std::snprintf(item, sizeof item, " %02X:%zu", s.code, s.data.size());
    text += item;
  }
  return text.empty() ? " (none)" : text;
}

// The result's kept segments are the original's that the options keep: the same
// codes, bytes and order. Exactly so for an original that decodes cleanly and has
// nothing of a kept kind after its header; for a damaged one, whose header the
// decoder may read further than a plain walk does, the walk's list must begin
// the result's.
void check_kept_segments(const std::string& path, const Bytes& original, const Bytes& result,
                         const FuzzOptions& o) {
  std::vector<Segment> expected, kept;
  for (const Segment& s : metadata_segments(original))
    if (kept_under(s, o)) expected.push_back(s);
  for (const Segment& s : metadata_segments(result)) {
    if (!is_kept_kind(s.code, o) || is_library_header(s)) continue;
    if (!kept_under(s, o)) violation("segment kept against the options:" + segment_list({s}), path);
    kept.push_back(s);
  }
  const bool exact = warning_count_of(original) == 0 && !kept_kind_after_first_scan(original, o);
  const bool as_expected =
      exact ? kept.size() == expected.size() &&
                  std::equal(expected.begin(), expected.end(), kept.begin(), same_segment)
            : kept.size() >= expected.size() &&
                  std::equal(expected.begin(), expected.end(), kept.begin(), same_segment);
  if (!as_expected)
    violation("kept segments" + segment_list(kept) + ", expected" + segment_list(expected) +
                  (exact ? "" : " first"),
              path);
}

Bytes after_eoi(const Bytes& jpeg) {
  return Bytes(jpeg.end() - static_cast<std::ptrdiff_t>(bytes_after_eoi(jpeg)), jpeg.end());
}

// What followed the original's image: carried over with --keep=all, byte for byte
// unless the original's MPF segment or container XMP names pictures there, which may
// then be optimized (the trailer never grows); with -f carried byte for byte; otherwise
// gone, which only padding (only 0x00 or only 0xFF bytes) or stripping everything
// allows. Judged for originals that decode cleanly, where the end a plain walk finds is
// the decoder's.
void check_trailer(const std::string& path, const Bytes& original, const Bytes& result,
                   const FuzzOptions& o) {
  const Bytes tail = after_eoi(original);
  if (tail.empty() || warning_count_of(original) != 0) return;
  if (o.keep_all) {
    const Bytes carried = after_eoi(result);
    if (carried == tail) return;
    bool indexed = false;
    for (const Segment& s : metadata_segments(original))
      indexed = indexed || is_mpf(s) || is_container_xmp(s);
    if (!indexed || carried.size() > tail.size())
      violation("data after the image not carried over", path);
    return;
  }
  const bool padding = std::all_of(tail.begin(), tail.end(), [](int b) { return b == 0; }) ||
                       std::all_of(tail.begin(), tail.end(), [](int b) { return b == 0xFF; });
  const bool strips_everything = o.strip_all || (o.strip_com && o.strip_exif && o.strip_iptc);
  if (padding || strips_everything) return;
  if (!o.force) violation("data after the image dropped", path);
  if (after_eoi(result) != tail) violation("data after the image not carried over by -f", path);
}

// A file that took the place of `original`: complete (its coefficients read
// without an error), smaller unless forced, with the coefficients unchanged when
// the run was lossless (whichever scan layout --progressive chose), with the
// original's kept segments and no others, and decodable to pixels of the same
// size whenever the original is. (libjpeg transcodes some samplings losslessly
// that it cannot decode to pixels.)
void check_result(const std::string& path, const Bytes& original, const FuzzOptions& o) {
  const Bytes result = read_file(path);
  if (read_coefficients(result).blocks.empty()) violation("result is not a complete JPEG", path);
  const Pixels before = decode_pixels(original);
  if (before.components != 0) {
    const Pixels pixels = decode_pixels(result);
    if (pixels.components == 0) violation("result does not decode", path);
    if (before.width != pixels.width || before.height != pixels.height)
      violation("result has other dimensions", path);
  }
  if (result.size() >= original.size() && !o.force) violation("result is not smaller", path);
  if (!o.lossy && !read_coefficients(original).blocks.empty() &&
      !same_coefficients(original, result))
    violation("lossless result changed the coefficients", path);
  check_kept_segments(path, original, result, o);
  check_trailer(path, original, result, o);
}

// What must hold for one file argument after the run: the input untouched or
// replaced by a result; under -d the input always untouched and the target
// either what it was or a result.
void check_file(const std::string& name, const Bytes& original, const FuzzOptions& o,
                bool target_existed) {
  const std::string input = scratch_dir + "/" + name;
  const Bytes input_now = read_file(input);
  if (!o.use_dest || o.dry_run) {
    if (o.dry_run && input_now != original) violation("dry run changed the input", input);
    if (input_now != original) check_result(input, original, o);
    return;
  }
  if (input_now != original) violation("input changed although -d was given", input);
  const std::string target = dest_dir + "/" + name;
  if (!file_exists(target)) return;
  const Bytes target_now = read_file(target);
  if (target_existed && target_now == existing_bytes) return;
  if (target_existed && !o.overwrite) violation("existing target replaced without -o", target);
  check_result(target, original, o);
}

// Only the files the harness wrote, the targets and the -d directory may be left.
void check_no_strays() {
  for (const std::string& name : list_dir(scratch_dir))
    if (name != "lead.jpg" && name != "in.jpg" && name != "ref.jpg" && name != "dest")
      violation("stray file", name);
  for (const std::string& name : list_dir(dest_dir))
    if (name != "lead.jpg" && name != "in.jpg" && name != "ref.jpg")
      violation("stray file under -d", name);
}

// ---- the result lines: standard output of the run must be the file arguments'
// lines, in order, each in the grammar a user's script reads. Built as one POSIX
// extended regular expression over the whole output (glibc's matcher does not
// recurse per character, so long verbose lines are no risk); quote_regex escapes
// the same characters for it as for std::regex.

// One file's line, or its open part when the file was abandoned for an existing
// target (the next line then continues it). `known` names a file the harness made
// itself: valid, of the given header, read without a message; `input_size` is the
// size its sizes piece must show, or -1 when any.
std::string line_pattern(const std::string& name, const FuzzOptions& o, bool known,
                         const std::string& known_header, long input_size, bool may_stay_open) {
  // A codec message of verbose mode, anywhere after the name.
  const std::string m = o.verbose && !known ? "( \\([^\n]*\\) )*" : "";
  const std::string error = " \\[ERROR\\]\n";
  const std::string compress_error = " \\[Compress ERROR\\]\n";
  const std::string in_size = input_size >= 0 ? std::to_string(input_size) : "[0-9]+";
  const std::string result =
      in_size + " --> [0-9]+ bytes \\(-?[0-9]+\\.[0-9]{2}%\\), " + "(optimized|skipped)\\.\n";
  // What may end a pass once its status is written.
  std::string ends = result;
  if (!known) ends += "|" + compress_error + "|" + error;
  if (may_stay_open) ends += "|";
  std::string tail = "(" + ends + ")";
  if (o.lossy && o.verbose) tail = "(\\(retry w/lossless\\) " + m + ")?" + tail;
  if (known) return quote_regex(name + " " + known_header + " [OK] ") + tail;
  const std::string header =
      "[0-9]+x[0-9]+ [0-9]+bit " + m + "(Exif/IPTC|Exif|IPTC|Adobe|JFIF|Unknown) " + m;
  return quote_regex(name + " ") + m + "(" + error + "|" + header + "(" + error +
         "| \\[(OK|WARNING)\\] " + m + tail + "))";
}

// Standard output of the run, captured in an unnamed file.
int stdout_capture = -1;

void start_capture() {
  std::fflush(stdout);
  if (ftruncate(stdout_capture, 0) != 0 || lseek(stdout_capture, 0, SEEK_SET) != 0) std::abort();
}

std::string captured_output() {
  std::fflush(stdout);
  std::string text;
  char chunk[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(stdout_capture, chunk, sizeof chunk, at)) > 0; at += n)
    text.append(chunk, static_cast<size_t>(n));
  return text;
}

void check_output_grammar(const std::string& out, const std::string& pattern) {
  regex_t compiled;
  if (regcomp(&compiled, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
    violation("harness: bad pattern", pattern);
  const bool matches = regexec(&compiled, out.c_str(), 0, nullptr, 0) == 0;
  regfree(&compiled);
  if (!matches || out.find('\0') != std::string::npos)
    violation("standard output out of grammar:\n" + out + "\nexpected", pattern);
}

void empty_dir(const std::string& dir) {
  for (const std::string& name : list_dir(dir)) unlink((dir + "/" + name).c_str());
}

void remove_scratch() { remove_tree(scratch_dir); }

// The program's own argument loop and totals (krimpel_main), without its
// start-up and exit.
// argv ends in a null pointer, as main's does.
void run_program_loop(std::vector<char*>& argv) {
  const int argc = static_cast<int>(argv.size()) - 1;
  optind = 0;  // a full restart of getopt's scan
  // Every command line the harness makes is valid: a parse that would end the
  // run is a fault of the harness.
  if (parse_command_line(argc, argv.data(), run.settings).end != ParseEnd::run_files) std::abort();
  publish_settings(run.settings);
  run.totals = RunTotals{};
  process_file_arguments(run, argc, argv.data());
  report_totals(run.settings, run.totals);
}

// ---- --json: the run again with the option, its output read by a JSON reader
// of the harness's own (strict: valid UTF-8, no raw control characters, numbers
// in JSON's grammar), and each object rendered back into the line it stands for.

struct Json {
  enum Kind { null, boolean, number, string, array, object } kind = null;
  std::string text;  // a number's token, a string's bytes (\udcXX gives byte XX)
  bool truth = false;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json* find(const std::string& name) const {
    for (const auto& member : members)
      if (member.first == name) return &member.second;
    return nullptr;
  }
};

// The length of the well-formed UTF-8 sequence at `at`, or 0 (Unicode's table of
// well-formed byte sequences).
size_t utf8_length(const std::string& s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = byte(at);
  if (b < 0x80) return 1;
  size_t length;
  unsigned low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    low = b == 0xE0 ? 0xA0 : 0x80;
    high = b == 0xED ? 0x9F : 0xBF;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    low = b == 0xF0 ? 0x90 : 0x80;
    high = b == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (at + length > s.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

struct JsonReader {
  const std::string& s;
  size_t at = 0;
  const char* fault = nullptr;

  bool fail(const char* why) {
    if (!fault) fault = why;
    return false;
  }
  bool eat(char c) {
    if (at < s.size() && s[at] == c) return ++at, true;
    return false;
  }
  bool digits() {
    const size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    return at > from;
  }
  bool number(Json& v) {
    const size_t from = at;
    eat('-');
    if (!eat('0') && !digits()) return fail("bad number");
    if (eat('.') && !digits()) return fail("bad fraction");
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return fail("bad exponent");
    }
    v.kind = Json::number;
    v.text = s.substr(from, at - from);
    return true;
  }
  bool hex4(unsigned& code) {
    if (at + 4 > s.size()) return fail("cut-short escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[at++];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return fail("bad \\u escape");
      code = code * 16 + static_cast<unsigned>(d);
    }
    return true;
  }
  void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool escape(std::string& out) {
    if (at >= s.size()) return fail("cut-short escape");
    const char c = s[at++];
    const char* plain = std::strchr("\"\\/bfnrt", c);
    if (c != 'u') {
      if (!plain || c == '\0') return fail("bad escape");
      out += "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
      return true;
    }
    unsigned code;
    if (!hex4(code)) return false;
    if (code >= 0xDC80 && code <= 0xDCFF) {  // a byte that is no UTF-8: the byte itself
      out += static_cast<char>(code & 0xFF);
      return true;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low;
      if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
        return fail("lone high surrogate");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return fail("lone low surrogate outside \\udc80..\\udcff");
    }
    append_utf8(out, code);
    return true;
  }
  bool string(std::string& out) {
    if (!eat('"')) return fail("string expected");
    while (at < s.size() && s[at] != '"') {
      const unsigned char b = static_cast<unsigned char>(s[at]);
      if (b < 0x20) return fail("raw control character in a string");
      if (b == '\\') {
        ++at;
        if (!escape(out)) return false;
        continue;
      }
      const size_t length = utf8_length(s, at);
      if (length == 0) return fail("not UTF-8");
      out.append(s, at, length);
      at += length;
    }
    return eat('"') || fail("unended string");
  }
  bool word(const char* w) {
    const size_t n = std::strlen(w);
    if (s.compare(at, n, w) != 0) return false;
    at += n;
    return true;
  }
  bool value(Json& v, int depth) {
    if (depth > 8) return fail("nested too deep");
    if (at >= s.size()) return fail("value expected");
    const char c = s[at];
    if (c == '{') return object(v, depth);
    if (c == '[') {
      ++at;
      v.kind = Json::array;
      if (eat(']')) return true;
      do {
        v.items.emplace_back();
        if (!value(v.items.back(), depth + 1)) return false;
      } while (eat(','));
      return eat(']') || fail("] expected");
    }
    if (c == '"') {
      v.kind = Json::string;
      return string(v.text);
    }
    if (word("null")) return true;
    v.kind = Json::boolean;
    if (word("true")) return v.truth = true;
    if (word("false")) return true;
    v.kind = Json::null;
    return number(v);
  }
  bool object(Json& v, int depth) {
    if (!eat('{')) return fail("object expected");
    v.kind = Json::object;
    if (eat('}')) return true;
    do {
      std::string name;
      if (!string(name) || !(eat(':') || fail(": expected"))) return false;
      v.members.emplace_back(name, Json{});
      if (!value(v.members.back().second, depth + 1)) return false;
    } while (eat(','));
    return eat('}') || fail("} expected");
  }
};

// Each line of `out` one JSON object, nothing else.
std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> objects;
  for (size_t from = 0; from < out.size();) {
    const size_t end = out.find('\n', from);
    if (end == std::string::npos) violation("JSON output without its last line end", out);
    const std::string line = out.substr(from, end - from);
    JsonReader reader{line};
    objects.emplace_back();
    if (!reader.object(objects.back(), 0) || reader.at != line.size())
      violation(std::string("not a JSON object (") +
                    (reader.fault ? reader.fault : "trailing bytes") + "):",
                line);
    from = end + 1;
  }
  return objects;
}

const Json& member(const Json& object, const char* name, Json::Kind kind) {
  const Json* found = object.find(name);
  if (!found || found->kind != kind) violation(std::string("JSON object without its ") + name, "");
  return *found;
}

// What the result line of a file said, piece by piece, as its object tells it.
std::vector<std::string> line_pieces(const Json& object, const FuzzOptions& o) {
  const std::string status = member(object, "status", Json::string).text;
  std::vector<std::string> pieces = {member(object, "file", Json::string).text + " "};
  if (const Json* width = object.find("width")) {
    const int bits = std::atoi(member(object, "components", Json::number).text.c_str()) * 8;
    pieces.push_back(width->text + "x" + member(object, "height", Json::number).text + " " +
                     std::to_string(bits) + "bit ");
    pieces.push_back(member(object, "label", Json::string).text + " ");
  }
  if (const Json* warning = object.find("warning"))
    pieces.push_back(warning->truth ? " [WARNING] " : " [OK] ");
  if (o.verbose && member(object, "mode", Json::string).text == "lossy with lossless retry")
    pieces.push_back("(retry w/lossless) ");
  if (status == "optimized" || status == "skipped") {
    pieces.push_back(member(object, "input_size", Json::number).text + " --> " +
                     member(object, "output_size", Json::number).text + " bytes (" +
                     member(object, "saving_percent", Json::number).text + "%), " + status + ".\n");
  } else if (status == "error") {
    const std::string error = member(object, "error", Json::string).text;
    pieces.push_back(error == "encoding" ? " [Compress ERROR]\n" : " [ERROR]\n");
  }
  return pieces;
}

// Takes `piece` from the text at `at`, after any of the object's messages that
// come first (verbose mode shows each as " (message) ", in their order).
void take_piece(const std::string& text, size_t& at, const std::string& piece,
                const std::vector<std::string>& messages, size_t& next_message) {
  while (next_message < messages.size()) {
    const std::string shown = " (" + messages[next_message] + ") ";
    if (text.compare(at, shown.size(), shown) != 0) break;
    at += shown.size();
    ++next_message;
  }
  if (text.compare(at, piece.size(), piece) != 0)
    violation("the line does not say what the JSON object says: \"" + piece + "\" expected at " +
                  std::to_string(at) + " of",
              text);
  at += piece.size();
}

long long number_of(const Json& object, const char* name) {
  return std::atoll(member(object, name, Json::number).text.c_str());
}

// The notes a -v line shows for the JSON object, in its order: its messages, then
// what the result dropped, the line's last note before its sizes.
std::vector<std::string> line_messages(const Json& object) {
  std::vector<std::string> messages;
  for (const Json& m : member(object, "messages", Json::array).items) messages.push_back(m.text);
  const Json* dropped = object.find("dropped");
  if (dropped && !dropped->members.empty()) {
    std::string note = "dropped";
    for (const auto& [kind, bytes] : dropped->members)
      note += (note.size() > 7 ? ", " : " ") + kind + " " + bytes.text;
    messages.push_back(note);
  }
  return messages;
}

// Whether `rest`, the text after the files' lines, is the totals line of the totals
// object over `files` files (nothing under -q).
bool tells_totals(const std::string& rest, const Json& totals, long long files, bool quiet) {
  const std::string kib = member(totals, "saved_kib", Json::number).text;
  if (quiet) return rest.empty();
  const auto shown = [&](const std::string& figure) {
    return "Average compression (" + std::to_string(files) + " files): " + figure + "% (" + kib +
           "k)\n";
  };
  // An average of no files is null, and "nan" or "-nan" in the line.
  const Json* average = totals.find("average_saving_percent");
  if (average && average->kind == Json::null) return rest == shown("nan") || rest == shown("-nan");
  return rest == shown(member(totals, "average_saving_percent", Json::number).text);
}

// The JSON run's objects against the text run's lines: the same files in the
// same order, each line rebuilt from its object; the totals object against the
// totals line and against the objects it sums.
void compare_stories(const std::string& text, const std::string& json, const FuzzOptions& o,
                     size_t file_count) {
  const std::vector<Json> objects = json_lines(json);
  // -q drops the totals line, but keeps the object a script reads.
  const bool totals_shown = o.totals;
  if (objects.size() != file_count + (totals_shown ? 1 : 0))
    violation("JSON objects for another number of files:\n" + json + "against", text);
  size_t at = 0;
  long long input_bytes = 0, output_bytes = 0, files = 0;
  for (size_t i = 0; i < file_count; ++i) {
    const Json& object = objects[i];
    const std::vector<std::string> messages =
        o.verbose ? line_messages(object) : std::vector<std::string>{};
    size_t next_message = 0;
    for (const std::string& piece : line_pieces(object, o))
      take_piece(text, at, piece, messages, next_message);
    take_piece(text, at, "", messages, next_message);
    if (next_message != messages.size())
      violation("a message of the JSON object missing from the line: " + messages[next_message],
                text);
    const std::string status = member(object, "status", Json::string).text;
    if (status == "optimized" || status == "skipped") {
      ++files;
      input_bytes += number_of(object, "input_size");
      output_bytes += number_of(object, status == "optimized" ? "output_size" : "input_size");
    }
  }
  if (totals_shown) {
    const Json& totals = member(objects.back(), "totals", Json::object);
    if (number_of(totals, "files") != files || number_of(totals, "input_bytes") != input_bytes ||
        number_of(totals, "output_bytes") != output_bytes ||
        number_of(totals, "saved_bytes") != input_bytes - output_bytes)
      violation("the totals object does not sum its files:\n" + json, "");
    if (!tells_totals(text.substr(at), totals, files, o.quiet))
      violation("the totals line does not say what the totals object says:\n" + json, text);
  } else if (at != text.size()) {
    violation("text after the last line the JSON objects tell of", text);
  }
}

// The bytes of every file a run may leave, in a fixed order (empty for one that
// is not there), and those the text run of the current input left.
std::vector<Bytes> files_left() {
  std::vector<Bytes> files;
  for (const std::string& dir : {scratch_dir, dest_dir})
    for (const char* name : {"lead.jpg", "in.jpg", "ref.jpg"}) {
      const std::string path = dir + "/" + name;
      files.push_back(file_exists(path) ? read_file(path) : Bytes{});
    }
  return files;
}
std::vector<Bytes> text_run_files;

// The program's name and the options of the fuzzed command line, before its files.
std::vector<std::string> command_line(const FuzzOptions& o, bool json) {
  std::vector<std::string> args = {"krimpel"};
  if (o.lossy) args.push_back("-m" + std::to_string(o.quality));
  if (o.dry_run) args.push_back("-n");
  if (o.force) args.push_back("-f");
  if (o.strip_all) args.push_back("--strip-all");
  if (o.strip_com) args.push_back("--strip-com");
  if (o.strip_exif) args.push_back("--strip-exif");
  if (o.strip_iptc) args.push_back("--strip-iptc");
  if (o.use_dest) args.push_back("--dest=" + dest_dir);
  if (o.overwrite) args.push_back("-o");
  if (o.keep_times) args.push_back("-p");
  if (o.verbose) args.push_back("-v");
  if (o.quiet) args.push_back("-q");
  if (o.totals) args.push_back("-t");
  if (o.progressive) args.push_back("--progressive");
  if (o.keep_all) args.push_back("--keep=all");
  if (o.two_jobs) args.push_back("-j2");
  if (json) args.push_back("--json");
  return args;
}

// One run of the command line over fresh copies of the three files, checked
// for what it left behind: the text run in full, the --json run against the
// text run's files. Returns its standard output.
std::string run_and_check(const FuzzOptions& o, const Bytes& original, bool json) {
  // Absolute paths: the working directory stays where libFuzzer writes its artifacts.
  const std::string lead = scratch_dir + "/lead.jpg";
  const std::string input = scratch_dir + "/in.jpg";
  const std::string reference = scratch_dir + "/ref.jpg";
  write_file(lead, lead_jpeg, 0644);
  write_file(input, original, 0640);
  write_file(reference, reference_jpeg, 0644);
  const bool target_existed = o.use_dest && o.existing_target;
  if (target_existed) write_file(dest_dir + "/in.jpg", existing_bytes);

  std::vector<std::string> args = command_line(o, json);
  args.push_back(lead);
  args.push_back(input);
  if (o.twice) args.push_back(input);
  args.push_back(reference);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  start_capture();
  run_program_loop(argv);
  std::string out = captured_output();  // returned: not const, so that it moves

  if (!json) {
    // The lines: the two known files always end theirs; the input's may stay open
    // only where a target exists that -o does not allow to replace.
    const bool refusable = o.use_dest && !o.dry_run && !o.overwrite;
    std::string lines = line_pattern(lead, o, true, "24x16 24bit JFIF ",
                                     static_cast<long>(lead_jpeg.size()), false);
    lines += line_pattern(input, o, false, "", static_cast<long>(original.size()), refusable);
    // Given twice, the second run reads the first one's result in place.
    if (o.twice) lines += line_pattern(input, o, false, "", -1, refusable);
    lines += line_pattern(reference, o, true, "40x24 24bit JFIF ",
                          static_cast<long>(reference_jpeg.size()), false);
    if (o.totals && !o.quiet)
      lines += "Average compression \\([0-9]+ files\\): -?[0-9]+\\.[0-9]{2}% \\(-?[0-9]+k\\)\n";
    check_output_grammar(out, lines);
  }

  check_no_strays();
  // The --json run must leave exactly the files the text run left.
  const std::vector<Bytes> left = files_left();
  if (json) {
    if (left != text_run_files) violation("the --json run left other files", scratch_dir);
    empty_dir(dest_dir);
    return out;
  }
  text_run_files = left;
  check_file("lead.jpg", lead_jpeg, o, false);
  check_file("in.jpg", original, o, target_existed);
  check_file("ref.jpg", reference_jpeg, o, false);
  // The file after a failed one must still be processed: it always shrinks.
  if (!o.dry_run) {
    const std::string ref_target = (o.use_dest ? dest_dir : scratch_dir) + "/ref.jpg";
    if (read_file(ref_target) == reference_jpeg)
      violation("the next file was not optimized", ref_target);
  }
  empty_dir(dest_dir);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The result lines go to an unnamed file, checked after every input; libFuzzer
  // reports on stderr.
  stdout_capture = memfd_create("krimpel-fuzz-stdout", MFD_CLOEXEC);
  if (stdout_capture < 0 || dup2(stdout_capture, STDOUT_FILENO) < 0) std::abort();
  scratch_dir = make_scratch_dir();
  dest_dir = scratch_dir + "/dest";
  if (mkdir(dest_dir.c_str(), 0700) != 0) std::abort();
  std::atexit(remove_scratch);
  ImageSpec recipe;
  recipe.width = 40;
  recipe.height = 24;
  reference_jpeg = make_jpeg(recipe);
  ImageSpec lead;
  lead.width = 24;
  lead.height = 16;
  lead.quality = 23;
  lead.optimized = true;
  lead.h_samp = lead.v_samp = 1;
  lead.seed = 7;
  lead_jpeg = make_jpeg(lead);
  probe.err = jpeg_std_error(&probe_errors.std_mgr);
  jpeg_create_decompress(&probe);
  probe_errors.std_mgr.error_exit = probe_error_exit;
  probe_errors.std_mgr.output_message = probe_output_message;
  create_codec_objects(run.codecs);
  // As krimpel_main: the searches of a run without -j share one pool of threads.
  if (progressive_harness) run.pool = start_codec_pool(usable_processors());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < option_byte_count) return 0;
  const unsigned char* file_data = data + option_byte_count;
  const size_t file_size = size - option_byte_count;
  if (scan_count(file_data, file_size) > max_scans || !header_within_limits(file_data, file_size))
    return 0;
  const FuzzOptions o = decode_options(data);
  const Bytes original(file_data, file_data + file_size);
  const std::string text = run_and_check(o, original, false);
  if (o.json) compare_stories(text, run_and_check(o, original, true), o, o.twice ? 4 : 3);
  return 0;
}
