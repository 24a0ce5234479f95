// Entry point of imgconv, the front end to ImageMagick 6's ConvertImageCommand:
// the library's start-up and shut-down, the repeated conversion with its warning
// rule, the performance line and the exit status. The decisions are in imgconv.cpp.
#include <signal.h>

#include <cstdint>
#include <cstdio>

#include <wand/MagickWand.h>

#include "imgconv.h"

static void set_library_log_mask(const char* mask, void*) { (void)SetLogEventMask(mask); }

extern "C" void ignore_broken_pipe(int) {}

// A reader that goes away (`imgconv in.jpg png:- | head -c 100`) would otherwise
// end the process by SIGPIPE in the middle of a write, before the library removes
// the temporary file it writes standard output through. With a handler that does
// nothing the write fails with EPIPE instead, which the library reports and cleans
// up after. A handler, not SIG_IGN: an ignored signal is inherited across exec by
// the programs the library starts (delegates), a caught one is reset to default.
static void catch_broken_pipe() {
  struct sigaction action = {};
  action.sa_handler = ignore_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)sigaction(SIGPIPE, &action, nullptr);
}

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
  // The library's "user time" is user plus system CPU time of all threads
  // (times(2), 10 ms resolution).
  double cpu = GetUserTime(timer);
  PerformanceValues values = performance_values(repeat_count, elapsed, cpu);
  (void)std::fprintf(stderr, performance_format, values.rate, values.cpu_time, values.minutes,
                     values.seconds);
}

// Start-up first and shut-down last, every record released in reverse order
// of its acquisition, and a single return at the end: nothing here can leave
// early, so the pairs are visible in straight-line code.
int main(int argc, char** argv) {
  catch_broken_pipe();  // before the library installs its own handlers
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
