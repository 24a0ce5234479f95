// Output placement: the three per-file paths, the temporary output beside the
// target, its timestamps and permissions, and the rename onto the target or the
// deletion. Keeps output_file and output_path current for die and on_interrupt.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>

#include "krimpel.h"

FILE* output_file = nullptr;
std::atomic<const char*> output_path{nullptr};

char work_dir[path_buffer_size];
char target_path[path_buffer_size];
char temp_path[path_buffer_size];

namespace {

// Which of the three paths of the current file did not fit its buffer, if any.
// A cut-short path can name an unrelated existing file, so open_output refuses
// to use it.
const char* path_overflow = nullptr;

// The stream buffer of the one output open at a time. setvbuf takes a size only
// together with a buffer: given none, glibc keeps its own of st_blksize (4 KiB).
char output_stream_buffer[1 << 16];

// Bounded append: the result is always terminated; false when it was cut short.
bool append_bounded(char* buffer, const char* text, size_t text_length) {
  size_t used = std::strlen(buffer);
  size_t room = path_buffer_size - 1 - used;
  size_t n = text_length < room ? text_length : room;
  std::memcpy(buffer + used, text, n);
  buffer[used + n] = '\0';
  return n == text_length;
}

bool copy_bounded(char* buffer, const char* text) {
  buffer[0] = '\0';
  return append_bounded(buffer, text, std::strlen(text));
}

// The final component as POSIX basename gives it, without copying the argument:
// trailing slashes are ignored, all slashes give "/", an empty path gives ".".
void final_component(const char* path, const char** start, size_t* length) {
  size_t end = std::strlen(path);
  if (end == 0) {
    *start = ".";
    *length = 1;
    return;
  }
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 1 && path[0] == '/') {
    *start = path;
    *length = 1;
    return;
  }
  size_t begin = end;
  while (begin > 0 && path[begin - 1] != '/') --begin;
  *start = path + begin;
  *length = end - begin;
}

// SIGINT and SIGTERM are held back while a temporary file comes into being or is
// renamed away, so that output_path always says whether this run owns one.
struct InterruptGuard {
  sigset_t previous;
  InterruptGuard() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
  }
  ~InterruptGuard() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// The temporary output gets the input's owner (where allowed) and permission
// bits, so an optimized private photo stays private. chown first: it may clear
// set-id bits that chmod then sets as wanted.
void copy_ownership(int fd, const InputStatus& input) {
  if (!input.known) return;
  if (fchown(fd, input.owner, input.group) != 0) {
    // Not allowed to give the file away: it stays the running user's, but may
    // still join the input's group when the user belongs to it.
    if (fchown(fd, static_cast<uid_t>(-1), input.group) != 0) {
    }
  }
  fchmod(fd, input.mode & 0777);
}

}  // namespace

char* splitdir(const char* path, char* buffer, int size) {
  if (!path || !buffer || size < 2) return nullptr;
  const char* slash = std::strrchr(path, '/');
  size_t length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  if (length >= static_cast<size_t>(size)) return nullptr;
  std::memcpy(buffer, path, length);
  buffer[length] = '\0';
  return buffer;
}

void prepare_output_paths(const char* file_arg) {
  path_overflow = nullptr;
  bool fits_work = true;
  bool fits_target = true;
  if (settings.use_dest_dir) {
    fits_work = copy_bounded(work_dir, settings.dest_dir);
    fits_target = copy_bounded(target_path, settings.dest_dir);
    size_t length = std::strlen(work_dir);
    if (length == 0 || work_dir[length - 1] != '/') {
      fits_work = append_bounded(work_dir, "/", 1) && fits_work;
      fits_target = append_bounded(target_path, "/", 1) && fits_target;
    }
    const char* name;
    size_t name_length;
    final_component(file_arg, &name, &name_length);
    fits_target = append_bounded(target_path, name, name_length) && fits_target;
  } else {
    if (!splitdir(file_arg, work_dir, path_buffer_size)) die("splitdir() failed!");
    fits_target = copy_bounded(target_path, file_arg);
  }
  int needed = std::snprintf(temp_path, sizeof temp_path, "%skrimpel-%d-%d.tmp", work_dir,
                             static_cast<int>(getuid()), static_cast<int>(getpid()));
  bool fits_temp = needed >= 0 && static_cast<size_t>(needed) < sizeof temp_path;
  if (!fits_work || !fits_temp) path_overflow = "temporary file path too long";
  if (!fits_target) path_overflow = "target file path too long";
}

bool open_output(const InputStatus& input) {
  if (!settings.dry_run && path_overflow) die(path_overflow);
  if (settings.use_dest_dir && !settings.dry_run && path_exists(target_path) &&
      !settings.allow_overwrite) {
    std::fputs("target file already exists!\n", stderr);
    return false;
  }
  if (settings.dry_run) {
    output_path = nullptr;
    output_file = std::tmpfile();
    if (!output_file) die("error opening temp file");
  } else {
    // Created exclusively and never through a link: the name is predictable and
    // the directory may be writable by others.
    int fd;
    {
      InterruptGuard guard;
      fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) output_path = temp_path;
    }
    if (fd < 0) die("error opening target file");
    copy_ownership(fd, input);
    output_file = fdopen(fd, "w");
    if (!output_file) {
      close(fd);
      die("error opening target file");
    }
  }
  // libjpeg hands over 4 KiB at a time; a larger buffer saves system calls.
  std::setvbuf(output_file, output_stream_buffer, _IOFBF, sizeof output_stream_buffer);
  return true;
}

void restore_output_times(const InputStatus& input) {
  if (!settings.keep_times || settings.dry_run) return;
  utimbuf times;
  times.actime = input.access_time;
  times.modtime = input.modification_time;
  const char* path = output_path;
  if (!path || utime(path, &times) != 0)
    std::fputs("krimpel: failed to reset output file time/date\n", stderr);
}

void replace_target() {
  const char* path = output_path;
  if (settings.verbosity > 1 && !settings.quiet)
    std::fprintf(stderr, "renaming: %s to %s\n", path, target_path);
  {
    InterruptGuard guard;
    if (std::rename(path, target_path) == 0) {
      output_path = nullptr;
      return;
    }
  }
  die("cannot rename temp file");
}

void discard_output() {
  remove_file_logged(output_path);
  output_path = nullptr;
}

void abandon_output(bool logged) {
  close_stream(output_file);
  const char* path = output_path;
  if (!path) return;
  if (logged) {
    // Existence, not readability: the file may carry the input's restrictive mode.
    struct stat st;
    if (lstat(path, &st) == 0) remove_file_logged(path);
  } else {
    unlink(path);
  }
  output_path = nullptr;
}
