// imgconv: front end to ImageMagick 6's ConvertImageCommand.
// Owns the library's start-up and shut-down, the scan for the front end's
// own option words, the repeated conversion, the exit status and the
// performance line.
//
// One source, two halves. The pure half (option scan, warning rule, exit
// status, performance arithmetic) is built as the static library
// imgconv_core, which the program and the unit tests both link; the entry
// point half is built only into the program (IMGCONV_BUILD_ENTRY_POINT), so
// the test binaries can link the pure half without a second main().
#include "imgconv.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wand/MagickWand.h>

static_assert(ErrorException == error_severity,
              "the warning rule's threshold is MagickCore's ErrorException");

#ifndef IMGCONV_BUILD_ENTRY_POINT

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
                                     double user_seconds) {
  PerformanceValues values;
  // No guard against an elapsed time of 0: the rate is a bare quotient.
  values.rate = static_cast<double>(static_cast<std::uint32_t>(repeat_count)) / elapsed_seconds;
  values.user_time = user_seconds;
  values.minutes = static_cast<long>(elapsed_seconds / 60.0);
  // The seconds are rounded up on their own, so a remainder above 59 shows
  // as 60 and does not carry into the minutes (59.5 s prints 0:60).
  values.seconds = static_cast<long>(std::ceil(std::fmod(elapsed_seconds, 60.0)));
  return values;
}

#else  // IMGCONV_BUILD_ENTRY_POINT

static void set_library_log_mask(const char* mask, void*) { (void)SetLogEventMask(mask); }

// One conversion with a fresh image-info record; returns its result after
// the warning rule. The exception record is shared by the whole run and is
// left empty again by CatchException whenever something was recorded.
static bool run_repetition(int argc, char** argv, ExceptionInfo* exception, bool regard_warnings) {
  ImageInfo* image_info = AcquireImageInfo();
  MagickBooleanType status = ConvertImageCommand(image_info, argc, argv, nullptr, exception);
  RepetitionVerdict verdict = apply_warning_rule(
      status != MagickFalse, static_cast<int>(exception->severity), regard_warnings);
  if (verdict.catch_exception) CatchException(exception);
  image_info = DestroyImageInfo(image_info);
  return verdict.result;
}

static void write_performance_line(TimerInfo* timer, std::int32_t repeat_count) {
  double elapsed = GetElapsedTime(timer);
  double user = GetUserTime(timer);
  PerformanceValues values = performance_values(repeat_count, elapsed, user);
  (void)std::fprintf(stderr, performance_format, values.rate, values.user_time, values.minutes,
                     values.seconds);
}

// Start-up first and shut-down last, every record released in reverse order
// of its acquisition, and a single return at the end: nothing here can leave
// early, so the pairs are visible in straight-line code.
int main(int argc, char** argv) {
  MagickCoreGenesis(argv[0], MagickTrue);
  ExceptionInfo* exception = AcquireExceptionInfo();

  FrontEndOptions options = scan_options(argc, argv, set_library_log_mask, nullptr);

  TimerInfo timer;  // the library's record in our storage; not allocated by it
  GetTimerInfo(&timer);

  bool any_ran = false;
  bool last_result = true;
  for (std::int32_t done = 0; done < options.repeat_count; done++) {
    // Never stop early: a failure shows only in the library's report,
    // and the last repetition alone decides the exit status.
    last_result = run_repetition(argc, argv, exception, options.regard_warnings);
    any_ran = true;
  }

  if (wants_performance_line(options.repeat_count))
    write_performance_line(&timer, options.repeat_count);

  exception = DestroyExceptionInfo(exception);
  MagickCoreTerminus();
  return exit_status_for(any_ran, last_result);
}

#endif  // IMGCONV_BUILD_ENTRY_POINT
