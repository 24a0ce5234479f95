// krimpel -r over a tree with nested directories, names with blanks and line ends, a link to a
// directory, a link to a file, a FIFO, a file that is no JPEG by name and a subdirectory that
// cannot be listed: in place and into a destination that keeps the tree, one job and four, with
// and without --json. And a walked file whose target path does not fit, which ends alone.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// The photos of the tree, by their path below "photos", in the order the walk takes them
// (byte order of the names, depth first), and what else it holds.
const std::vector<std::string> walked_photos = {"2024/B.JPG", "2024/deep/c d.jpeg", "a.jpg",
                                                "b dir/new\nline.jpg", "zz.JpEg"};

struct TreeCase {
  const char* name;
  std::vector<std::string> options;
};
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
class Recursive : public Krimpel, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(Recursive, WalksTheTreeInOrder) {
  const TreeCase& c = GetParam();
  bool dest = false, json = false;
  for (const std::string& option : c.options) {
    dest |= option.rfind("--dest", 0) == 0;
    json |= option == "--json";
  }
  const bool root = geteuid() == 0;
  const uid_t user = 54321;
  // Everyone may write in the tree: as root the run drops to another user, for whom the
  // locked directory is really locked.
  for (const char* d : {"photos", "photos/2024", "photos/2024/deep", "photos/b dir", "photos/empty",
                        "photos/locked", "out"})
    ASSERT_EQ(chmod(make_dir(d).c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);  // named.jpg is replaced there
  std::map<std::string, Bytes> originals;
  unsigned seed = 1;
  for (const std::string& name : walked_photos) {
    originals[name] = photo(seed++);
    put("photos/" + name, originals[name], 0666);
  }
  put("photos/locked/hidden.jpg", photo(9), 0666);
  put("photos/notes.txt", text_bytes("not a picture\n"), 0666);
  put("named.jpg", photo(10), 0666);
  ASSERT_EQ(mkfifo(at("photos/fifo.jpg").c_str(), 0666), 0);
  ASSERT_EQ(symlink("2024", at("photos/link").c_str()), 0);
  ASSERT_EQ(symlink("../a.jpg", at("photos/b dir/alink.jpg").c_str()), 0);
  ASSERT_EQ(chmod(at("photos/locked").c_str(), 0000), 0);
  const FileState hidden = state_of(at("photos/locked/hidden.jpg"));

  std::vector<std::string> args = {"-r", "-v", "-t"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"photos", "named.jpg"});
  Launch l = launch(args);
  if (root) l.prepare = as_user(user);
  const ProcessResult r = run_launch(l);
  ASSERT_EQ(chmod(at("photos/locked").c_str(), 0755), 0);
  if (r.exit_status == 124) GTEST_SKIP() << "the program cannot run as an unprivileged user here";
  ASSERT_EQ(r.exit_status, 0) << r.err;

  // The link to a.jpg is passed over, as the link to a directory is: never followed.
  const std::string expected_out =
      line_re("photos/2024/B.JPG") + line_re("photos/2024/deep/c d.jpeg") +
      line_re("photos/a.jpg") + quote_regex("symbolic link: photos/b dir/alink.jpg  skipped\n") +
      line_re("photos/b dir/new\nline.jpg") +
      quote_regex("link to directory: photos/link  skipped\n" +
                  std::string("not JPEG: photos/notes.txt  skipped\n")) +
      line_re("photos/zz.JpEg") + line_re("named.jpg") +
      R"(Average compression \(6 files\): [^\n]*\n)";
  if (json) {
    EXPECT_TRUE(json_valid(r.out, dir_,
                           {"photos/2024/B.JPG", "photos/2024/deep/c d.jpeg", "photos/a.jpg",
                            "photos/b dir/new\nline.jpg", "photos/fifo.jpg", "photos/locked",
                            "photos/zz.JpEg", "named.jpg"}));
  } else {
    EXPECT_TRUE(full_match(r.out, expected_out));
  }
  EXPECT_EQ(r.err, (dest ? "Destination directory: " + real_path(at("out")) + "\n" : "") +
                       "krimpel: photos/fifo.jpg is not a regular file, left alone\n"
                       "krimpel: can't open photos/locked\n");

  for (const std::string& name : walked_photos) {
    const Bytes now = read_file(at("photos/" + name));
    if (dest) {
      EXPECT_EQ(now, originals[name]) << name;
      EXPECT_TRUE(same_coefficients(read_file(at("out/" + name)), originals[name])) << name;
    } else {
      EXPECT_TRUE(now.size() < originals[name].size() && same_coefficients(now, originals[name]))
          << name;
    }
  }
  EXPECT_TRUE(unchanged(hidden, state_of(at("photos/locked/hidden.jpg"))));
  EXPECT_TRUE(state_of(at("photos/link")).is_link);
  EXPECT_TRUE(state_of(at("photos/b dir/alink.jpg")).is_link);
  // Under the destination the tree is kept, and nothing is made for what was passed over.
  if (dest) {
    EXPECT_EQ(list_dir(at("out")),
              (std::vector<std::string>{"2024", "a.jpg", "b dir", "named.jpg", "zz.JpEg"}));
    EXPECT_EQ(list_dir(at("out/b dir")), std::vector<std::string>{"new\nline.jpg"});
  } else {
    EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tree, Recursive,
    ::testing::Values(TreeCase{"in_place", {}}, TreeCase{"in_place_jobs", {"-j4"}},
                      TreeCase{"destination", {"--dest=out"}},
                      TreeCase{"destination_jobs", {"-j4", "--dest=out"}},
                      TreeCase{"json_destination_jobs", {"-j4", "--json", "--dest=out"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without -r a directory argument is passed over, as it always was.
TEST_F(Krimpel, DirectoryWithoutRecursiveIsPassedOver) {
  make_dir("photos");
  put("photos/a.jpg", photo());
  const ProcessResult r = run({"-v", "photos"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "directory: photos  skipped\n");
  EXPECT_EQ(read_file(at("photos/a.jpg")), photo());
}

// A destination so deep that one walked file's target path no longer fits in 4096 bytes: that
// file ends with its error, the run goes on with the next, whose path fits.
TEST_F(Krimpel, WalkedFileWhosePathDoesNotFitEndsAlone) {
  std::string dest = "d";
  while (dest.size() < 3900) dest += "/" + std::string(200, 'x');
  // Made one level at a time, each below 4096 bytes from the scratch directory.
  for (size_t at_slash = 0; at_slash != std::string::npos;) {
    at_slash = dest.find('/', at_slash + 1);
    make_dir(dest.substr(0, at_slash));
  }
  make_dir("photos");
  const std::string long_name = std::string(150, 'n') + ".jpg";
  put("photos/" + long_name, photo(1));
  put("photos/short.jpg", photo(2));
  for (const char* jobs : {"-j1", "-j3"}) {
    const ProcessResult r = run({jobs, "-r", "--dest=" + dest, "photos"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(full_match(r.out, line_re("photos/short.jpg"))) << r.out;
    EXPECT_EQ(r.err, "krimpel: photos/" + long_name + ": path too long, left alone\n");
    EXPECT_EQ(read_file(at("photos/" + long_name)), photo(1));
    EXPECT_TRUE(same_coefficients(read_file(at(dest + "/short.jpg")), photo(2)));
    unlink(at(dest + "/short.jpg").c_str());
  }
}

}  // namespace
