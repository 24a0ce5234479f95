// What a replaced file keeps besides its bytes (the input's ACL, extended
// attributes and mode, never more access than it had, also in a directory with a
// default ACL), and temporary names under a process id that comes round again, as
// in a container.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

class Placement : public ScratchTest {};

// Every extended attribute of a file that this process can read, by name.
std::map<std::string, std::string> attributes_of(const std::string& path) {
  std::map<std::string, std::string> found;
  char names[1 << 16];
  const ssize_t length = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < length;) {
    const std::string name = names + at;
    at += static_cast<ssize_t>(name.size()) + 1;
    char value[1 << 16];
    const ssize_t size = getxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (size >= 0) found[name] = std::string(value, static_cast<size_t>(size));
  }
  return found;
}

// getfacl's own reading of a file's ACL, numeric and without the file name.
std::string acl_text(const std::string& path) {
  const ProcessResult r = run_program({"getfacl", "-n", "-c", "-p", path});
  if (r.exit_status != 0) throw std::runtime_error("getfacl " + path + ": " + r.err);
  return r.out;
}

bool have_program(const std::string& name) { return !find_program(name).empty(); }

mode_t mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  return st.st_mode & 07777;
}

// ---- ACLs and extended attributes ------------------------------------------

struct AttributeCase {
  const char* name;
  bool into_dest;
  bool refuse_acl;  // the output's file system refuses the ACL (injected)
  mode_t expected;  // the replaced file's mode
};

class Attributes : public Placement, public ::testing::WithParamInterface<AttributeCase> {};

// A photo whose ACL gives another user write access (so the mask, which the mode
// shows as its group bits, is rw-) while its owning group may only read, and
// which carries a desktop's tags: the replaced file has the same ACL, the same
// attributes and the same mode. Where the ACL cannot be set, the owning group
// keeps read access only, as it had, instead of the mask's rw-.
TEST_P(Attributes, ReplacedFileKeepsThemWithoutWideningAccess) {
  const AttributeCase& c = GetParam();
  if (!have_program("setfacl") || !have_program("getfacl"))
    GTEST_SKIP() << "setfacl and getfacl (package acl) are not installed";
  const std::string in = make_dir("in"), out = make_dir("out");
  const std::string input = in + "/a.jpg", target = c.into_dest ? out + "/a.jpg" : input;
  const Bytes original = photo();
  write_file(input, original, 0640);
  const std::string tags = "holiday,beach";
  const std::string binary("\x00\x01\xff tag", 6);
  if (setxattr(input.c_str(), "user.xdg.tags", tags.data(), tags.size(), 0) != 0 ||
      setxattr(input.c_str(), "user.krimpel-test", binary.data(), binary.size(), 0) != 0) {
    ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
    GTEST_SKIP() << "the scratch directory's file system keeps no user attributes";
  }
  const ProcessResult acl = run_program({"setfacl", "-m", "u:54321:rw-,g::r--,m::rw-", input});
  if (acl.exit_status != 0) GTEST_SKIP() << "no POSIX ACLs on this file system: " << acl.err;
  ASSERT_EQ(mode_of(input), 0660u);  // the group bits are the mask
  const std::string acl_before = acl_text(input);
  const std::map<std::string, std::string> attributes_before = attributes_of(input);
  ASSERT_EQ(attributes_before.at("user.xdg.tags"), tags);

  Launch launch;
  launch.argv = {krimpel_path};
  if (c.into_dest) launch.argv.push_back("--dest=" + out);
  launch.argv.push_back(input);
  ProcessResult r;
  if (c.refuse_acl) {
    SyscallHook hook;
    hook.call = Call::setxattr;
    hook.path = (c.into_dest ? out : in) + "/krimpel-";
    hook.prefix = true;  // the first attribute set on the output is the ACL
    hook.fail_with = EOPNOTSUPP;
    bool fired = false;
    r = run_traced(launch, hook, &fired);
    ASSERT_TRUE(fired) << r.out << r.err;
  } else {
    r = run_launch(launch);
  }
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fate_of(read_file(target), original, false), Fate::lossless);
  EXPECT_LT(read_file(target).size(), original.size());
  EXPECT_EQ(mode_of(target), c.expected) << std::oct << mode_of(target);
  std::map<std::string, std::string> attributes_after = attributes_of(target);
  if (c.refuse_acl) {
    EXPECT_EQ(attributes_after.count("system.posix_acl_access"), 0u);
    attributes_after["system.posix_acl_access"] = attributes_before.at("system.posix_acl_access");
  } else {
    EXPECT_EQ(acl_text(target), acl_before);
  }
  EXPECT_EQ(attributes_after, attributes_before);
  if (c.into_dest) {
    EXPECT_EQ(read_file(input), original);
  }
  expect_no_temp(in);
  expect_no_temp(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Attributes,
                         ::testing::Values(AttributeCase{"in_place", false, false, 0660},
                                           AttributeCase{"into_a_destination", true, false, 0660},
                                           AttributeCase{"acl_refused", false, true, 0640},
                                           AttributeCase{"acl_refused_in_destination", true, true,
                                                         0640}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DefaultAclCase {
  const char* name;
  bool into_dest;
  mode_t mode;  // the input's, which has no ACL
};

class DefaultAcl : public Placement, public ::testing::WithParamInterface<DefaultAclCase> {};

// The target's directory gives user 65533 read and write through its default ACL,
// which every new file there inherits, the temporary output too; the input has no
// ACL of its own. The replaced file has none either: its access is exactly its
// mode, so user 65533 can neither write it (0660: the mode's group bits would
// have become the inherited ACL's mask, rw-) nor read it (0640).
TEST_P(DefaultAcl, ResultWithoutAnAclHasExactlyItsMode) {
  const DefaultAclCase& c = GetParam();
  if (!have_program("setfacl") || !have_program("getfacl"))
    GTEST_SKIP() << "setfacl and getfacl (package acl) are not installed";
  const std::string in = make_dir("in"), out = make_dir("out");
  const std::string input = in + "/a.jpg", target = c.into_dest ? out + "/a.jpg" : input;
  const Bytes original = photo();
  write_file(input, original, c.mode);
  ASSERT_EQ(chmod(input.c_str(), c.mode), 0);
  const ProcessResult acl =
      run_program({"setfacl", "-d", "-m", "u:65533:rw", c.into_dest ? out : in});
  if (acl.exit_status != 0) GTEST_SKIP() << "no POSIX ACLs on this file system: " << acl.err;
  ASSERT_EQ(attributes_of(input).count("system.posix_acl_access"), 0u);

  std::vector<std::string> args = {krimpel_path};
  if (c.into_dest) args.push_back("--dest=" + out);
  args.push_back(input);
  const ProcessResult r = run_program(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(fate_of(read_file(target), original, false), Fate::lossless);
  EXPECT_LT(read_file(target).size(), original.size());
  EXPECT_EQ(attributes_of(target).count("system.posix_acl_access"), 0u) << acl_text(target);
  EXPECT_EQ(mode_of(target), c.mode) << std::oct << mode_of(target);
  char group[4] = "---";
  if (c.mode & 040) group[0] = 'r';
  if (c.mode & 020) group[1] = 'w';
  EXPECT_EQ(acl_text(target), "user::rw-\ngroup::" + std::string(group) + "\nother::---\n\n");
  if (c.into_dest) {
    EXPECT_EQ(read_file(input), original);
  }
  expect_no_temp(in);
  expect_no_temp(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultAcl,
                         ::testing::Values(DefaultAclCase{"in_place_0640", false, 0640},
                                           DefaultAclCase{"in_place_0660", false, 0660},
                                           DefaultAclCase{"into_a_destination_0640", true, 0640},
                                           DefaultAclCase{"into_a_destination_0660", true, 0660}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a process id that repeats ---------------------------------------------

// krimpel as the first process of a new process-id namespace, as in a container:
// its process id is 1, and its user id 0 there (a user namespace maps the caller
// to root where it is not root already).
std::vector<std::string> as_process_one() {
  const std::string unshare = find_program("unshare");
  if (geteuid() == 0) return {unshare, "--pid", "--fork"};
  return {unshare, "--user", "--map-root-user", "--pid", "--fork"};
}

bool can_run_as_process_one() {
  if (!have_program("unshare")) return false;
  std::vector<std::string> probe = as_process_one();
  probe.insert(probe.end(), {"sh", "-c", "test $$ = 1"});
  try {
    return run_program(probe).exit_status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// 100 runs killed mid-file as process 1 (or 100 `touch` commands by anyone who may
// write the directory) left every name the older versions used: krimpel-0-1.tmp and
// krimpel-0-1-1.tmp to krimpel-0-1-99.tmp, all still matching krimpel-*.tmp. The
// next run under the same process id finds a name of its own for every file and
// leaves all of them alone.
TEST_F(Placement, LeftoversUnderARepeatedProcessId) {
  if (!can_run_as_process_one()) GTEST_SKIP() << "no process-id namespace can be made here";
  const std::string work = make_dir("work");
  const Bytes first = photo(1), second = photo(2), stale = text_bytes("stale");
  write_file(work + "/a.jpg", first);
  write_file(work + "/b.jpg", second);
  std::vector<std::string> planted_names;
  for (int n = 0; n < 100; ++n) {
    const std::string name = "krimpel-0-1" + (n > 0 ? "-" + std::to_string(n) : "") + ".tmp";
    write_file(work + "/" + name, stale, 0600);
    plant(work + "/" + name);
    planted_names.push_back(name);
  }
  std::sort(planted_names.begin(), planted_names.end());

  Launch launch;
  launch.argv = as_process_one();
  launch.argv.insert(launch.argv.end(), {krimpel_path, "-v", "-v", "a.jpg", "b.jpg"});
  launch.cwd = work;
  const ProcessResult r = run_launch(launch);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string used = "krimpel-0-1-[A-Za-z0-9]{6}\\.tmp";
  EXPECT_TRUE(std::regex_match(r.err, std::regex("renaming: " + used + " to a\\.jpg\n" +
                                                 "renaming: " + used + " to b\\.jpg\n")))
      << r.err;
  EXPECT_EQ(fate_of(read_file(work + "/a.jpg"), first, false), Fate::lossless);
  EXPECT_LT(read_file(work + "/a.jpg").size(), first.size());
  EXPECT_EQ(fate_of(read_file(work + "/b.jpg"), second, false), Fate::lossless);
  EXPECT_LT(read_file(work + "/b.jpg").size(), second.size());
  EXPECT_EQ(temp_files_in(work), planted_names);
  for (const std::string& name : planted_names) EXPECT_EQ(read_file(work + "/" + name), stale);
}

}  // namespace
