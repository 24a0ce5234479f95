// imgconv's pure functions: the scan for the front end's own option words, the
// reading of the repetition count, the warning rule, the exit status and the
// performance line's arithmetic. Nothing here starts the library.
#include "imgconv.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <wand/MagickWand.h>

static_assert(ErrorException == error_severity,
              "the warning rule's threshold is MagickCore's ErrorException");

std::int32_t parse_repeat_count(const char* text) {
  // strtol already handles leading blanks, a sign, trailing junk and "no
  // digits" (0); it saturates at the range of long, which is wider than
  // the count's, so the hold to 32 bits is done here.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

FrontEndOptions scan_options(int argc, char* const* argv, LogMaskSetter set_log_mask,
                             void* context) {
  FrontEndOptions options = {1, false};
  // The last argument is never an option word (it is the conversion's
  // output), so every "bench" or "debug" examined has a value to take.
  for (int i = 1; i < argc - 1; i++) {
    const char* option = argv[i];
    if (std::strlen(option) < 2 || (option[0] != '-' && option[0] != '+'))
      continue;  // also passes over "", "-" and "+"
    if (LocaleCompare("bench", option + 1) == 0) {
      i++;  // the count is consumed, never examined as an option word
      options.repeat_count = parse_repeat_count(argv[i]);
    } else if (LocaleCompare("debug", option + 1) == 0) {
      i++;
      set_log_mask(argv[i], context);
    } else if (LocaleCompare("regard-warnings", option + 1) == 0) {
      options.regard_warnings = true;
    }
  }
  return options;
}

RepetitionVerdict apply_warning_rule(bool command_result, int severity, bool regard_warnings) {
  if (command_result && severity == 0) return {true, false};
  // Something was recorded or the command failed: the record is always
  // reported, and a failure that recorded no error is forgiven unless
  // warnings are regarded. A true result is never turned false.
  bool result = command_result;
  if (severity < error_severity && !regard_warnings) result = true;
  return {result, true};
}

int exit_status_for(bool any_repetition_ran, bool last_result) {
  return (any_repetition_ran && !last_result) ? 1 : 0;
}

bool wants_performance_line(std::int32_t repeat_count) {
  return static_cast<std::uint32_t>(repeat_count) > 1;
}

PerformanceValues performance_values(std::int32_t repeat_count, double elapsed_seconds,
                                     double cpu_seconds) {
  PerformanceValues values;
  // No guard against an elapsed time of 0: the rate is a bare quotient.
  values.rate = static_cast<double>(static_cast<std::uint32_t>(repeat_count)) / elapsed_seconds;
  values.cpu_time = cpu_seconds;
  values.minutes = static_cast<long>(elapsed_seconds / 60.0);
  // The seconds are rounded up on their own, so a remainder above 59 shows
  // as 60 and does not carry into the minutes (59.5 s prints 0:60).
  values.seconds = static_cast<long>(std::ceil(std::fmod(elapsed_seconds, 60.0)));
  return values;
}
