// Real faults for krimpel's reliability tests (see fault_injection.h): the ptrace
// hook at a system call, the scratch mounts and the library of user files.
#include "fault_injection.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

// Reads a NUL-terminated string from the traced program's memory.
std::string read_child_string(pid_t pid, unsigned long long address) {
  std::string text;
  char chunk[256];
  // The limit stops a string without a terminator: 32 full chunks of 256 bytes make 8192, and what
  // was read so far is returned.
  while (text.size() < 8192) {
    iovec local{chunk, sizeof chunk};
    iovec remote{reinterpret_cast<void*>(address + text.size()), sizeof chunk};
    ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) {
      // The string may end just before an unmapped page: read byte by byte.
      remote.iov_len = local.iov_len = 1;
      // When not even one byte can be read, the string ends here; an address unreadable from the
      // start gives an empty path, not an error.
      if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != 1) break;
      n = 1;
    }
    const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(n)));
    if (end) return text.append(chunk, static_cast<size_t>(end - chunk));
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// The file a descriptor of the program is open on.
std::string descriptor_path(pid_t pid, long long fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// The path a watched call names: its path argument (a relative one below the
// directory descriptor of an *at call: that directory's path, a slash and it), or
// for a descriptor the file the descriptor is open on. False for any other call.
bool watched_path(pid_t pid, const __ptrace_syscall_info& info, Call call, std::string* path) {
  const auto nr = static_cast<long>(info.entry.nr);
  long long address = -1;
  long long fd = -1;
  long long dir_fd = AT_FDCWD;
  // The *at calls name their directory first and the path second.
  const auto at_call = [&] {
    dir_fd = static_cast<int>(info.entry.args[0]);
    address = static_cast<long long>(info.entry.args[1]);
  };
  switch (call) {
    case Call::open:
#ifdef SYS_open
      if (nr == SYS_open) address = static_cast<long long>(info.entry.args[0]);
#endif
      if (nr == SYS_openat) at_call();
#ifdef SYS_openat2
      if (nr == SYS_openat2) at_call();
#endif
      break;
    case Call::rename:
#ifdef SYS_rename
      if (nr == SYS_rename) address = static_cast<long long>(info.entry.args[0]);
#endif
#ifdef SYS_renameat
      if (nr == SYS_renameat) at_call();
#endif
      if (nr == SYS_renameat2) at_call();
      break;
    case Call::link:
#ifdef SYS_link
      if (nr == SYS_link) address = static_cast<long long>(info.entry.args[0]);
#endif
      if (nr == SYS_linkat) at_call();
      break;
    case Call::stat:
#ifdef SYS_stat
      if (nr == SYS_stat || nr == SYS_lstat) address = static_cast<long long>(info.entry.args[0]);
#endif
#ifdef SYS_newfstatat
      if (nr == SYS_newfstatat) at_call();
#endif
#ifdef SYS_fstatat64
      if (nr == SYS_fstatat64) at_call();
#endif
      if (nr == SYS_statx) at_call();
      break;
    case Call::unlink:
#ifdef SYS_unlink
      if (nr == SYS_unlink) address = static_cast<long long>(info.entry.args[0]);
#endif
      if (nr == SYS_unlinkat) at_call();
      break;
    case Call::fsync:
      if (nr == SYS_fsync || nr == SYS_fdatasync) fd = static_cast<long long>(info.entry.args[0]);
      break;
    case Call::close:
      if (nr == SYS_close) fd = static_cast<long long>(info.entry.args[0]);
      break;
    case Call::setxattr:
      if (nr == SYS_fsetxattr) fd = static_cast<long long>(info.entry.args[0]);
      break;
  }
  if (address >= 0) {
    *path = read_child_string(pid, static_cast<unsigned long long>(address));
    if (dir_fd != AT_FDCWD && (path->empty() || (*path)[0] != '/'))
      *path = descriptor_path(pid, dir_fd) + "/" + *path;
    return true;
  }
  if (fd < 0) return false;
  *path = descriptor_path(pid, fd);
  return true;
}

// Turns the call the program is entering into a failure with `error`: the call
// is skipped at its entry and its result replaced at its exit.
bool fail_current_call(pid_t pid, int error) {
#if defined(__x86_64__)
  user_regs_struct regs;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
  regs.orig_rax = static_cast<unsigned long long>(-1);
  if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) return false;
  int status = 0;
  // Resumes until the exit stop of the skipped call; the 0x80 that marks it depends on
  // PTRACE_O_TRACESYSGOOD, which run_traced has set.
  do {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0 || waitpid(pid, &status, 0) < 0)
      return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
  } while (!(WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)));
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
  // The kernel hands errors back as negative numbers: for EIO, which is 5, rax becomes -5 and the
  // C library makes that -1 with errno 5.
  regs.rax = static_cast<unsigned long long>(-static_cast<long long>(error));
  return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
#else
  (void)pid;
  (void)error;
  return false;
#endif
}

// Mounts go into a mount namespace of this test process (and the programs it
// starts), never into the machine's: a test that dies leaves nothing mounted.
bool in_private_namespace() {
  // Tried once per process and the answer kept. Private propagation is needed because a new
  // namespace may still share mount events with the one it was copied from.
  static const bool done =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return done;
}

}  // namespace

ProcessResult run_traced(const Launch& launch, const SyscallHook& hook, bool* fired) {
  int count = 0;
  ProcessResult result = run_traced(launch, std::vector<SyscallHook>{hook}, &count);
  *fired = count == 1;
  return result;
}

ProcessResult run_traced(const Launch& launch, const std::vector<SyscallHook>& hooks, int* fired) {
  *fired = 0;
  Launch held = launch;
  held.traced = true;
  Running running = start_program(held);
  const pid_t pid = running.pid;
  int status = 0;
  waitpid(pid, &status, 0);  // the SIGSTOP before exec
  if (hooks.empty() || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC) != 0) {
    // Without hooks the program just runs untraced, and detaching with no signal drops the
    // SIGSTOP. If tracing cannot be set up it is killed; *fired stays 0 either way.
    if (hooks.empty())
      ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    else
      kill(pid, SIGKILL);
    return finish_program(running);
  }
  size_t current = 0;  // the hook waited for
  int seen = 0;
  int pending_signal = 0;
  bool exec_done = false;  // calls of the program only: not those of the child before exec
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr,
               reinterpret_cast<void*>(static_cast<long>(pending_signal))) != 0)
      break;
    pending_signal = 0;
    if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    const int stop = WSTOPSIG(status);
    // The event number sits from bit 16 up: PTRACE_EVENT_EXEC is 4 and SIGTRAP 5, so this status
    // is 0x4057f.
    if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
      exec_done = true;
      continue;
    }
    if (stop != (SIGTRAP | 0x80)) {
      pending_signal = stop;  // a real signal: deliver it
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
      continue;
    const SyscallHook& hook = hooks[current];
    std::string path;
    // Each call stops the program at its entry and again at its exit. Only the entry counts, or
    // one call could be counted twice.
    if (!exec_done || info.op != PTRACE_SYSCALL_INFO_ENTRY ||
        !watched_path(pid, info, hook.call, &path))
      continue;
    // Skips a path that does not fit: with prefix it must begin with hook.path, otherwise equal
    // it, and an empty hook.path fits everything either way.
    if (hook.prefix ? path.rfind(hook.path, 0) != 0 : !hook.path.empty() && path != hook.path)
      continue;
    if (++seen != hook.occurrence) continue;
    // The program stands still, so what the action changes is in place before the call is carried
    // out or made to fail.
    if (hook.action) hook.action();
    const bool done = hook.fail_with == 0 || fail_current_call(pid, hook.fail_with);
    if (done) ++*fired;
    seen = 0;
    // The call that fired is not tried against the next hook, which waits for a later one. If the
    // failure could not be put in, the remaining hooks are given up and the program runs on
    // untraced.
    if (!done || ++current == hooks.size()) {
      ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      break;
    }
  }
  return finish_program(running);
}

ScratchMount::ScratchMount(const std::string& d, const std::string& tmpfs_size) : dir(d) {
  mkdir(dir.c_str(), 0755);
  if (!in_private_namespace()) return;
  const std::string options = "size=" + tmpfs_size + ",mode=0755";
  usable = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

ScratchMount::~ScratchMount() {
  if (usable) umount2(dir.c_str(), MNT_DETACH);
}

bool ScratchMount::remount(bool read_only) {
  if (!usable) return false;
  // A remount sets the flags anew, so leaving MS_RDONLY out makes the mount writable again. Going
  // read-only fails while a file on it is open for writing.
  return mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | (read_only ? MS_RDONLY : 0), nullptr) ==
         0;
}

SecondsMount::SecondsMount(const std::string& d, const std::string& image) : dir(d) {
  mkdir(dir.c_str(), 0755);
  if (!in_private_namespace() || find_program("mke2fs").empty()) return;
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool sized = ftruncate(fd, 4 << 20) == 0;
  close(fd);
  if (!sized) return;
  // Inodes of 128 bytes have no room for the nanoseconds of their times.
  if (run_program({"mke2fs", "-q", "-F", "-t", "ext2", "-I", "128", image}).exit_status != 0)
    return;
  // mount(8) sets the loop device up to go with the mount.
  usable = run_program({"mount", "-t", "ext2", "-o", "loop", image, dir}).exit_status == 0;
}

SecondsMount::~SecondsMount() {
  if (usable) umount2(dir.c_str(), MNT_DETACH);
}

ReadOnlyBind::ReadOnlyBind(const std::string& d) : dir(d) {
  if (!in_private_namespace()) return;
  // Binding the directory onto itself gives it a mount of its own. Two steps are needed because
  // Linux ignores MS_RDONLY when the bind is first made.
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
  if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    // Undoes the bind here, since the destructor unmounts only when usable is set.
    umount2(dir.c_str(), MNT_DETACH);
    return;
  }
  usable = true;
}

ReadOnlyBind::~ReadOnlyBind() {
  if (usable) umount2(dir.c_str(), MNT_DETACH);
}

// The traits hang on i alone, through remainders of different periods, so they can meet in one
// file: photo 10 is progressive (10 % 7 is 3) and has 4 components (10 % 23 is 10).
std::vector<UserFile> mixed_library(int count) {
  std::vector<UserFile> files;
  for (int i = 0; i < count; ++i) {
    ImageSpec recipe;
    recipe.seed = static_cast<unsigned>(i + 1);
    recipe.width = 96 + 32 * (i % 5);
    recipe.height = 64 + 16 * (i % 3);
    if (i % 7 == 3) recipe.progressive = true;
    if (i % 11 == 5) recipe.components = 1;
    if (i % 23 == 10) recipe.components = 4;
    if (i % 29 == 12) recipe.restart_interval = 3;
    Bytes jpeg = make_jpeg(recipe);
    if (i % 9 == 4)
      jpeg = insert_segments(jpeg, {{0xE1, exif_payload(600, recipe.seed)},
                                    {0xED, iptc_payload(200, recipe.seed)},
                                    {0xFE, Bytes(40, 'c')},
                                    {0xE2, icc_payload(300, recipe.seed)}});
    // Truncation is tried first, so photo 110, which meets both conditions, is cut and not
    // corrupted.
    if (i % 13 == 6)
      jpeg = truncate_bytes(jpeg, jpeg.size() * 2 / 3);
    else if (i % 17 == 8)
      jpeg = corrupt_entropy(jpeg, recipe.seed);
    // Comes last because it replaces whatever was built above: photo 9 is 1509 bytes of x.
    if (i % 19 == 9) jpeg = Bytes(1500 + i, 'x');
    files.push_back({"photo-" + std::to_string(i) + ".jpg", jpeg});
  }
  return files;
}
