// The scratch-directory fixture and the text and file assertions (see harness.h).
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "harness.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <stdexcept>

void ScratchTest::SetUp() { dir_ = make_scratch_dir(); }

void ScratchTest::TearDown() {
  // Searched before the tree goes. A planted path must be spelled exactly as temp_files_below
  // gives it, since strings are compared; a leftover is a non-fatal failure, so the tree is still
  // removed.
  for (const std::string& temp : temp_files_below(dir_))
    if (std::find(planted_.begin(), planted_.end(), temp) == planted_.end())
      ADD_FAILURE() << "temporary file left behind: " << temp;
  remove_tree(dir_);
}

void ScratchTest::put(const std::string& name, const Bytes& data, mode_t mode) const {
  write_file(at(name), data, mode);
}

std::string ScratchTest::make_dir(const std::string& name) const {
  const std::string path = at(name);
  struct stat st;
  // Makes one level only, so the parent must exist. EEXIST passes when the path leads to a
  // directory, also through a link; a file in the way throws.
  if (mkdir(path.c_str(), 0755) != 0 &&
      !(errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    throw std::runtime_error("mkdir " + path);
  return path;
}

::testing::AssertionResult full_match(const std::string& text, const std::string& pattern) {
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "text:\n[" << text << "]\ndoes not match:\n[" << pattern << "]";
}

FileState state_of(const std::string& path) {
  FileState s;
  struct stat st;
  // lstat describes a link itself, not its target. Any failure, not just a missing file, gives
  // exists as false.
  if (lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.is_link = S_ISLNK(st.st_mode);
  s.mode = st.st_mode;
  s.owner = st.st_uid;
  s.group = st.st_gid;
  s.inode = st.st_ino;
  s.atime = st.st_atim;
  s.mtime = st.st_mtim;
  // Only regular files are read: a link would give its target's bytes, and a FIFO could block the
  // test.
  if (S_ISREG(st.st_mode)) s.bytes = read_file(path);
  return s;
}

::testing::AssertionResult unchanged(const FileState& before, const FileState& after) {
  // Owner, group and access time are recorded by state_of but not compared here; a test that cares
  // must check them itself.
  if (before.exists != after.exists) return ::testing::AssertionFailure() << "existence changed";
  if (!before.exists) return ::testing::AssertionSuccess();
  if (before.is_link != after.is_link || before.mode != after.mode)
    return ::testing::AssertionFailure() << "type or mode changed";
  // A new file renamed over the old one shows here even when its bytes are the same.
  if (before.inode != after.inode) return ::testing::AssertionFailure() << "file was replaced";
  if (before.mtime.tv_sec != after.mtime.tv_sec || before.mtime.tv_nsec != after.mtime.tv_nsec)
    return ::testing::AssertionFailure() << "modification time changed";
  if (before.bytes != after.bytes) return ::testing::AssertionFailure() << "content changed";
  return ::testing::AssertionSuccess();
}

void expect_no_temp(const std::string& dir) {
  EXPECT_EQ(temp_files_in(dir), std::vector<std::string>{}) << "in " << dir;
}
