// Output placement: where a file's result goes (its destination kind, made once
// from the options), the three paths of a file, the directory of the target
// entered by descriptor (below a destination without following links, and made
// only at the rename), the temporary output beside the target, its timestamps,
// permissions and attributes, its end (size, sync, close), and its placement: the
// rename onto the target, standard output, or the deletion. Owns the table of
// claimed temporary files that the interrupt handler and `die` delete.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "krimpel.h"
#include "segments.h"

namespace {

// The temporary files this run has created and neither renamed nor deleted. A
// slot names the temp_path of the TempOutput that claimed it; the interrupt
// handler reads the table, hence atomics. The handler goes by that path (from
// the working directory), never by the file's directory descriptor, which the
// worker that owns it may be closing at that moment.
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
std::atomic<int> shown_stdout_is_data{0};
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
    block_interrupts(&previous);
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
void copy_attributes(int from, int to, const InputStatus& input, TempOutput& output) {
  if (!input.known) return;
  char* const attribute_names = output.attribute_names;
  char* const attribute_value = output.attribute_value;
  static_assert(sizeof output.attribute_names == sizeof output.attribute_value);
  const size_t buffer_size = sizeof output.attribute_value;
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
}

// The six characters of the temporary name that create_temporary chooses, and
// what follows them.
constexpr const char* temp_random_part = "XXXXXX";
constexpr int temp_suffix_length = 4;  // ".tmp"

// How long a removal waits for the threads in a claim window: far longer than
// an open or a rename takes, short enough for an interrupt to stay prompt.
constexpr long claim_window_wait_ns = 2000000000L;

long long monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Six characters of [A-Za-z0-9] from the kernel's random source (or, should it
// fail, from the clock, the address of the buffer and a counter).
void fill_random_part(char* part) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    unsigned long long mixed = static_cast<unsigned long long>(monotonic_ns()) ^
                               reinterpret_cast<uintptr_t>(part) ^
                               (++counter * 0x9E3779B97F4A7C15ull);
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(mixed);
      mixed = mixed * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  for (int i = 0; i < 6; ++i) part[i] = letters[bytes[i] % 62];
}

// Creates the temporary output exclusively (which never follows a link), in the
// directory entered, under a name no other process can predict:
// krimpel-UID-PID-XXXXXX.tmp, the X chosen at random. Leftovers of killed runs,
// also under a process id that came round again (as in a container, where every
// run is process 1), and files planted by anyone who may write the directory are
// never met, however many there are. Interrupts wait until the file is claimed,
// so the claimed-files table always says whether one exists. Readable too: an
// MPF segment is read back and rewritten once the result is whole.
int create_temporary(TempOutput& output) {
  char* const random_part =
      output.temp_path + std::strlen(output.temp_path) - temp_suffix_length - 6;
  InterruptGuard guard;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_random_part(random_part);
    const int fd = openat(output.dir_fd, output.temp_name,
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      claim_temp_file(output);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Moves the temporary output onto the target in `to_dir` only if nothing of that
// name exists: 0 once moved, else the error (EEXIST: the target is there). Where
// the file system cannot rename without replacing, a hard link does the same,
// since it never replaces either; the move is done only once the temporary name
// is gone. When it cannot be removed, the link is taken back (the target did not
// exist before it), so no result stands with a second name krimpel-*.tmp, and the
// move failed.
int move_without_replacing(const Settings& settings, const TempOutput& output, int to_dir) {
  const int from_dir = output.dir_fd;
  const char *from = output.temp_name, *to = output.target_name;
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  if (unlinkat(from_dir, from, 0) == 0) return 0;
  const int error = errno;
  if (unlinkat(to_dir, to, 0) != 0 && !settings.quiet)
    std::fprintf(output.notices, "krimpel: error removing file: %s\n", output.target_path);
  return error;
}

// Puts the temporary output at the target, in `to_dir`: 0 once there, else the
// error. A rename replaces a link that stands at the target, never the file it
// points to.
int move_onto_target(const Settings& settings, const TempOutput& output, int to_dir) {
  if (output.keeps_existing_target) return move_without_replacing(settings, output, to_dir);
  return renameat(output.dir_fd, output.temp_name, to_dir, output.target_name) == 0 ? 0 : errno;
}

// The directories of the target that did not exist when the temporary output was
// made, made now from the temporary output's directory down, each with the
// permission bits of its source directory less the umask (as cp -r makes them),
// and entered without following a link; one that exists by now is entered as it
// is. The descriptor of the target's directory (to close), or -1 with errno.
int make_missing_dirs(const TempOutput& output) {
  int fd = output.dir_fd;
  // The source directory of each level: the one the file was listed in for the
  // last, those above it for the others.
  const WalkedDir* source = output.source_dir;
  std::vector<mode_t> modes(static_cast<size_t>(output.missing_levels), 0777);
  for (int level = output.missing_levels - 1; level >= 0 && source; --level) {
    modes[static_cast<size_t>(level)] = source->mode & 0777;
    source = source->parent;
  }
  const char* at = output.missing_dirs;
  for (int level = 0; level < output.missing_levels; ++level) {
    const char* slash = std::strchr(at, '/');
    const std::string name(at, static_cast<size_t>(slash - at));
    at = slash + 1;
    const bool made = mkdirat(fd, name.c_str(), modes[static_cast<size_t>(level)]) == 0;
    if (!made && errno != EEXIST) {
      const int error = errno;
      if (fd != output.dir_fd) close(fd);
      errno = error;
      return -1;
    }
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    if (fd != output.dir_fd) close(fd);
    if (next < 0) {
      errno = error;
      return -1;
    }
    fd = next;
  }
  return fd;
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
  unlinkat(output.dir_fd, output.temp_name, 0);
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
  shown_stdout_is_data = settings.json || settings.to_stdout;
}

int published_verbosity() { return shown_verbosity.load(); }
int published_stdout_is_data() { return shown_stdout_is_data.load(); }

void stop_temp_file_changes() {
  removal_started = true;
  const long long give_up = monotonic_ns() + claim_window_wait_ns;
  while (threads_in_claim_window.load() > 0 && monotonic_ns() < give_up) {
  }
}

void remove_claimed_temp_files() {
  stop_temp_file_changes();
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
  if (output.kind == DestinationKind::into_directory) {
    fits_work = copy_bounded(work_dir, settings.dest_dir);
    fits_target = copy_bounded(target_path, settings.dest_dir);
    size_t length = std::strlen(work_dir);
    if (length == 0 || work_dir[length - 1] != '/') {
      fits_work = append_bounded(work_dir, "/", 1) && fits_work;
      fits_target = append_bounded(target_path, "/", 1) && fits_target;
    }
    output.dest_length = std::strlen(work_dir);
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

namespace {

// Enters the directory of the target, or the deepest of its directories below
// the destination that exists: 0, or the error of the directory that could not be
// entered (ELOOP or ENOTDIR: a link or a file stands in its place). Without a
// destination the target is the input's own path, in its directory (a walked
// file's descriptor, or AT_FDCWD for a named one); below a destination every
// directory is entered from the one above it without following a link, so a
// result never lands outside the destination.
int enter_output_dir(const Settings& settings, const FileInput& input, TempOutput& output) {
  if (output.dir_entered) return 0;
  const size_t work_length = std::strlen(output.work_dir);
  if (output.kind == DestinationKind::in_place) {
    output.dir_fd = input.dir_fd;
    const size_t skipped = input.dir_fd == AT_FDCWD ? 0 : work_length;
    output.temp_name = output.temp_path + skipped;
    output.target_name = output.target_path + skipped;
    output.dir_entered = true;
    return 0;
  }
  // The destination itself was named by the user, and is followed as named.
  int fd = open(settings.dest_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  output.target_name = output.target_path + work_length;
  char* at = output.work_dir + output.dest_length;
  while (*at) {
    char* slash = std::strchr(at, '/');
    *slash = '\0';
    const int next = openat(fd, at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    *slash = '/';
    if (next < 0 && error != ENOENT) {
      close(fd);
      return error;
    }
    if (next < 0) {
      // From here on nothing exists: made at the rename, if there is one.
      output.missing_dirs = output.target_path + (at - output.work_dir);
      for (const char* rest = at; *rest; ++rest) output.missing_levels += *rest == '/';
      // The temporary name waits in the deepest directory there is: its path is
      // that of the temporary name beside the target less the directories still
      // to be made.
      const size_t kept = static_cast<size_t>(at - output.work_dir);
      const size_t cut = std::strlen(at);
      std::memmove(output.temp_path + kept, output.temp_path + kept + cut,
                   std::strlen(output.temp_path + kept + cut) + 1);
      *at = '\0';
      break;
    }
    close(fd);
    fd = next;
    at = slash + 1;
  }
  output.dir_fd = fd;
  output.owns_dir_fd = true;
  output.temp_name = output.temp_path + std::strlen(output.work_dir);
  output.dir_entered = true;
  return 0;
}

bool target_exists(const TempOutput& output) {
  // Existence is a directory entry, whatever it allows: another user's unreadable
  // file or a dangling link is as much there as any other file. A directory still
  // to be made holds nothing.
  struct stat st;
  return output.missing_levels == 0 &&
         fstatat(output.dir_fd, output.target_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

bool target_is_up_to_date(const Settings& settings, const FileInput& input, TempOutput& output) {
  if (output.kind != DestinationKind::into_directory) return false;
  struct stat source, target;
  if (!stat_input(input, &source) || !S_ISREG(source.st_mode)) return false;
  // Whatever stops the directory from being entered is the open's to report.
  if (enter_output_dir(settings, input, output) != 0 || output.missing_levels > 0) return false;
  return fstatat(output.dir_fd, output.target_name, &target, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(target.st_mode) && !is_earlier(target.st_mtim, source.st_mtim);
}

bool modified_since(const Settings& settings, const FileInput& input) {
  if (!settings.use_since || input.kind == SourceKind::standard_input) return true;
  struct stat source;
  // One that cannot be looked at, or is no regular file, is the open's to report.
  if (!stat_input(input, &source)) return true;
  return !S_ISREG(source.st_mode) || is_earlier(settings.since, source.st_mtim);
}

bool copy_input_into_output(const FileInput& input, TempOutput& output) {
  InputKind kind;
  InputStatus now;
  FILE* from = open_input(input, &kind, &now);
  if (!from) return false;
  const int to = fileno(output.stream);
  bool copied = std::fflush(output.stream) == 0 && ftruncate(to, 0) == 0;
  char buffer[16384];
  for (off_t at = 0; copied;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, from);
    if (got == 0) {
      copied = !std::ferror(from);
      break;
    }
    copied = pwrite(to, buffer, got, at) == static_cast<ssize_t>(got);
    at += static_cast<off_t>(got);
  }
  std::fclose(from);
  // Its times to the nanosecond, whatever -p says: the copy is the file as it is.
  const timespec times[2] = {input.status.access_time, input.status.modification_time};
  return copied && fsync(to) == 0 && futimens(to, times) == 0;
}

void make_dest_dir(const Settings& settings) {
  const char *name, *dir = settings.dest_dir;
  size_t length;
  final_component(dir, &name, &length);
  const std::string parent(dir, static_cast<size_t>(name - dir));
  // The parent was named by the user and is followed as named; the new directory
  // is made in it and entered without following a link, as those below it are.
  const int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) die("cannot make the destination directory");
  const bool made = mkdirat(parent_fd, name, 0777) == 0;
  const int fd = made || errno == EEXIST
                     ? openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : -1;
  close(parent_fd);
  if (fd < 0) die("cannot make the destination directory");
  close(fd);
  if (settings.verbosity > 0 && made && !settings.quiet)
    std::fprintf(stderr, "krimpel: made the destination directory %s\n", dir);
}

bool files_fail_alone(const Settings& settings, const FileWork& work) {
  return work.walked || settings.strict;
}

OutputOpening open_output(const Settings& settings, const FileInput& input, TempOutput& output) {
  switch (output.kind) {
    case DestinationKind::none:
    case DestinationKind::standard_output:
      // An unnamed file, gone once closed: nothing of the user's changes.
      output.stream = std::tmpfile();
      if (!output.stream) die("error opening temp file");
      break;
    case DestinationKind::in_place:
    case DestinationKind::into_directory: {
      if (output.path_overflow) die(output.path_overflow);
      const int entered = enter_output_dir(settings, input, output);
      if (entered == ELOOP || entered == ENOTDIR) return OutputOpening::link_in_way;
      // The destination gone, or no memory: nothing more can be done.
      if (entered == ENOENT || entered == ENOMEM) return OutputOpening::failed;
      if (entered != 0) {
        output.error = entered;
        return OutputOpening::unwritable;
      }
      if (output.keeps_existing_target && target_exists(output))
        return OutputOpening::target_exists;
      const int fd = create_temporary(output);
      if (fd < 0) {
        output.error = errno;
        return output.error == EACCES || output.error == EPERM || output.error == EROFS
                   ? OutputOpening::unwritable
                   : OutputOpening::failed;
      }
      copy_ownership(fd, input.status);
      copy_attributes(fileno(input.stream), fd, input.status, output);
      output.stream = fdopen(fd, "w");
      if (!output.stream) {
        close(fd);
        die("error opening target file");
      }
      break;
    }
  }
  // libjpeg hands over 4 KiB at a time; a larger buffer saves system calls.
  std::setvbuf(output.stream, output.buffer, _IOFBF, sizeof output.buffer);
  return OutputOpening::opened;
}

DestinationKind destination_kind(const Settings& settings) {
  if (settings.dry_run) return DestinationKind::none;
  if (settings.to_stdout) return DestinationKind::standard_output;
  return settings.use_dest_dir ? DestinationKind::into_directory : DestinationKind::in_place;
}

void set_destination(const Settings& settings, const char* file_arg, const char* dest_name,
                     TempOutput& output) {
  output.kind = destination_kind(settings);
  switch (output.kind) {
    case DestinationKind::none:
    case DestinationKind::standard_output: return;  // an unnamed file: no paths
    case DestinationKind::into_directory:
      // Without -o a target that exists is never replaced; under --update one that
      // is not up to date is, as with -o.
      output.keeps_existing_target = !settings.allow_overwrite && !settings.update;
      output.copies_unchanged = settings.copy_unchanged != 0;
      break;
    case DestinationKind::in_place: break;
  }
  prepare_output_paths(settings, file_arg, output, dest_name);
}

namespace {

// Whether the result goes to a file of its own path (in place or below --dest).
bool writes_named_file(const TempOutput& output) {
  return output.kind == DestinationKind::in_place || output.kind == DestinationKind::into_directory;
}

}  // namespace

const char* result_path(const TempOutput& output) {
  return output.kind == DestinationKind::into_directory ? output.target_path : nullptr;
}

void measure_output(TempOutput& output) {
  // Flushed already by the library's end of the image and the trailer's writes.
  std::fflush(output.stream);
  output.size = open_file_size(output.stream);
}

bool finish_output(TempOutput& output, Verdict verdict) {
  bool named = false, stays_open = false;
  switch (output.kind) {
    case DestinationKind::none: break;
    case DestinationKind::standard_output: stays_open = true; break;  // copied out when placed
    case DestinationKind::into_directory:
      // A file not optimized gets the input's bytes in it.
      stays_open = verdict == Verdict::skipped && output.copies_unchanged;
      named = true;
      break;
    case DestinationKind::in_place: named = true; break;
  }
  if (stays_open) return std::fflush(output.stream) == 0 && !std::ferror(output.stream);
  // A result that will replace the original must be on disk before the rename, or
  // a crash right after it could leave an empty file in the original's place; a
  // sync that fails says the data may never get there.
  const bool synced = !named || verdict != Verdict::optimized || fsync(fileno(output.stream)) == 0;
  return close_stream(output.stream) == 0 && synced;
}

void leave_output_dir(TempOutput& output) {
  if (output.owns_dir_fd) close(output.dir_fd);
  output.owns_dir_fd = false;
  output.dir_fd = AT_FDCWD;
  output.dir_entered = false;
}

void restore_output_times(const Settings& settings, const InputStatus& input, TempOutput& output) {
  if (!settings.keep_times || !writes_named_file(output)) return;
  // To the nanosecond, so that tools comparing times exactly see the same file.
  const timespec times[2] = {input.access_time, input.modification_time};
  if (!temp_file_claimed(output) ||
      utimensat(output.dir_fd, output.temp_name, times, AT_SYMLINK_NOFOLLOW) != 0) {
    if (settings.files_at_once > 1)  // among the messages of other files: name it
      std::fprintf(output.notices, "krimpel: failed to reset output file time/date: %s\n",
                   output.target_path);
    else
      std::fputs("krimpel: failed to reset output file time/date\n", output.notices);
  }
}

bool output_is_progressive(const TempOutput& output) {
  // The stream holds the bytes: a dry run's unnamed file is open for reading
  // too; a named one is opened again, since ours is open for writing only.
  if (!output.stream || std::fflush(output.stream) != 0) return false;
  const bool named = temp_file_claimed(output);
  const int fd = named ? openat(output.dir_fd, output.temp_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                       : fileno(output.stream);
  if (fd < 0) return false;
  // The segments from SOI on, by their lengths, up to the frame header.
  unsigned char window[4096];
  SegmentReader reader = descriptor_segments(fd, window, sizeof window, 2);
  MarkerSegment segment;
  bool progressive = false;
  while (next_segment(&reader, MarkerSearch::in_place, &segment) == SegmentStep::segment) {
    if (is_frame_code(segment.code)) {
      progressive = is_progressive_frame_code(segment.code);
      break;
    }
  }
  if (named) close(fd);
  return progressive;
}

Placement replace_target(const Settings& settings, const FileInput& input, TempOutput& output) {
  bool input_changed;
  int error = 0;
  {
    InterruptGuard guard;
    // The file at the input's name now, looked up as the open did: if it is not
    // the one that was read (another program rewrote, appended to or replaced it
    // meanwhile), the result is of something that is gone.
    struct stat now;
    input_changed = !stat_input(input, &now) || !same_file_state(input.status, now);
    if (!input_changed) {
      int to_dir = output.dir_fd;
      if (output.missing_levels > 0) {
        to_dir = make_missing_dirs(output);
        if (to_dir < 0)
          return errno == ELOOP || errno == ENOTDIR ? Placement::link_in_way
                                                    : Placement::no_directory;
      }
      if (settings.verbosity > 1 && !settings.quiet)
        std::fprintf(output.notices, "renaming: %s to %s\n", output.temp_path, output.target_path);
      error = move_onto_target(settings, output, to_dir);
      if (to_dir != output.dir_fd) close(to_dir);
      if (error == 0) {
        if (output.replaced) *output.replaced = true;
        release_temp_file(output);
        return Placement::placed;
      }
    }
  }
  if (input_changed) return Placement::input_changed;
  // Taken since open_output looked.
  if (error == EEXIST && output.keeps_existing_target) return Placement::target_appeared;
  output.error = error;
  return Placement::cannot_rename;
}

// A deletion is a window too: the handler that found the file in the table may
// still be reading its name when the thread would go on to its next file and
// write a new name over it.
void discard_output(const Settings& settings, TempOutput& output) {
  if (!temp_file_claimed(output)) return;
  InterruptGuard guard;
  remove_file_logged(settings, output.dir_fd, output.temp_name, output.temp_path, output.notices,
                     output.target_path);
  release_temp_file(output);
}

void delete_temp_file(const Settings& settings, TempOutput& output) {
  if (!temp_file_claimed(output)) return;
  InterruptGuard guard;
  // Existence, not readability: the file may carry the input's restrictive mode.
  struct stat st;
  if (fstatat(output.dir_fd, output.temp_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    remove_file_logged(settings, output.dir_fd, output.temp_name, output.temp_path, output.notices,
                       output.target_path);
  release_temp_file(output);
}

void delete_temp_file_quietly(TempOutput& output) {
  if (temp_file_claimed(output)) {
    InterruptGuard guard;
    unlinkat(output.dir_fd, output.temp_name, 0);
    release_temp_file(output);
  }
  close_stream(output.stream);
}

Placement place_result(const Settings& settings, const FileInput& input, TempOutput& output,
                       Verdict& verdict) {
  switch (output.kind) {
    case DestinationKind::none: return Placement::placed;
    case DestinationKind::standard_output:
      // The result, or the input as it came: a pipeline always gets an image.
      copy_to_standard_output(verdict == Verdict::optimized ? fileno(output.stream)
                                                            : input.held_fd);
      close_stream(output.stream);
      return Placement::placed;
    case DestinationKind::in_place:
    case DestinationKind::into_directory: break;
  }
  if (verdict != Verdict::optimized) {
    // Still open only when --copy-unchanged is to put the input's bytes in it.
    if (!output.stream) {
      discard_output(settings, output);
      return Placement::discarded;
    }
    const bool copied = copy_input_into_output(input, output);
    if (close_stream(output.stream) != 0 || !copied) return Placement::copy_failed;
    verdict = Verdict::copied;
  }
  return replace_target(settings, input, output);
}
