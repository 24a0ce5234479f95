// The texts of a finished file, written whole once the file is done (under -j,
// --only-problems and --bar), and the --bar progress line on standard error
// that those texts are written around: cleared before them, drawn again after,
// and drawn anew by a thread of its own while a file takes long.
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "krimpel.h"

struct BarTicker {
  std::mutex lock;  // the bar's: held while it is drawn or texts are written around it
  std::condition_variable woken;
  bool stopping = false;
  std::thread thread;
};

namespace {

// Whether the bar is on the terminal now: `die` and the interrupt handler,
// which end the process in the middle of anything, clear it first.
std::atomic<bool> bar_on_screen{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Back to the start of the line, and the line erased from there on.
constexpr const char clear_sequence[] = "\r\033[K";
constexpr const char erase_rest[] = "\033[K";
// The least time between two drawings of the bar that nothing cleared.
constexpr std::chrono::milliseconds refresh_interval{250};
constexpr long long refresh_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(refresh_interval).count();
constexpr int bar_cells = 20;

long long now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Sizes as a person reads them: bytes, then KiB, MiB and GiB with one decimal.
void format_bytes(char* text, size_t size, long long bytes) {
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  const bool negative = bytes < 0;
  double value = static_cast<double>(negative ? -bytes : bytes);
  if (value < 1024) {
    std::snprintf(text, size, "%lld B", bytes);
    return;
  }
  int unit = -1;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, size, "%s%.1f %s", negative ? "-" : "", value, units[unit]);
}

int terminal_columns() {
  winsize window{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0) return window.ws_col;
  return 80;
}

void clear_bar(ProgressBar& bar) {
  if (!bar.drawn) return;
  write_bytes(STDERR_FILENO, clear_sequence, sizeof clear_sequence - 1);
  bar.drawn = false;
  bar_on_screen = false;
}

void draw_bar(ProgressBar& bar) {
  const long long now = now_ns();
  const double seconds = (now - bar.started_ns) / 1e9;
  const double rate = seconds > 0 ? bar.done / seconds : 0.0;
  char saved[32];
  format_bytes(saved, sizeof saved, bar.saved_bytes);
  char left[32] = "--:--";
  if (rate > 0 && bar.done > 0) {
    const long remaining = std::lround((bar.total - bar.done) / rate);
    if (remaining >= 3600)
      std::snprintf(left, sizeof left, "%ld:%02ld:%02ld", remaining / 3600, remaining / 60 % 60,
                    remaining % 60);
    else
      std::snprintf(left, sizeof left, "%ld:%02ld", remaining / 60, remaining % 60);
  }
  const int filled =
      bar.total > 0 ? static_cast<int>(static_cast<double>(bar.done) * bar_cells / bar.total) : 0;
  char cells[bar_cells + 1];
  for (int i = 0; i < bar_cells; ++i) cells[i] = i < filled ? '#' : '.';
  cells[bar_cells] = '\0';
  char text[256];
  int length =
      std::snprintf(text, sizeof text, "\r[%s] %ld/%ld files, %s saved, %.1f files/s, %s left",
                    cells, bar.done, bar.total, saved, rate, left);
  if (length < 0) return;
  if (length >= static_cast<int>(sizeof text)) length = sizeof text - 1;
  // Never as wide as the terminal: a line that wraps could not be cleared.
  const int columns = terminal_columns();
  const int visible = columns > 1 ? columns - 1 : 1;
  if (length - 1 > visible) length = visible + 1;  // the carriage return and the text
  write_bytes(STDERR_FILENO, text, static_cast<size_t>(length));
  write_bytes(STDERR_FILENO, erase_rest, sizeof erase_rest - 1);
  bar.drawn = true;
  bar.drawn_ns = now;
  bar_on_screen = true;
}

// The bar's lock when its thread runs; no lock otherwise.
std::unique_lock<std::mutex> hold_bar(ProgressBar& bar) {
  return bar.ticker ? std::unique_lock<std::mutex>(bar.ticker->lock)
                    : std::unique_lock<std::mutex>();
}

// The bar's thread: the rate and the time left move on while a file takes long.
void tick(ProgressBar& bar) {
  BarTicker& ticker = *bar.ticker;
  std::unique_lock<std::mutex> hold(ticker.lock);
  while (!ticker.woken.wait_for(hold, refresh_interval, [&] { return ticker.stopping; }))
    if (now_ns() - bar.drawn_ns >= refresh_ns) draw_bar(bar);
}

}  // namespace

void start_bar(const Settings& settings, ProgressBar& bar, long total) {
  bar.shown = settings.bar && isatty(STDERR_FILENO);
  if (!bar.shown) return;
  // Result lines that go to a terminal too are written with the bar cleared.
  bar.lines_on_terminal = isatty(STDOUT_FILENO) != 0;
  bar.total = total;
  bar.started_ns = now_ns();
  draw_bar(bar);
  // Without a thread of its own the bar moves only as files end. Signals are
  // the driver's thread's to take, as under -j.
  bar.ticker = new (std::nothrow) BarTicker;
  if (!bar.ticker) return;
  sigset_t previous;
  block_interrupts(&previous);
  try {
    bar.ticker->thread = std::thread(tick, std::ref(bar));
  } catch (...) {  // std::system_error, or no memory for the thread
    delete bar.ticker;
    bar.ticker = nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool collects_texts(const Settings& settings) {
  return settings.only_problems || (settings.bar && isatty(STDERR_FILENO));
}

void write_finished_file(ProgressBar& bar, long long saved_bytes, const char* line,
                         size_t line_size, const char* notices, size_t notices_size) {
  std::unique_lock<std::mutex> hold = hold_bar(bar);
  const bool cleared = bar.drawn && (notices_size > 0 || (line_size > 0 && bar.lines_on_terminal));
  if (cleared) clear_bar(bar);
  // Each text with one write(2), so that nothing else comes between its pieces.
  if (line_size > 0) note_standard_output(write_bytes(STDOUT_FILENO, line, line_size));
  if (notices_size > 0) write_bytes(STDERR_FILENO, notices, notices_size);
  if (!bar.shown) return;
  ++bar.done;
  bar.saved_bytes = saved_bytes;
  if (cleared || !bar.drawn || now_ns() - bar.drawn_ns >= refresh_ns || bar.done == bar.total)
    draw_bar(bar);
}

void end_bar(ProgressBar& bar) {
  if (bar.ticker) {
    {
      std::lock_guard<std::mutex> hold(bar.ticker->lock);
      bar.ticker->stopping = true;
    }
    bar.ticker->woken.notify_one();
    bar.ticker->thread.join();
    delete bar.ticker;
    bar.ticker = nullptr;
  }
  if (bar.shown) clear_bar(bar);
}

void clear_bar_for_exit() {
  if (bar_on_screen) write_bytes(STDERR_FILENO, clear_sequence, sizeof clear_sequence - 1);
}
