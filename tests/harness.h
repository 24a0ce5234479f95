// The GoogleTest side of the test support library: the scratch-directory fixture every suite
// that runs a program builds on, and assertions on texts and files.
#pragma once
#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

// A fresh scratch directory per test, removed afterwards. Whichever way a run ended, it leaves
// no temporary output of krimpel anywhere below: the test fails at its end if it finds one, except
// those the test planted itself.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const Bytes& data, mode_t mode = 0644) const;
  // Makes the directory (also when it is there already) and gives its path.
  std::string make_dir(const std::string& name) const;
  void plant(const std::string& path) { planted_.push_back(path); }

  std::string dir_;
  std::vector<std::string> planted_;  // temporary-looking files a test placed itself
};

// The whole text matches the regular expression.
::testing::AssertionResult full_match(const std::string& text, const std::string& pattern);

// What a test compares of a file before and after a run. The status is taken before the bytes
// are read, so reading does not disturb the access time.
struct FileState {
  bool exists = false;
  bool is_link = false;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  ino_t inode = 0;
  timespec atime{}, mtime{};
  Bytes bytes;
};
FileState state_of(const std::string& path);
// Same existence, type, mode, inode, modification time and bytes.
::testing::AssertionResult unchanged(const FileState& before, const FileState& after);

// No temporary output of krimpel directly in the directory.
void expect_no_temp(const std::string& dir);
