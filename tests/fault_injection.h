// Real faults for krimpel's reliability tests: the program (started by the support
// library's start_program) held by a tracer at a chosen system call while the test
// changes the file system; mounts for one test; a library of user files.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support.h"

// The system calls a hook can wait for, and which path it compares: an open
// (fopen, open, openat) of a path, a rename or hard link from a path, a status
// taken by path (stat, lstat, fstatat, statx), the removal of a path (unlink,
// unlinkat), or an fsync, close or fsetxattr of a descriptor, through the path
// that descriptor has.
enum class Call { open, rename, link, stat, unlink, fsync, close, setxattr };
struct SyscallHook {
  Call call = Call::open;
  std::string path;  // compared exactly as the program passes it (or the descriptor's); empty: any
  bool prefix = false;           // then `path` need only begin the call's path
  int occurrence = 1;            // the first, second ... matching call
  std::function<void()> action;  // runs while the program waits at the call's entry
  // Not 0: the call is not carried out and the program gets this error from it,
  // as from a failing disk (x86-64 only; elsewhere the hook never fires).
  int fail_with = 0;
};
// Runs the program under ptrace until the hook's call is entered, runs the action,
// lets the call go on (or fail) and detaches. *fired tells whether the call came.
ProcessResult run_traced(const Launch& launch, const SyscallHook& hook, bool* fired);
// The same with several hooks, each waited for after the one before it has fired;
// *fired counts those that did.
ProcessResult run_traced(const Launch& launch, const std::vector<SyscallHook>& hooks, int* fired);

// A file system of its own for one test (root only; `usable` is false where the
// machine does not allow mounting), unmounted when the object goes.
struct ScratchMount {
  std::string dir;
  bool usable = false;
  ScratchMount(const std::string& dir, const std::string& tmpfs_size);  // a tmpfs at dir
  ~ScratchMount();
  bool remount(bool read_only);
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
};
// A file system that keeps times to the whole second: ext2 with 128-byte inodes in an image
// file, loop-mounted at dir (root, mke2fs and a loop device; `usable` is false elsewhere),
// unmounted when the object goes.
struct SecondsMount {
  std::string dir;
  bool usable = false;
  SecondsMount(const std::string& dir, const std::string& image);
  ~SecondsMount();
  SecondsMount(const SecondsMount&) = delete;
  SecondsMount& operator=(const SecondsMount&) = delete;
};
// A read-only view of a directory in place (a bind mount remounted read-only),
// which root respects too.
struct ReadOnlyBind {
  std::string dir;
  bool usable = false;
  explicit ReadOnlyBind(const std::string& dir);
  ~ReadOnlyBind();
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
};

// A photo library in miniature, the same for the same count: mostly good files of
// a few sizes, some progressive, grey, CMYK, with restart markers or metadata, and
// the bad ones a real library has (truncated, corrupt, not a JPEG at all).
struct UserFile {
  std::string name;
  Bytes original;
};
std::vector<UserFile> mixed_library(int count);
