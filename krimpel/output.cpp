// Output placement: the three paths of a file, the temporary output beside the
// target, its timestamps, permissions and attributes, and the rename onto the
// target or the deletion. Owns the table of claimed temporary files that the
// interrupt handler and `die` delete.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krimpel.h"

namespace {

// The temporary files this run has created and neither renamed nor deleted. A
// slot names the temp_path of the TempOutput that claimed it; the interrupt
// handler reads the table, hence atomics.
std::atomic<const char*> claimed_temp_files[temp_slot_count];
static_assert(std::atomic<const char*>::is_always_lock_free);
// The threads between the exclusive creation of a temporary file and its claim,
// or between the rename of one and its release: what the table says of their
// file is about to change. Once removal has started, remove_claimed_temp_files
// waits for them, and no thread enters such a window any more.
std::atomic<int> threads_in_claim_window{0};
std::atomic<bool> removal_started{false};
std::atomic<int> shown_verbosity{0};
std::atomic<int> shown_quiet{0};
std::atomic<int> shown_json{0};
static_assert(std::atomic<int>::is_always_lock_free);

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

// SIGINT and SIGTERM are held back while a temporary file comes into being or is
// renamed away, so that the claimed-files table always says whether this run
// owns one. That covers a handler on this thread; under -j the handler runs on
// the driver's thread while workers (whose signals are blocked for good) are in
// such a window, so the window is also counted, and remove_claimed_temp_files
// waits for it to close. A thread that would enter one once removal has begun
// stops for good instead: the process is about to end.
struct InterruptGuard {
  sigset_t previous;
  InterruptGuard() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // Counted first, then the flag read: a removal that sets the flag and then
    // finds no thread counted is sure that none will change the table.
    ++threads_in_claim_window;
    if (removal_started) {
      --threads_in_claim_window;
      for (;;) pause();  // signals blocked: never returns; the ending thread exits
    }
  }
  ~InterruptGuard() {
    --threads_in_claim_window;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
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

constexpr const char* access_acl = "system.posix_acl_access";

unsigned little_endian(const unsigned char* bytes, int count) {
  unsigned value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// An input without an access ACL has exactly the access its mode gives. The
// temporary output may have inherited one from its directory's default ACL, whose
// named entries the mode's group bits (then its mask) would open up to the input's
// group permissions: it goes, so the result's access is its mode, as the input's
// was (also when the input's own ACL could not be set). Should it stay, the mask
// falls to nothing, so the named entries (and the owning group) get no access.
void drop_inherited_acl(int fd, mode_t input_mode) {
  if (fremovexattr(fd, access_acl) == 0 || errno == ENODATA || errno == ENOTSUP) return;
  fchmod(fd, input_mode & 0707);
}

// The input's access ACL and extended attributes go to the output as far as the
// process may set them; a refusal is no error (as with the owner). With an ACL
// the group bits of the mode are its mask, which may allow the owning group more
// than its own entry: when the ACL itself cannot be set, the group bits fall to
// what the owning group really had, so the copy never grants more than the input.
// Without the memory for its buffers the run ends, as wherever memory runs out
// (the temporary file exists already: `die` removes it).
void copy_attributes(int from, int to, const InputStatus& input) {
  if (!input.known) return;
  // One name list and one value at a time, at the kernel's own limits
  // (XATTR_LIST_MAX, XATTR_SIZE_MAX).
  const size_t buffer_size = 1 << 16;
  char* const attribute_names = static_cast<char*>(std::malloc(2 * buffer_size));
  if (!attribute_names) die("not enough memory");
  char* const attribute_value = attribute_names + buffer_size;
  const ssize_t acl_size = fgetxattr(from, access_acl, attribute_value, buffer_size);
  const bool acl_copied =
      acl_size > 0 && fsetxattr(to, access_acl, attribute_value, acl_size, 0) == 0;
  if (acl_size > 0 && !acl_copied) {
    const int group = acl_group_bits(attribute_value, acl_size);
    const mode_t others_and_owner = input.mode & 0707;
    fchmod(to, others_and_owner | static_cast<mode_t>(group < 0 ? 0 : group) << 3);
  }
  if (!acl_copied) drop_inherited_acl(to, input.mode);
  const ssize_t names = flistxattr(from, attribute_names, buffer_size);
  for (ssize_t at = 0; at < names;
       at += static_cast<ssize_t>(std::strlen(attribute_names + at)) + 1) {
    const char* name = attribute_names + at;
    if (std::strcmp(name, access_acl) == 0) continue;
    const ssize_t size = fgetxattr(from, name, attribute_value, buffer_size);
    if (size >= 0 && fsetxattr(to, name, attribute_value, static_cast<size_t>(size), 0) != 0) {
    }
  }
  std::free(attribute_names);
}

// The six characters of the temporary name that mkostemps chooses, and what
// follows them.
constexpr const char* temp_random_part = "XXXXXX";
constexpr int temp_suffix_length = 4;  // ".tmp"

// Creates the temporary output exclusively (which never follows a link) under a
// name no other process can predict: krimpel-UID-PID-XXXXXX.tmp, the X chosen at
// random. Leftovers of killed runs, also under a process id that came round again
// (as in a container, where every run is process 1), and files planted by anyone
// who may write the directory are never met, however many there are. Interrupts
// wait until the file is claimed, so the claimed-files table always says whether
// one exists.
int create_temporary(TempOutput& output) {
  // A second attempt (the lossless retry) starts again from the pattern.
  const size_t length = std::strlen(output.temp_path);
  std::memcpy(output.temp_path + length - temp_suffix_length - 6, temp_random_part, 6);
  InterruptGuard guard;
  // Readable too (mkostemps opens it so): an MPF segment is read back and
  // rewritten once the result is whole.
  const int fd = mkostemps(output.temp_path, temp_suffix_length, O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) claim_temp_file(output);
  return fd;
}

// A destination without -o: a target that exists is never replaced.
bool keeps_existing_target(const Settings& settings) {
  return settings.use_dest_dir && !settings.allow_overwrite;
}

// Moves `from` onto `to` only if nothing of that name exists: 0 once moved, else
// the error (EEXIST: the target is there). Where the file system cannot rename
// without replacing, a hard link does the same, since it never replaces either;
// the move is done only once the temporary name is gone. When it cannot be
// removed, the link is taken back (the target did not exist before it), so no
// result stands with a second name krimpel-*.tmp, and the move failed.
int move_without_replacing(const Settings& settings, const char* from, const char* to,
                           FILE* notices) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (link(from, to) != 0) return errno;
  if (unlink(from) == 0) return 0;
  const int error = errno;
  if (unlink(to) != 0 && !settings.quiet)
    std::fprintf(notices, "krimpel: error removing file: %s\n", to);
  return error;
}

// Puts the temporary output at the target path: 0 once there, else the error.
int move_onto_target(const Settings& settings, const char* from, const char* to, FILE* notices) {
  if (keeps_existing_target(settings)) return move_without_replacing(settings, from, to, notices);
  return std::rename(from, to) == 0 ? 0 : errno;
}

// How long a removal waits for the threads in a claim window: far longer than
// an open or a rename takes, short enough for an interrupt to stay prompt.
constexpr long claim_window_wait_ns = 2000000000L;

long long monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Deletes a claimed temporary file from the handler or `die`: only
// async-signal-safe calls, the notices of remove_file_logged.
void remove_claimed(const char* path, int verbosity, int quiet) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (verbosity > 1 && !quiet) {
    write_text(STDERR_FILENO, "deleting: ");
    write_text(STDERR_FILENO, path);
    write_text(STDERR_FILENO, "\n");
  }
  if (unlink(path) != 0 && !quiet) {
    write_text(STDERR_FILENO, "krimpel: error removing file: ");
    write_text(STDERR_FILENO, path);
    write_text(STDERR_FILENO, "\n");
  }
}

}  // namespace

void claim_temp_file(TempOutput& output) {
  for (int slot = 0; slot < temp_slot_count; ++slot) {
    const char* expected = nullptr;
    if (claimed_temp_files[slot].compare_exchange_strong(expected, output.temp_path)) {
      output.slot = slot;
      return;
    }
  }
  // More files at once than slots: an unprotected file must not stay behind.
  // (Unreachable while jobs_limit <= temp_slot_count.)
  unlink(output.temp_path);
  --threads_in_claim_window;  // die waits for the windows to close
  die("too many temporary files");
}

void release_temp_file(TempOutput& output) {
  if (output.slot < 0) return;
  claimed_temp_files[output.slot] = nullptr;
  output.slot = -1;
}

bool temp_file_claimed(const TempOutput& output) { return output.slot >= 0; }

void publish_settings(const Settings& settings) {
  shown_verbosity = settings.verbosity;
  shown_quiet = settings.quiet;
  shown_json = settings.json;
}

int published_verbosity() { return shown_verbosity.load(); }
int published_json() { return shown_json.load(); }

void remove_claimed_temp_files() {
  removal_started = true;
  const long long give_up = monotonic_ns() + claim_window_wait_ns;
  while (threads_in_claim_window.load() > 0 && monotonic_ns() < give_up) {
  }
  const int verbosity = shown_verbosity.load(), quiet = shown_quiet.load();
  for (std::atomic<const char*>& slot : claimed_temp_files) {
    const char* path = slot.exchange(nullptr);
    if (path) remove_claimed(path, verbosity, quiet);
  }
}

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

int acl_group_bits(const char* value, long size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value);
  if (size < 4 || (size - 4) % 8 != 0 || little_endian(bytes, 4) != 2) return -1;
  int group = -1, mask = 7;
  for (long at = 4; at < size; at += 8) {
    const unsigned tag = little_endian(bytes + at, 2),
                   permissions = little_endian(bytes + at + 2, 2);
    if (tag == 0x04) group = static_cast<int>(permissions & 7);  // the owning group
    if (tag == 0x10) mask = static_cast<int>(permissions & 7);   // the mask
  }
  return group < 0 ? -1 : group & mask;
}

char* splitdir(const char* path, char* buffer, int size) {
  if (!path || !buffer || size < 2) return nullptr;
  const char* slash = std::strrchr(path, '/');
  size_t length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  if (length >= static_cast<size_t>(size)) return nullptr;
  std::memcpy(buffer, path, length);
  buffer[length] = '\0';
  return buffer;
}

void prepare_output_paths(const Settings& settings, const char* file_arg, TempOutput& output,
                          const char* dest_name) {
  char* work_dir = output.work_dir;
  char* target_path = output.target_path;
  char* temp_path = output.temp_path;
  output.path_overflow = nullptr;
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
    if (dest_name) {
      // The temporary output goes beside the target, in its directory below the
      // destination.
      const char* slash = std::strrchr(dest_name, '/');
      if (slash)
        fits_work =
            append_bounded(work_dir, dest_name, static_cast<size_t>(slash - dest_name) + 1) &&
            fits_work;
      name = dest_name;
      name_length = std::strlen(dest_name);
    } else {
      final_component(file_arg, &name, &name_length);
    }
    fits_target = append_bounded(target_path, name, name_length) && fits_target;
  } else {
    if (!splitdir(file_arg, work_dir, path_buffer_size)) die("splitdir() failed!");
    fits_target = copy_bounded(target_path, file_arg);
  }
  int needed =
      std::snprintf(temp_path, path_buffer_size, "%skrimpel-%d-%d-%s.tmp", work_dir,
                    static_cast<int>(getuid()), static_cast<int>(getpid()), temp_random_part);
  bool fits_temp = needed >= 0 && needed < path_buffer_size;
  if (!fits_work || !fits_temp) output.path_overflow = "temporary file path too long";
  if (!fits_target) output.path_overflow = "target file path too long";
}

bool open_output(const Settings& settings, const FileInput& input, TempOutput& output) {
  if (!settings.dry_run && output.path_overflow) die(output.path_overflow);
  // Existence is a directory entry, whatever it allows: another user's unreadable
  // file or a dangling link is as much there as any other file.
  if (keeps_existing_target(settings) && !settings.dry_run && path_exists(output.target_path))
    return false;
  if (settings.dry_run) {
    output.stream = std::tmpfile();
    if (!output.stream) die("error opening temp file");
  } else {
    const int fd = create_temporary(output);
    if (fd < 0) die("error opening target file");
    copy_ownership(fd, input.status);
    copy_attributes(fileno(input.stream), fd, input.status);
    output.stream = fdopen(fd, "w");
    if (!output.stream) {
      close(fd);
      die("error opening target file");
    }
  }
  // libjpeg hands over 4 KiB at a time; a larger buffer saves system calls.
  std::setvbuf(output.stream, output.buffer, _IOFBF, sizeof output.buffer);
  return true;
}

void restore_output_times(const Settings& settings, const InputStatus& input, TempOutput& output) {
  if (!settings.keep_times || settings.dry_run) return;
  // To the nanosecond, so that tools comparing times exactly see the same file.
  const timespec times[2] = {input.access_time, input.modification_time};
  if (!temp_file_claimed(output) ||
      utimensat(AT_FDCWD, output.temp_path, times, AT_SYMLINK_NOFOLLOW) != 0) {
    if (settings.jobs > 1)  // among the messages of other files: name it
      std::fprintf(output.notices, "krimpel: failed to reset output file time/date: %s\n",
                   output.target_path);
    else
      std::fputs("krimpel: failed to reset output file time/date\n", output.notices);
  }
}

bool make_target_directories(const Settings& settings, const TempOutput& output) {
  // Each directory of work_dir below the destination, from the top down.
  char path[path_buffer_size];
  std::strcpy(path, output.work_dir);
  size_t from = std::strlen(settings.dest_dir);
  for (char* slash = std::strchr(path + from, '/'); slash; slash = std::strchr(slash + 1, '/')) {
    if (slash == path + from || slash[-1] == '/') continue;
    *slash = '\0';
    struct stat st;
    const bool made =
        mkdir(path, 0777) == 0 || (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode));
    *slash = '/';
    if (!made) return false;
  }
  return true;
}

bool output_is_progressive(const TempOutput& output) {
  // The stream holds the bytes: a dry run's unnamed file is open for reading
  // too; a named one is opened again, since ours is open for writing only.
  if (!output.stream || std::fflush(output.stream) != 0) return false;
  const bool named = temp_file_claimed(output);
  const int fd =
      named ? open(output.temp_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : fileno(output.stream);
  if (fd < 0) return false;
  // The segments from SOI on, by their lengths, up to the frame header.
  bool progressive = false;
  off_t at = 2;
  for (int segment = 0; segment < 100000; ++segment) {
    unsigned char head[4];
    if (pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head) || head[0] != 0xFF)
      break;
    const int code = head[1];
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
      break;
    }
    at += 2 + (head[2] << 8 | head[3]);
  }
  if (named) close(fd);
  return progressive;
}

Placement replace_target(const Settings& settings, const char* file_arg, const InputStatus& input,
                         TempOutput& output) {
  bool input_changed;
  int error = 0;
  {
    InterruptGuard guard;
    // The file the argument names now, followed through links as the open was:
    // if it is not the one that was read (another program rewrote, appended to
    // or replaced it meanwhile), the result is of something that is gone.
    struct stat now;
    input_changed = stat(file_arg, &now) != 0 || !same_file_state(input, now);
    if (!input_changed) {
      if (settings.verbosity > 1 && !settings.quiet)
        std::fprintf(output.notices, "renaming: %s to %s\n", output.temp_path, output.target_path);
      error = move_onto_target(settings, output.temp_path, output.target_path, output.notices);
      if (error == 0) {
        release_temp_file(output);
        return Placement::replaced;
      }
    }
  }
  if (input_changed) return Placement::input_changed;
  // Taken since open_output looked.
  if (error == EEXIST && keeps_existing_target(settings)) return Placement::target_appeared;
  die("cannot rename temp file");
}

void discard_output(const Settings& settings, TempOutput& output) {
  if (!temp_file_claimed(output)) return;
  remove_file_logged(settings, output.temp_path, output.notices, output.target_path);
  release_temp_file(output);
}

void delete_temp_file(const Settings& settings, TempOutput& output) {
  if (!temp_file_claimed(output)) return;
  // Existence, not readability: the file may carry the input's restrictive mode.
  struct stat st;
  if (lstat(output.temp_path, &st) == 0)
    remove_file_logged(settings, output.temp_path, output.notices, output.target_path);
  release_temp_file(output);
}

void delete_temp_file_quietly(TempOutput& output) {
  if (!temp_file_claimed(output)) return;
  unlink(output.temp_path);
  release_temp_file(output);
}
