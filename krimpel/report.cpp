// The one writer of a file's result line and of the notices of a file that ends
// without a result, and the run's totals. The line grows as the work goes on:
// standard output is flushed after the pieces that precede slow work (the name,
// the header and the status), and nowhere else.
#include <cstdio>

#include "krimpel.h"

namespace {

double saving_percent(long input_size, long output_size) {
  return (input_size - output_size) * 100.0 / input_size;
}

}  // namespace

void report_name(ResultLine& line, const char* file_arg) {
  std::fprintf(line.out, "%s ", file_arg);
  std::fflush(line.out);
  line.open = true;
}

void report_header(ResultLine& line, j_decompress_ptr dinfo, const char* marker_label) {
  std::fprintf(line.out, "%dx%d %dbit ", static_cast<int>(dinfo->image_width),
               static_cast<int>(dinfo->image_height), dinfo->num_components * 8);
  std::fputs(marker_label, line.out);
  std::fflush(line.out);
}

void report_note(ResultLine& line, const char* text) { std::fprintf(line.out, " (%s) ", text); }

void report_status(ResultLine& line, bool warned) {
  std::fputs(warned ? " [WARNING] " : " [OK] ", line.out);
  std::fflush(line.out);
}

void report_retry(ResultLine& line) { std::fputs("(retry w/lossless) ", line.out); }

void report_failure(ResultLine& line, CodecFailure failure) {
  std::fputs(failure == CodecFailure::decoding ? " [ERROR]\n" : " [Compress ERROR]\n", line.out);
  line.open = false;
}

void report_result(ResultLine& line, long input_size, long output_size, Verdict verdict) {
  std::fprintf(line.out, "%ld --> %ld bytes (%0.2f%%), ", input_size, output_size,
               saving_percent(input_size, output_size));
  std::fputs(verdict == Verdict::optimized ? "optimized.\n" : "skipped.\n", line.out);
  line.open = false;
}

void report_left_alone(const Settings& settings, ResultLine& line, const char* file_arg,
                       LeftAlone reason) {
  switch (reason) {
    case LeftAlone::unopened:
      if (!settings.quiet) std::fprintf(line.notices, "krimpel: can't open %s\n", file_arg);
      break;
    case LeftAlone::directory:
      // A line of its own, also in the middle of a retried file's line.
      if (settings.verbosity > 0) std::fprintf(line.out, "directory: %s  skipped\n", file_arg);
      break;
    case LeftAlone::not_regular:
      std::fprintf(line.notices, "krimpel: %s is not a regular file, left alone\n", file_arg);
      break;
    case LeftAlone::target_exists:
      if (settings.jobs > 1)  // among the messages of other files: name it
        std::fprintf(line.notices, "%s: target file already exists!\n", file_arg);
      else
        std::fputs("target file already exists!\n", line.notices);
      break;
    case LeftAlone::changed_while_read:
      std::fprintf(line.notices, "krimpel: %s changed while it was read, left alone\n", file_arg);
      break;
  }
}

// A file held back or skipped counts as one that saved nothing; a forced file
// that grew counts what it lost.
void count_result(RunTotals& totals, long input_size, long output_size, Verdict verdict) {
  ++totals.files_counted;
  if (verdict != Verdict::optimized) return;
  const double percent = saving_percent(input_size, output_size);
  totals.percent_sum += percent < 0 ? 0.0 : percent;
  totals.saved_kib += (input_size - output_size) / 1024.0;
}

void report_totals(const Settings& settings, const RunTotals& totals) {
  if (!settings.show_totals || settings.quiet) return;
  std::printf("Average compression (%ld files): %0.2f%% (%0.0fk)\n", totals.files_counted,
              totals.percent_sum / totals.files_counted, totals.saved_kib);
}
