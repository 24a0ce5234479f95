// imgconv's pure decisions: the option scan, the warning rule, the exit status and
// the arithmetic of the performance line. The run that drives the library is in
// main.cpp; these are apart so that the unit tables and the fuzz harness drive them alone.
#pragma once

#include <cstdint>

// The front end's own option words, as the scan leaves them.
struct FrontEndOptions {
  std::int32_t repeat_count;  // 1 unless "bench" set it; may be 0 or negative
  bool regard_warnings;       // on once "regard-warnings" is seen
};

// Called once per "debug" word, in order of position, with the word's value
// unchanged. The program passes the library's SetLogEventMask; the tests pass
// a recorder. `context` is handed through untouched.
using LogMaskSetter = void (*)(const char* mask, void* context);

// Scans positions 1 to argc-2 of argv for "bench", "debug" and
// "regard-warnings" with a "-" or "+" prefix, names compared ignoring case
// with MagickCore's LocaleCompare (which needs no library start-up).
FrontEndOptions scan_options(int argc, char* const* argv, LogMaskSetter set_log_mask,
                             void* context);

// The value of "bench": strtol base 10, held to the signed 32-bit range.
std::int32_t parse_repeat_count(const char* text);

// Severities from this value up are errors; below it (0 excepted) warnings.
// The same number as MagickCore's ErrorException (checked in imgconv.cpp).
constexpr int error_severity = 400;

struct RepetitionVerdict {
  bool result;           // the repetition's result after the warning rule
  bool catch_exception;  // whether CatchException must report the record
};

// The warning rule: only ever turns a false command result into true.
RepetitionVerdict apply_warning_rule(bool command_result, int severity, bool regard_warnings);

// 1 when at least one repetition ran and the last one's result is false.
int exit_status_for(bool any_repetition_ran, bool last_result);

// The performance line is written when the count read as unsigned 32-bit
// is above 1 (so a negative count writes it too).
bool wants_performance_line(std::int32_t repeat_count);

// The four values of the performance line, in the order of its format.
struct PerformanceValues {
  double rate;      // unsigned reading of the count / elapsed seconds
  double cpu_time;  // user plus system CPU seconds of all threads, as the library's timer gives
  long minutes;     // elapsed / 60, truncated toward zero
  long seconds;     // ceil(fmod(elapsed, 60)): 59.5 s gives 60, no carry
};

PerformanceValues performance_values(std::int32_t repeat_count, double elapsed_seconds,
                                     double cpu_seconds);

// The one text the front end writes itself (to standard error).
constexpr const char performance_format[] = "Performance: %gips %0.3fu %ld:%02ld\n";
