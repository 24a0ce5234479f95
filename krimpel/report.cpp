// The one writer of a file's result line and of the notices of a file that ends
// without a result, and the run's totals. The line grows as the work goes on:
// standard output is flushed after the pieces that precede slow work (the name,
// the header and the status), and nowhere else. With --json the pieces are
// recorded instead, and each file's object, and the totals object, is written
// whole at the end.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krimpel.h"

namespace {

// Set once a text written to standard output with write(2) (a JSON object, a
// finished file's texts under -j) did not get there whole; stdio's own error
// indicator covers what went through stdio. Process-wide as standard output
// is: -j's workers read it to take no more files.
std::atomic<bool> standard_output_lost_flag{false};

// The 100.0 makes the whole expression floating point: 1000 bytes to 750 gives 25.0, and a file
// that grew from 1000 to 1100 gives -10.0. An input size of zero has no percentage, so report_end
// asks for one only above zero.
double saving_percent(long input_size, long output_size) {
  return (input_size - output_size) * 100.0 / input_size;
}

// The length of the well-formed UTF-8 sequence at `at` (at most `left` bytes),
// or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
int utf8_sequence(const unsigned char* at, size_t left) {
  const unsigned char b = at[0];
  int length;
  // These bounds fit most lead bytes; the four special leads below narrow one end, which rules out
  // the forbidden forms without decoding the code point.
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF)
    length = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    // E0 with a second byte below A0 would encode a value below 0x800, which fits in two bytes.
    if (b == 0xE0) low = 0xA0;
    // ED followed by A0 or more would be a surrogate, D800 to DFFF.
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    // F0 with a second byte below 90 would encode a value below 0x10000, which fits in three
    // bytes.
    if (b == 0xF0) low = 0x90;
    // F4 90 would already be 0x110000, one past the last code point.
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This comes before at[1] is read, so a sequence cut off by the end of the text is refused
  // without reading past it.
  if (left < static_cast<size_t>(length)) return 0;
  if (at[1] < low || at[1] > high) return 0;
  for (int i = 2; i < length; ++i)
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  return length;
}

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::optimized: return "optimized";
    case Outcome::skipped: return "skipped";
    case Outcome::error: return "error";
    case Outcome::exists: return "exists";
    case Outcome::not_regular: return "not a regular file";
    case Outcome::changed: return "changed while read";
    case Outcome::directory: return "directory";
    case Outcome::up_to_date: return "up_to_date";
    case Outcome::copied: return "copied";
    case Outcome::none: break;
  }
  return "error";
}

// Each member brings its own leading comma, so one must already stand before it in the object.
// Negative means unknown; zero is a real size and is written as 0.
void write_json_number_or_null(FILE* out, const char* name, long value) {
  if (value < 0)
    std::fprintf(out, ",\"%s\":null", name);
  else
    std::fprintf(out, ",\"%s\":%ld", name, value);
}

// Writes a finished JSON text with one write(2) to standard output (what stdio
// holds goes first), or into the file's memory stream under -j.
void put_json(FILE* out, const char* text, size_t length) {
  if (out == stdout) {
    std::fflush(stdout);
    note_standard_output(write_bytes(STDOUT_FILENO, text, length));
  } else {
    std::fwrite(text, 1, length, out);
  }
}

}  // namespace

void note_standard_output(bool written) {
  if (!written) standard_output_lost_flag = true;
}

bool standard_output_lost() { return standard_output_lost_flag; }

bool standard_output_failed() { return standard_output_lost_flag || std::ferror(stdout) != 0; }

void write_json_string(FILE* out, const char* text) {
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  size_t left = std::strlen(text);
  std::fputc('"', out);
  while (left > 0) {
    const unsigned char b = *at;
    const int length = utf8_sequence(at, left);
    if (length == 0) {
      std::fprintf(out, "\\udc%02x", b);
      ++at;
      --left;
      continue;
    }
    if (b == '"' || b == '\\')
      std::fprintf(out, "\\%c", b);
    else if (b < 0x20)
      std::fprintf(out, "\\u%04x", b);
    else
      std::fwrite(at, 1, static_cast<size_t>(length), out);
    at += length;
    left -= static_cast<size_t>(length);
  }
  std::fputc('"', out);
}

void report_coding(ResultLine& line, bool progressive) { line.progressive = progressive ? 1 : 0; }

const char* reason_code(Reason reason) {
  switch (reason) {
    case Reason::none: break;
    case Reason::not_smaller: return "not_smaller";
    case Reason::below_min_saving: return "below_min_saving";
    case Reason::data_after_image: return "data_after_image";
    case Reason::partially_refined: return "partially_refined";
    case Reason::lost_data: return "lost_data";
    case Reason::directory: return "directory";
    case Reason::target_exists: return "target_exists";
    case Reason::changed_while_read: return "changed_while_read";
    case Reason::not_regular: return "not_regular";
    case Reason::cannot_open: return "cannot_open";
    case Reason::read_error: return "read_error";
    case Reason::not_jpeg: return "not_jpeg";
    case Reason::decode_error: return "decode_error";
    case Reason::encode_error: return "encode_error";
    case Reason::write_error: return "write_error";
    case Reason::cannot_write_directory: return "cannot_write_directory";
    case Reason::cannot_replace: return "cannot_replace";
    case Reason::path_too_long: return "path_too_long";
    case Reason::cannot_make_directory: return "cannot_make_directory";
    case Reason::up_to_date: return "up_to_date";
  }
  return nullptr;
}

// A file ended well when it was optimized, skipped for its size, left whole on
// purpose (what a copy would lose is data the user has), or passed over as a
// directory; a file the decoder lost data of is held back because it is
// damaged, and that is news.
bool is_failure(Reason reason) {
  switch (reason) {
    case Reason::none:
    case Reason::not_smaller:
    case Reason::below_min_saving:
    case Reason::data_after_image:
    case Reason::partially_refined:
    case Reason::directory:
    case Reason::up_to_date: return false;
    case Reason::lost_data:
    case Reason::target_exists:
    case Reason::changed_while_read:
    case Reason::not_regular:
    case Reason::cannot_open:
    case Reason::read_error:
    case Reason::not_jpeg:
    case Reason::decode_error:
    case Reason::encode_error:
    case Reason::write_error:
    case Reason::cannot_write_directory:
    case Reason::cannot_replace:
    case Reason::path_too_long:
    case Reason::cannot_make_directory: return true;
  }
  return true;
}

bool shows_line(const Settings& settings, const ResultLine& line) {
  return !settings.only_problems || is_failure(line.reason);
}

namespace {

// The object's sizes: what was read, what was written and what that saved.
void write_json_sizes(FILE* object, const ResultLine& line, long opened_size) {
  const long input_size = line.input_size >= 0 ? line.input_size : opened_size;
  write_json_number_or_null(object, "input_size", input_size);
  write_json_number_or_null(object, "output_size", line.output_size);
  if (line.input_size > 0 && line.output_size >= 0)
    std::fprintf(object, ",\"saved_bytes\":%ld,\"saving_percent\":%0.2f",
                 line.input_size - line.output_size,
                 saving_percent(line.input_size, line.output_size));
  else
    std::fputs(",\"saved_bytes\":null,\"saving_percent\":null", object);
}

// The object's account of the coding: mode, layout, the picture's header and
// the library's warning.
void write_json_coding(FILE* object, const ResultLine& line) {
  std::fprintf(object, ",\"mode\":\"%s\"",
               !line.lossy    ? "lossless"
               : line.retried ? "lossy with lossless retry"
                              : "lossy");
  std::fprintf(object, ",\"progressive\":%s",
               line.progressive < 0 ? "null"
               : line.progressive   ? "true"
                                    : "false");
  if (line.width >= 0)
    std::fprintf(object, ",\"width\":%d,\"height\":%d,\"components\":%d", line.width, line.height,
                 line.components);
  if (line.label) {
    // The line's label ends in the blank that separates it from the status.
    size_t length = std::strlen(line.label);
    while (length > 0 && line.label[length - 1] == ' ') --length;
    std::fprintf(object, ",\"label\":\"%.*s\"", static_cast<int>(length), line.label);
  }
  if (line.warned >= 0) std::fprintf(object, ",\"warning\":%s", line.warned ? "true" : "false");
}

void write_json_dropped(FILE* object, const DroppedBytes& dropped) {
  std::fputs(",\"dropped\":{", object);
  for (int kind = 0, first = 1; kind < dropped_kind_count; ++kind) {
    if (dropped.bytes[kind] == 0) continue;
    std::fprintf(object, "%s\"%s\":%lld", first ? "" : ",", dropped_kind_name(kind),
                 dropped.bytes[kind]);
    first = 0;
  }
  std::fputc('}', object);
}

// The line's notes, one string each.
void write_json_messages(FILE* object, const ResultLine& line) {
  std::fputs(",\"messages\":[", object);
  for (size_t at = 0, first = 1; at < line.messages_length; first = 0) {
    const char* end =
        static_cast<const char*>(std::memchr(line.messages + at, '\n', line.messages_length - at));
    const size_t stop = end ? static_cast<size_t>(end - line.messages) : line.messages_length;
    char message[sizeof line.messages];
    std::memcpy(message, line.messages + at, stop - at);
    message[stop - at] = '\0';
    if (!first) std::fputc(',', object);
    write_json_string(object, message);
    at = stop + 1;
  }
  std::fputc(']', object);
}

// The fields in the order scripts have always seen them; a new one goes
// before "messages", which stays last.
void write_json_object(FILE* object, const ResultLine& line, long opened_size) {
  std::fputs("{\"file\":", object);
  // report_name has not run for a file that was never read.
  write_json_string(object, line.file ? line.file : "");
  std::fprintf(object, ",\"status\":\"%s\"", outcome_name(line.outcome));
  if (line.outcome == Outcome::error) {
    std::fputs(",\"error\":", object);
    write_json_string(object, line.error ? line.error : "unknown");
  }
  if (line.reason != Reason::none)
    std::fprintf(object, ",\"reason\":\"%s\"", reason_code(line.reason));
  write_json_sizes(object, line, opened_size);
  write_json_coding(object, line);
  if (line.output) {
    std::fputs(",\"output\":", object);
    write_json_string(object, line.output);
  }
  if (line.dropped_known) write_json_dropped(object, line.dropped);
  write_json_messages(object, line);
  std::fputs("}\n", object);
}

}  // namespace

void report_end(const Settings& settings, RunTotals& totals, ResultLine& line, long opened_size) {
  // A file passed over by -r has no status, and no object.
  if (line.outcome == Outcome::none) return;
  ++totals.outcome_counts[static_cast<int>(line.outcome)];
  if (is_failure(line.reason)) ++totals.failed_files;
  if (!line.json || !shows_line(settings, line)) return;
  char* text = nullptr;
  size_t length = 0;
  FILE* object = open_memstream(&text, &length);
  if (!object) die("not enough memory");
  write_json_object(object, line, opened_size);
  if (std::fclose(object) != 0) die("not enough memory");
  put_json(line.out, text, length);
  std::free(text);
}

// Keeps the pointer, not a copy, so file_arg must outlive report_end. In text mode, open marks a
// line still lacking its newline; report_failure and report_result clear it when they write one.
void report_name(ResultLine& line, const char* file_arg) {
  line.file = file_arg;
  if (line.json) return;
  std::fprintf(line.out, "%s ", file_arg);
  std::fflush(line.out);
  line.open = true;
}

// For JSON the numbers are copied out of dinfo, but the label is kept by pointer and must last
// until report_end. The text line gives bits per pixel at 8 per component, so three components
// print as 24bit.
void report_header(ResultLine& line, j_decompress_ptr dinfo, const char* marker_label) {
  if (line.json) {
    line.width = static_cast<int>(dinfo->image_width);
    line.height = static_cast<int>(dinfo->image_height);
    line.components = dinfo->num_components;
    line.label = marker_label;
    return;
  }
  std::fprintf(line.out, "%dx%d %dbit ", static_cast<int>(dinfo->image_width),
               static_cast<int>(dinfo->image_height), dinfo->num_components * 8);
  std::fputs(marker_label, line.out);
  std::fflush(line.out);
}

void report_note(ResultLine& line, const char* text) {
  if (!line.json) {
    std::fprintf(line.out, " (%s) ", text);
    return;
  }
  const size_t length = std::strlen(text);
  // The extra byte is the newline. A note that does not fit is dropped whole, so the list never
  // holds half a message.
  if (line.messages_length + length + 1 > sizeof line.messages) return;
  std::memcpy(line.messages + line.messages_length, text, length);
  line.messages_length += length;
  line.messages[line.messages_length++] = '\n';
}

void report_status(ResultLine& line, bool warned) {
  if (line.json) {
    line.warned = warned ? 1 : 0;
    return;
  }
  std::fputs(warned ? " [WARNING] " : " [OK] ", line.out);
  std::fflush(line.out);
}

// The flag shows in the JSON mode only for a lossy run; report_end tests lossy first.
void report_retry(ResultLine& line) {
  line.retried = true;
  if (!line.json) std::fputs("(retry w/lossless) ", line.out);
}

void report_failure(ResultLine& line, CodecFailure failure) {
  const bool decoding = failure == CodecFailure::decoding || failure == CodecFailure::not_jpeg ||
                        failure == CodecFailure::reading;
  line.outcome = Outcome::error;
  line.error = decoding ? "decoding" : "encoding";
  switch (failure) {
    case CodecFailure::decoding: line.reason = Reason::decode_error; break;
    case CodecFailure::not_jpeg: line.reason = Reason::not_jpeg; break;
    case CodecFailure::reading: line.reason = Reason::read_error; break;
    case CodecFailure::encoding: line.reason = Reason::encode_error; break;
    case CodecFailure::writing: line.reason = Reason::write_error; break;
  }
  if (line.json) return;
  std::fputs(decoding ? " [ERROR]\n" : " [Compress ERROR]\n", line.out);
  line.open = false;
}

void report_result(ResultLine& line, long input_size, long output_size, Decision decision) {
  static constexpr Outcome outcomes[] = {Outcome::optimized, Outcome::skipped, Outcome::copied};
  static constexpr const char* verdicts[] = {"optimized.\n", "skipped.\n", "copied.\n"};
  line.outcome = outcomes[static_cast<int>(decision.verdict)];
  line.reason = decision.reason;
  if (line.json) {
    line.input_size = input_size;
    line.output_size = output_size;
    return;
  }
  std::fprintf(line.out, "%ld --> %ld bytes (%0.2f%%), ", input_size, output_size,
               saving_percent(input_size, output_size));
  std::fputs(verdicts[static_cast<int>(decision.verdict)], line.out);
  line.open = false;
}

namespace {

void end_with_error_piece(ResultLine& line) {
  if (line.json) return;
  std::fputs(" [ERROR]\n", line.out);
  line.open = false;
}

}  // namespace

void report_dropped(ResultLine& line, const DroppedBytes& dropped, bool verbose) {
  line.dropped = dropped;
  line.dropped_known = true;
  if (line.json || !verbose) return;
  char text[dropped_kind_count * 32] = "dropped";
  size_t length = std::strlen(text);
  for (int kind = 0; kind < dropped_kind_count; ++kind)
    if (dropped.bytes[kind] != 0)
      length += static_cast<size_t>(std::snprintf(text + length, sizeof text - length, "%s %s %lld",
                                                  length > 7 ? "," : "", dropped_kind_name(kind),
                                                  dropped.bytes[kind]));
  if (length > 7) report_note(line, text);
}

namespace {

// The outcome and reason of a file left alone and, for a failure, its error; a
// file passed over keeps the line's.
void set_left_alone_status(ResultLine& line, LeftAlone reason) {
  auto ended = [&line](Outcome outcome, Reason why) {
    line.outcome = outcome;
    line.reason = why;
  };
  auto failed = [&line, &ended](const char* error, Reason why) {
    ended(Outcome::error, why);
    line.error = error;
  };
  switch (reason) {
    case LeftAlone::unopened: failed("cannot open", Reason::cannot_open); break;
    case LeftAlone::directory: ended(Outcome::directory, Reason::directory); break;
    case LeftAlone::not_regular: ended(Outcome::not_regular, Reason::not_regular); break;
    case LeftAlone::target_exists: ended(Outcome::exists, Reason::target_exists); break;
    case LeftAlone::changed_while_read: ended(Outcome::changed, Reason::changed_while_read); break;
    case LeftAlone::passed_over:
    case LeftAlone::link_to_dir:
    case LeftAlone::link:
    case LeftAlone::destination: break;
    case LeftAlone::path_too_long: failed("path too long", Reason::path_too_long); break;
    case LeftAlone::no_destination:
    case LeftAlone::link_in_destination:
      failed("cannot make directory", Reason::cannot_make_directory);
      break;
    case LeftAlone::dir_changed: failed("cannot open", Reason::cannot_open); break;
    case LeftAlone::up_to_date:
      line.outcome = Outcome::up_to_date;
      line.reason = Reason::up_to_date;
      break;
    case LeftAlone::not_modified: break;
    case LeftAlone::cannot_write_directory:
      failed("cannot write directory", Reason::cannot_write_directory);
      break;
    case LeftAlone::cannot_replace: failed("cannot rename", Reason::cannot_replace); break;
  }
}

// The file's notice, or with -v the line of its own that names what was passed over.
void write_left_alone_notice(const Settings& settings, ResultLine& line, const char* file_arg,
                             LeftAlone reason) {
  // What -v names of what was passed over, on a line of its own.
  auto passed_over_line = [&](const char* what) {
    if (settings.verbosity > 0 && !line.json)
      std::fprintf(line.out, "%s: %s  skipped\n", what, file_arg);
  };
  switch (reason) {
    case LeftAlone::unopened:
      if (!settings.quiet) std::fprintf(line.notices, "krimpel: can't open %s\n", file_arg);
      break;
    // A line of its own, also in the middle of a retried file's line.
    case LeftAlone::directory: passed_over_line("directory"); break;
    case LeftAlone::not_regular:
      std::fprintf(line.notices, "krimpel: %s is not a regular file, left alone\n", file_arg);
      break;
    case LeftAlone::target_exists:
      if (settings.files_at_once > 1)  // among the messages of other files: name it
        std::fprintf(line.notices, "%s: target file already exists!\n", file_arg);
      else
        std::fputs("target file already exists!\n", line.notices);
      break;
    case LeftAlone::changed_while_read:
      std::fprintf(line.notices, "krimpel: %s changed while it was read, left alone\n", file_arg);
      break;
    // Lines of their own, as for a directory.
    case LeftAlone::passed_over: passed_over_line("not JPEG"); break;
    case LeftAlone::link_to_dir: passed_over_line("link to directory"); break;
    case LeftAlone::link: passed_over_line("symbolic link"); break;
    case LeftAlone::destination: passed_over_line("destination directory"); break;
    case LeftAlone::path_too_long:
      std::fprintf(line.notices, "krimpel: %s: path too long, left alone\n", file_arg);
      break;
    case LeftAlone::no_destination:
      std::fprintf(line.notices, "krimpel: no directory for the target of %s, left alone\n",
                   file_arg);
      break;
    case LeftAlone::link_in_destination:
      std::fprintf(line.notices,
                   "krimpel: a link or file stands in place of a directory of the target of %s,"
                   " left alone\n",
                   file_arg);
      break;
    case LeftAlone::dir_changed:
      std::fprintf(line.notices,
                   "krimpel: the directory of %s is no longer the one listed, left alone\n",
                   file_arg);
      break;
    case LeftAlone::up_to_date:
      if (!line.json) std::fprintf(line.out, "%s up to date.\n", file_arg);
      break;
    case LeftAlone::not_modified: passed_over_line("not modified since"); break;
    // The pass has said what failed; the line ends with the error piece.
    case LeftAlone::cannot_write_directory:
    case LeftAlone::cannot_replace: end_with_error_piece(line); break;
  }
}

}  // namespace

void report_left_alone(const Settings& settings, ResultLine& line, const char* file_arg,
                       LeftAlone reason) {
  if (line.json) line.file = file_arg;
  set_left_alone_status(line, reason);
  write_left_alone_notice(settings, line, file_arg, reason);
}

// A file held back or skipped counts as one that saved nothing; a forced file
// that grew counts what it lost.
void count_result(RunTotals& totals, long input_size, long output_size, Verdict verdict) {
  ++totals.files_counted;
  totals.input_bytes += input_size;
  // Counting the input size for an unoptimized file makes the difference of the two totals come
  // from optimized files alone.
  totals.output_bytes += verdict == Verdict::optimized ? output_size : input_size;
  if (verdict != Verdict::optimized) return;
  const double percent = saving_percent(input_size, output_size);
  // A file grown from 1000 to 1100 adds 0 here rather than -10, while the byte totals and
  // saved_kib do take the loss.
  totals.percent_sum += percent < 0 ? 0.0 : percent;
  totals.saved_kib += (input_size - output_size) / 1024.0;
}

void report_totals(const Settings& settings, const RunTotals& totals) {
  if (!settings.show_totals) return;
  // -c: standard output holds the image.
  FILE* const out = settings.to_stdout ? stderr : stdout;
  // The totals object is what a script reads: -q, which quiets a person's
  // terminal, keeps it.
  if (settings.json) {
    char text[1024];
    const double average = totals.percent_sum / totals.files_counted;
    char average_text[64] = "null";
    if (std::isfinite(average)) std::snprintf(average_text, sizeof average_text, "%0.2f", average);
    int length =
        std::snprintf(text, sizeof text,
                      "{\"totals\":{\"files\":%ld,\"input_bytes\":%lld,\"output_bytes\":%lld,"
                      "\"saved_bytes\":%lld,\"average_saving_percent\":%s,\"saved_kib\":%0.0f,"
                      "\"counts\":{",
                      totals.files_counted, totals.input_bytes, totals.output_bytes,
                      totals.input_bytes - totals.output_bytes, average_text, totals.saved_kib);
    for (int o = static_cast<int>(Outcome::optimized); o < outcome_count; ++o)
      length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                              "%s\"%s\":%ld", o == static_cast<int>(Outcome::optimized) ? "" : ",",
                              outcome_name(static_cast<Outcome>(o)), totals.outcome_counts[o]);
    length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "}}}\n");
    put_json(out, text, static_cast<size_t>(length));
    return;
  }
  if (settings.quiet) return;
  std::fprintf(out, "Average compression (%ld files): %0.2f%% (%0.0fk)\n", totals.files_counted,
               totals.percent_sum / totals.files_counted, totals.saved_kib);
}
