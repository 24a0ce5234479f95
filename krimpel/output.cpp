// Output placement: the three paths of a pass, the temporary output beside the
// target, its timestamps, permissions and attributes, and the rename onto the
// target or the deletion. Keeps output_path current for on_interrupt.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "krimpel.h"

std::atomic<const char*> output_path{nullptr};

namespace {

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

constexpr const char* access_acl = "system.posix_acl_access";

unsigned little_endian(const unsigned char* bytes, int count) {
  unsigned value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The permission bits (0..7) the owning group really has under an access ACL as
// the kernel stores it (a version word, then tag, permissions and id per entry):
// its own entry, limited by the mask. -1 when the value is not such an ACL.
int acl_group_bits(const char* value, ssize_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value);
  if (size < 4 || (size - 4) % 8 != 0 || little_endian(bytes, 4) != 2) return -1;
  int group = -1, mask = 7;
  for (ssize_t at = 4; at < size; at += 8) {
    const unsigned tag = little_endian(bytes + at, 2),
                   permissions = little_endian(bytes + at + 2, 2);
    if (tag == 0x04) group = static_cast<int>(permissions & 7);  // the owning group
    if (tag == 0x10) mask = static_cast<int>(permissions & 7);   // the mask
  }
  return group < 0 ? -1 : group & mask;
}

// The input's access ACL and extended attributes go to the output as far as the
// process may set them; a refusal is no error (as with the owner). With an ACL
// the group bits of the mode are its mask, which may allow the owning group more
// than its own entry: when the ACL itself cannot be set, the group bits fall to
// what the owning group really had, so the copy never grants more than the input.
// No library call is made from here, so its buffers may own their memory.
void copy_attributes(int from, int to, const InputStatus& input) {
  if (!input.known) return;
  // One name list and one value at a time, at the kernel's own limits
  // (XATTR_LIST_MAX, XATTR_SIZE_MAX).
  std::vector<char> names_buffer(1 << 16), value_buffer(1 << 16);
  char* const attribute_names = names_buffer.data();
  char* const attribute_value = value_buffer.data();
  const size_t buffer_size = value_buffer.size();
  const ssize_t acl_size = fgetxattr(from, access_acl, attribute_value, buffer_size);
  if (acl_size > 0 && fsetxattr(to, access_acl, attribute_value, acl_size, 0) != 0) {
    const int group = acl_group_bits(attribute_value, acl_size);
    const mode_t others_and_owner = input.mode & 0707;
    fchmod(to, others_and_owner | static_cast<mode_t>(group < 0 ? 0 : group) << 3);
  }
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

// Creates the temporary output exclusively and never through a link: the name is
// predictable and the directory may be writable by others. A name that is taken
// (a leftover of a killed run under a process id that came round again, as in a
// container) is left alone, and the next of "krimpel-UID-PID-N.tmp" is tried.
int create_temporary(Pass& pass) {
  constexpr int attempts = 100;
  for (int n = 0;; ++n) {
    if (n > 0) {
      const int needed =
          std::snprintf(pass.temp_path, path_buffer_size, "%skrimpel-%d-%d-%d.tmp", pass.work_dir,
                        static_cast<int>(getuid()), static_cast<int>(getpid()), n);
      if (needed < 0 || needed >= path_buffer_size) die("temporary file path too long");
    }
    InterruptGuard guard;
    // Readable too: an MPF segment is read back and rewritten once the result is whole.
    const int fd = open(pass.temp_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      output_path = pass.temp_path;
      return fd;
    }
    if (errno != EEXIST || n + 1 == attempts) return -1;
  }
}

// A destination without -o: a target that exists is never replaced.
bool keeps_existing_target(const Settings& settings) {
  return settings.use_dest_dir && !settings.allow_overwrite;
}

// Moves `from` onto `to` only if nothing of that name exists: 0 once moved, else
// the error (EEXIST: the target is there). Where the file system cannot rename
// without replacing, a hard link does the same, since it never replaces either.
int move_without_replacing(const Settings& settings, const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (link(from, to) != 0) return errno;
  if (unlink(from) != 0 && !settings.quiet)
    std::fprintf(stderr, "krimpel: error removing file: %s\n", from);
  return 0;
}

// Puts the temporary output at the target path: 0 once there, else the error.
int move_onto_target(const Pass& pass, const char* from) {
  if (keeps_existing_target(pass.settings))
    return move_without_replacing(pass.settings, from, pass.target_path);
  return std::rename(from, pass.target_path) == 0 ? 0 : errno;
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

void prepare_output_paths(Pass& pass) {
  const Settings& settings = pass.settings;
  const char* file_arg = pass.file_arg;
  char* work_dir = pass.work_dir;
  char* target_path = pass.target_path;
  char* temp_path = pass.temp_path;
  pass.path_overflow = nullptr;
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
  int needed = std::snprintf(temp_path, path_buffer_size, "%skrimpel-%d-%d.tmp", work_dir,
                             static_cast<int>(getuid()), static_cast<int>(getpid()));
  bool fits_temp = needed >= 0 && needed < path_buffer_size;
  if (!fits_work || !fits_temp) pass.path_overflow = "temporary file path too long";
  if (!fits_target) pass.path_overflow = "target file path too long";
}

bool open_output(Pass& pass) {
  const Settings& settings = pass.settings;
  if (!settings.dry_run && pass.path_overflow) die(pass.path_overflow);
  // Existence is a directory entry, whatever it allows: another user's unreadable
  // file or a dangling link is as much there as any other file.
  if (settings.use_dest_dir && !settings.dry_run && path_exists(pass.target_path) &&
      !settings.allow_overwrite) {
    std::fputs("target file already exists!\n", stderr);
    return false;
  }
  if (settings.dry_run) {
    output_path = nullptr;
    pass.output_file = std::tmpfile();
    if (!pass.output_file) die("error opening temp file");
  } else {
    const int fd = create_temporary(pass);
    if (fd < 0) die("error opening target file");
    copy_ownership(fd, pass.input_status);
    copy_attributes(fileno(pass.input_file), fd, pass.input_status);
    pass.output_file = fdopen(fd, "w");
    if (!pass.output_file) {
      close(fd);
      die("error opening target file");
    }
  }
  // libjpeg hands over 4 KiB at a time; a larger buffer saves system calls.
  std::setvbuf(pass.output_file, pass.output_buffer, _IOFBF, sizeof pass.output_buffer);
  return true;
}

void restore_output_times(Pass& pass) {
  const Settings& settings = pass.settings;
  if (!settings.keep_times || settings.dry_run) return;
  // To the nanosecond, so that tools comparing times exactly see the same file.
  const timespec times[2] = {pass.input_status.access_time, pass.input_status.modification_time};
  const char* path = output_path;
  if (!path || utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) != 0)
    std::fputs("krimpel: failed to reset output file time/date\n", stderr);
}

bool replace_target(Pass& pass) {
  const Settings& settings = pass.settings;
  const char* input_path = pass.file_arg;
  bool input_changed;
  int error = 0;
  {
    InterruptGuard guard;
    // The file the argument names now, followed through links as the open was:
    // if it is not the one that was read (another program rewrote, appended to
    // or replaced it meanwhile), the result is of something that is gone.
    struct stat now;
    input_changed = stat(input_path, &now) != 0 || !same_file_state(pass.input_status, now);
    if (!input_changed) {
      if (settings.verbosity > 1 && !settings.quiet)
        std::fprintf(stderr, "renaming: %s to %s\n", output_path.load(), pass.target_path);
      error = move_onto_target(pass, output_path);
      if (error == 0) {
        output_path = nullptr;
        return true;
      }
    }
  }
  if (input_changed)
    std::fprintf(stderr, "krimpel: %s changed while it was read, left alone\n", input_path);
  else if (error == EEXIST && keeps_existing_target(settings))
    std::fputs("target file already exists!\n", stderr);  // taken since open_output looked
  else
    die("cannot rename temp file");
  discard_output(pass);
  return false;
}

void discard_output(Pass& pass) {
  remove_file_logged(pass.settings, output_path);
  output_path = nullptr;
}

void delete_temp_file(Pass& pass) {
  const char* path = output_path;
  if (!path) return;
  // Existence, not readability: the file may carry the input's restrictive mode.
  struct stat st;
  if (lstat(path, &st) == 0) remove_file_logged(pass.settings, path);
  output_path = nullptr;
}

void delete_temp_file_quietly(Pass&) {
  const char* path = output_path;
  if (!path) return;
  unlink(path);
  output_path = nullptr;
}
