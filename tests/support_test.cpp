// Checks that the test-support library tells the truth: fixtures are what their recipe says, the
// segment helpers round-trip, and the oracles agree with jpegtran, djpeg and cjpeg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

// Clamps n to the size, so a payload shorter than expected comes back whole and the comparison
// fails on length instead of reading past the end.
Bytes prefix(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// Drops the payloads so that one comparison covers both which markers are present and their order.
std::vector<int> codes(const std::vector<Segment>& segments) {
  std::vector<int> out;
  for (const Segment& s : segments) out.push_back(s.code);
  return out;
}

ImageSpec spec_with(int components) {
  ImageSpec recipe;
  recipe.components = components;
  return recipe;
}

}  // namespace

TEST(MakeJpeg, IsDeterministicAndDecodesToItsSpec) {
  for (int components : {1, 3, 4}) {
    SCOPED_TRACE(components);
    ImageSpec recipe = spec_with(components);
    Bytes jpeg = make_jpeg(recipe);
    EXPECT_EQ(jpeg, make_jpeg(recipe));
    Pixels pixels = decode_pixels(jpeg);
    EXPECT_EQ(pixels.width, 64);
    EXPECT_EQ(pixels.height, 48);
    EXPECT_EQ(pixels.components, components);
    // 64 * 48 is 3072 pixels, so the expected counts are 3072, 9216 and 12288 samples for 1, 3 and
    // 4 components.
    EXPECT_EQ(pixels.samples.size(), size_t{64} * 48 * components);
    EXPECT_EQ(warning_count_of(jpeg), 0);
    // Without this, a generator that ignored the seed would still pass the equality check above.
    recipe.seed = 2;
    EXPECT_NE(jpeg, make_jpeg(recipe));
  }
  EXPECT_THROW(make_jpeg(spec_with(2)), std::invalid_argument);
}

// The bounds are loose on purpose: 1024x768 is 786432 pixels, so 100000 to 300000 bytes means
// roughly 1 to 3 bits per pixel. The small file spends far more per pixel, as its headers and
// tables weigh more.
TEST(MakeJpeg, SizesAreLikePhotos) {
  size_t small = make_jpeg(ImageSpec{}).size();
  EXPECT_GT(small, 1500u);
  EXPECT_LT(small, 8000u);
  ImageSpec big;
  big.width = 1024, big.height = 768;
  size_t large = make_jpeg(big).size();
  EXPECT_GT(large, 100000u);
  EXPECT_LT(large, 300000u);
}

// One recipe is changed step by step, so the order of the statements matters: JFIF alone, both
// markers, Adobe alone, then neither. The CMYK recipe still has jfif set and adobe clear, yet must
// yield just the Adobe segment.
TEST(MakeJpeg, HeaderSegmentsAndSamplingFollowTheSpec) {
  ImageSpec recipe;
  EXPECT_EQ(codes(metadata_segments(make_jpeg(recipe))), std::vector<int>{0xE0});
  recipe.adobe = true;
  EXPECT_EQ(codes(metadata_segments(make_jpeg(recipe))), (std::vector<int>{0xE0, 0xEE}));
  recipe.jfif = false;
  EXPECT_EQ(codes(metadata_segments(make_jpeg(recipe))), std::vector<int>{0xEE});
  recipe.adobe = false;
  EXPECT_TRUE(metadata_segments(make_jpeg(recipe)).empty());
  EXPECT_EQ(codes(metadata_segments(make_jpeg(spec_with(4)))), std::vector<int>{0xEE});

  // The recipe arrives here with both header segments switched off. Only the luma factors vary;
  // chroma stays at 1, so 2x1 must read back as h = {2, 1, 1} and v = {1, 1, 1}.
  for (auto [h, v] : {std::pair{2, 2}, {2, 1}, {1, 1}}) {
    recipe.h_samp = h, recipe.v_samp = v;
    Coefficients coefficients = read_coefficients(make_jpeg(recipe));
    EXPECT_EQ(coefficients.h_samp, (std::vector<int>{h, 1, 1}));
    EXPECT_EQ(coefficients.v_samp, (std::vector<int>{v, 1, 1}));
  }
}

TEST(MakeJpeg, ProgressiveAndRestartShowInTheMarkers) {
  ImageSpec recipe;
  Bytes baseline = make_jpeg(recipe);
  EXPECT_EQ(sof_marker(baseline), 0xC0);
  EXPECT_FALSE(is_progressive(baseline));
  EXPECT_FALSE(has_restart_markers(baseline));
  recipe.progressive = true;
  Bytes progressive = make_jpeg(recipe);
  EXPECT_EQ(sof_marker(progressive), 0xC2);
  EXPECT_TRUE(is_progressive(progressive));
  recipe.progressive = false;
  // 64x48 at 4:2:0 is 4 x 3 = 12 MCUs of 16x16 pixels, so an interval of 2 is short enough to put
  // restart markers inside the scan.
  recipe.restart_interval = 2;
  EXPECT_TRUE(has_restart_markers(make_jpeg(recipe)));
}

TEST(Segments, InsertThenListRoundTripsInOrder) {
  ImageSpec recipe;
  recipe.adobe = true;
  Bytes plain = make_jpeg(recipe);
  // COM and APP1 each occur twice, so a helper that grouped or merged by code would be noticed.
  // The list also covers both extremes of length: an empty comment and the largest payload, 65533
  // bytes.
  std::vector<Segment> inserted = {
      {0xFE, text_bytes("first")}, {0xE1, exif_payload(200)}, {0xFE, {}},
      {0xED, iptc_payload(100)},   {0xE2, icc_payload(300)},  {0xE1, xmp_payload(65533)}};
  Bytes with = insert_segments(plain, inserted);
  std::vector<Segment> found = metadata_segments(with);
  // The 2 extra segments are JFIF and Adobe, which is why the loop below compares found[k + 2]
  // with inserted[k]. This must be an ASSERT, since a shorter list would be indexed past its end.
  ASSERT_EQ(found.size(), inserted.size() + 2);
  EXPECT_EQ(found[0].code, 0xE0);  // the inserted ones follow JFIF and Adobe
  EXPECT_EQ(found[1].code, 0xEE);
  for (size_t k = 0; k < inserted.size(); ++k) {
    EXPECT_EQ(found[k + 2].code, inserted[k].code) << k;
    EXPECT_EQ(found[k + 2].data, inserted[k].data) << k;
  }
  std::vector<int> all = codes(list_segments(with));
  EXPECT_NE(std::find(all.begin(), all.end(), 0xDB), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), 0xC0), all.end());
  EXPECT_EQ(warning_count_of(with), 0);
  EXPECT_TRUE(same_coefficients(plain, with));
  // The length word counts its own 2 bytes: 65533 + 2 = 65535 just fits 16 bits, while 65534 + 2 =
  // 65536 does not.
  EXPECT_THROW(insert_segments(plain, {{0xFE, Bytes(65534)}}), std::length_error);
}

TEST(Segments, PayloadsStartWithTheirIdentifiers) {
  // The explicit length is needed because the literal contains zero bytes, at which a plain
  // C-string conversion would stop. Six bytes is the smallest Exif payload: the identifier and
  // nothing after it.
  EXPECT_EQ(exif_payload(6), text_bytes(std::string("Exif\0\0", 6)));
  Bytes exif = exif_payload(1000, 3);
  EXPECT_EQ(exif.size(), 1000u);
  EXPECT_EQ(prefix(exif, 10), text_bytes(std::string("Exif\0\0II*\0", 10)));
  EXPECT_THROW(exif_payload(5), std::invalid_argument);
  EXPECT_EQ(prefix(iptc_payload(80), 14), text_bytes(std::string("Photoshop 3.0\0", 14)));
  EXPECT_EQ(prefix(icc_payload(80), 12), text_bytes(std::string("ICC_PROFILE\0", 12)));
  // 28 characters of address and the closing zero byte make 29, so this is the identifier with an
  // empty packet.
  EXPECT_EQ(xmp_payload(29), text_bytes(std::string("http://ns.adobe.com/xap/1.0/\0", 29)));
  EXPECT_EQ(xmp_payload(3000).size(), 3000u);

  // The camera Exif ends in its thumbnail, a JPEG of its own with an SOI and EOI inside the APP1.
  Bytes camera = exif_camera_payload(5000);
  ASSERT_LE(camera.size(), 65533u);
  const unsigned char soi[] = {0xFF, 0xD8, 0xFF};
  // If no SOI is found, start equals camera.end(), the thumbnail is empty and the size check below
  // fails.
  auto start = std::search(camera.begin(), camera.end(), soi, soi + 3);
  Bytes thumbnail(start, camera.end());
  EXPECT_EQ(thumbnail.size(), 5000u);
  EXPECT_EQ(decode_pixels(thumbnail).components, 3);
  Bytes with = insert_segments(make_jpeg(ImageSpec{}), {{0xE1, camera}});
  EXPECT_EQ(metadata_segments(with).back().data, camera);
  // The thumbnail's own EOI lies inside the APP1. A search for the first FF D9 would stop there
  // and count the rest of the outer file as trailing bytes.
  EXPECT_EQ(bytes_after_eoi(with), 0u);
}

TEST(Damage, TruncatedCorruptedAndTrailingFilesAreWhatTheySay) {
  Bytes jpeg = make_jpeg(ImageSpec{});
  EXPECT_EQ(bytes_after_eoi(jpeg), 0u);
  Bytes longer = append_bytes(jpeg, text_bytes("junk!"));
  EXPECT_EQ(bytes_after_eoi(longer), 5u);
  EXPECT_EQ(truncate_bytes(jpeg, 100), prefix(jpeg, 100));
  EXPECT_GT(warning_count_of(truncate_bytes(jpeg, jpeg.size() / 2)), 0);  // premature end of data
  for (unsigned seed = 1; seed <= 8; ++seed) {
    Bytes corrupt = corrupt_entropy(jpeg, seed);
    EXPECT_EQ(corrupt.size(), jpeg.size());
    // Not equal to 0 rather than greater: the damage may give warnings (a positive count) or a
    // libjpeg error (-1), and both count as corrupt.
    EXPECT_NE(warning_count_of(corrupt), 0) << seed;
  }
  EXPECT_EQ(decode_pixels(text_bytes("not a jpeg")).components, 0);
  EXPECT_EQ(warning_count_of(text_bytes("not a jpeg")), -1);
  EXPECT_TRUE(read_coefficients(text_bytes("not a jpeg")).blocks.empty());
  // Identical but unreadable inputs must not compare equal, or a test whose two files both fail to
  // decode would pass.
  EXPECT_FALSE(same_coefficients(text_bytes("x"), text_bytes("x")));
}

TEST(Oracles, StandardHuffmanTablesAreRecognised) {
  ImageSpec recipe;
  EXPECT_TRUE(uses_standard_huffman_tables(make_jpeg(recipe)));
  EXPECT_TRUE(uses_standard_huffman_tables(make_jpeg(spec_with(1))));
  EXPECT_TRUE(uses_standard_huffman_tables(make_jpeg(spec_with(4))));
  recipe.optimized = true;
  Bytes optimized = make_jpeg(recipe);
  EXPECT_FALSE(uses_standard_huffman_tables(optimized));
  recipe.optimized = false;
  EXPECT_LT(optimized.size(), make_jpeg(recipe).size());
  recipe.progressive = true;
  EXPECT_FALSE(uses_standard_huffman_tables(make_jpeg(recipe)));
  // Input without any DHT must give false, although "every table is standard" would hold trivially
  // for it.
  EXPECT_FALSE(uses_standard_huffman_tables(text_bytes("not a jpeg")));
}

// jpegtran -optimize is the independent transcoder: it keeps every coefficient and changes the
// tables, so the coefficient and table oracles must tell it apart from a re-encode.
TEST(Oracles, AgreeWithJpegtranAndAReencode) {
  std::string jpegtran = find_program("jpegtran");
  if (jpegtran.empty()) GTEST_SKIP() << "jpegtran not in PATH";
  ScratchDir dir;
  ImageSpec recipe;
  // Neither side is a multiple of the 16-pixel MCU (200 / 16 = 12.5, 150 / 16 = 9.375), so the
  // comparison also meets partly filled MCUs at the right and bottom edges.
  recipe.width = 200, recipe.height = 150;
  Bytes input = insert_segments(make_jpeg(recipe), {{0xFE, text_bytes("kept")}});
  write_file(dir / "in.jpg", input);
  ProcessResult r = run_program(
      {jpegtran, "-copy", "all", "-optimize", "-outfile", dir / "opt.jpg", dir / "in.jpg"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  Bytes optimized = read_file(dir / "opt.jpg");
  EXPECT_LT(optimized.size(), input.size());
  EXPECT_TRUE(same_coefficients(input, optimized));
  EXPECT_TRUE(uses_standard_huffman_tables(input));
  EXPECT_FALSE(uses_standard_huffman_tables(optimized));
  EXPECT_EQ(metadata_segments(optimized).back().data, text_bytes("kept"));

  r = run_program({jpegtran, "-progressive", "-outfile", dir / "prog.jpg", dir / "in.jpg"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  Bytes progressive = read_file(dir / "prog.jpg");
  EXPECT_TRUE(is_progressive(progressive));
  EXPECT_TRUE(same_coefficients(input, progressive));

  std::string djpeg = find_program("djpeg"), cjpeg = find_program("cjpeg");
  // The jpegtran checks above have already run by now; skipping here leaves out just the re-encode
  // half.
  if (djpeg.empty() || cjpeg.empty()) GTEST_SKIP() << "djpeg or cjpeg not in PATH";
  ASSERT_EQ(run_program({djpeg, "-outfile", dir / "in.ppm", dir / "in.jpg"}).exit_status, 0);
  ASSERT_EQ(run_program({cjpeg, "-quality", "90", "-outfile", dir / "re.jpg", dir / "in.ppm"})
                .exit_status,
            0);
  Bytes reencoded = read_file(dir / "re.jpg");
  // Shows that the re-encoded file was really read, so the mismatch on the next line comes from
  // different coefficients and not from a failed decode.
  EXPECT_EQ(read_coefficients(reencoded).width, 200);
  EXPECT_FALSE(same_coefficients(input, reencoded));
  Pixels a = decode_pixels(input), b = decode_pixels(reencoded);
  EXPECT_EQ(a.samples.size(), b.samples.size());
  EXPECT_NE(a.samples, b.samples);
}

TEST(Files, WriteReadListAndRemove) {
  std::string path;
  {
    ScratchDir dir;
    path = dir.path;
    write_file(dir / "b.jpg", text_bytes("bee"), 0600);
    write_file(dir / "a.jpg", text_bytes("ay"));
    struct stat st;
    ASSERT_EQ(stat((dir / "b.jpg").c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permission, setuid, setgid and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir / "b.jpg"), text_bytes("bee"));
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
    write_file(dir / "locked/c", {});
    // Without write permission on the directory an ordinary user cannot unlink the file in it, so
    // remove_tree has to cope with that. The file must be written before this call for the same
    // reason.
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0500), 0);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.jpg", "b.jpg", "locked"}));
    EXPECT_THROW(read_file(dir / "missing"), std::runtime_error);
  }
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0);  // remove_tree took the read-only directory too
}

TEST(Process, RunProgramCapturesStatusOutputAndSignals) {
  ScratchDir dir;
  ProcessResult r = run_program({"sh", "-c", "echo out; pwd; echo err >&2; cat; exit 3"}, dir.path);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, "out\n" + dir.path + "\n");  // cat read the empty stdin
  EXPECT_EQ(r.err, "err\n");

  r = run_program({"sh", "-c", "kill -INT $$"});
  EXPECT_EQ(r.term_signal, SIGINT);
  EXPECT_EQ(r.exit_status, -1);

  auto start = std::chrono::steady_clock::now();
  // The shell leaves one sleep in the background and waits for the other. The timeout of 1 second
  // must end the run long before the 30 seconds are over, and the reported signal is the shell's
  // own.
  r = run_program({"sh", "-c", "sleep 30 & sleep 30"}, "", 1);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A program that cannot be started surfaces as an exception in the test, not as an exit status
  // that could be mistaken for the program's.
  EXPECT_THROW(run_program({dir / "no-such-program"}), std::runtime_error);
}

// Everything a launch asks for reaches the child: its environment, standard input, merged
// streams, limits, descriptors and the prepare hook, which runs with the program's process id.
TEST(Process, LaunchPreparesTheChild) {
  ScratchDir dir;
  write_file(dir / "in.txt", text_bytes("from the file\n"));
  Launch launch;
  launch.argv = {"sh", "-c", "echo \"$EXTRA $HOME\"; cat; echo err >&2"};
  launch.env = {{"EXTRA", "added"}, {"HOME", "replaced"}};
  launch.stdin_path = dir / "in.txt";
  launch.merge_output = true;
  ProcessResult r = run_launch(launch);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "added replaced\nfrom the file\nerr\n");
  EXPECT_EQ(r.err, "");

  // Starting from a fresh Launch keeps the environment, input file and merged output of the
  // previous case out of this one.
  launch = Launch{};
  launch.argv = {"sh", "-c", "ulimit -f; ulimit -v; ulimit -n"};
  launch.file_size_limit = 8192;
  launch.address_space_limit = 1LL << 30;
  launch.descriptor_limit = 20;
  r = run_launch(launch);
  // 8192 / 512 = 16 and 2^30 / 1024 = 1048576; the descriptor limit is a plain count.
  EXPECT_EQ(r.out, "16\n1048576\n20\n");  // 512-byte blocks, KiB, descriptors

  // A descriptor of the test that is not close-on-exec reaches the program unless the
  // launch keeps only the standard ones.
  const int inherited = open("/dev/null", O_RDONLY);
  // A number below 3 would belong to a standard stream, which the child has in any case, so the
  // check would prove nothing.
  ASSERT_GE(inherited, 3);
  launch = Launch{};
  // $$ is the shell's own process id, so the path names the descriptor in the launched program:
  // status 0 when it is open, 1 when it is not.
  launch.argv = {"sh", "-c", "test -e /proc/$$/fd/" + std::to_string(inherited)};
  EXPECT_EQ(run_launch(launch).exit_status, 0);
  launch.only_standard_descriptors = true;
  EXPECT_EQ(run_launch(launch).exit_status, 1);
  close(inherited);

  launch = Launch{};
  launch.argv = {"true"};
  const std::string pid_file = dir / "pid";
  // The hook runs in the forked child, whose memory the test does not share, so the process id has
  // to come back through a file.
  launch.prepare = [&] { write_file(pid_file, text_bytes(std::to_string(getpid()))); };
  Running running = start_program(launch);
  // Copied first because finish_program takes running by non-const reference and may change it.
  const pid_t pid = running.pid;
  EXPECT_EQ(finish_program(running).exit_status, 0);
  EXPECT_EQ(read_file(pid_file), text_bytes(std::to_string(pid)));
}

TEST(MakeFixture, WritesTheImageAndSegmentsAsAsked) {
  ScratchDir dir;
  ProcessResult r = run_program({MAKE_FIXTURE_PATH, dir / "f.jpg", "--size", "100x80", "--gray",
                                 "--com", "first", "--exif", "100", "--iptc", "50", "--icc", "60",
                                 "--xmp", "70", "--com", "", "--tail", "7"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  Bytes jpeg = read_file(dir / "f.jpg");
  Pixels pixels = decode_pixels(jpeg);
  EXPECT_EQ(pixels.width, 100);
  EXPECT_EQ(pixels.height, 80);
  EXPECT_EQ(pixels.components, 1);
  std::vector<Segment> found = metadata_segments(jpeg);
  // The segments must follow the order of the options, after the JFIF segment of the image itself.
  // An ASSERT, because the lines below index up to found[6].
  ASSERT_EQ(codes(found), (std::vector<int>{0xE0, 0xFE, 0xE1, 0xED, 0xE2, 0xE1, 0xFE}));
  EXPECT_EQ(found[1].data, text_bytes("first"));
  EXPECT_EQ(found[2].data.size(), 100u);
  EXPECT_TRUE(found[6].data.empty());
  EXPECT_EQ(bytes_after_eoi(jpeg), 7u);

  r = run_program({MAKE_FIXTURE_PATH, "--samples", dir.path});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> names = list_dir(dir.path);
  // The samples go into the directory that already holds f.jpg, so the loop below also decodes
  // that file, whose 7 trailing bytes must not cause a warning.
  EXPECT_EQ(names.size(), 6u);  // f.jpg and five samples
  for (const std::string& name : names)
    EXPECT_EQ(warning_count_of(read_file(dir / name)), 0) << name;

  // 411 is not among the accepted samplings (420, 422, 444), and a bad argument must give exit
  // status 2.
  EXPECT_EQ(run_program({MAKE_FIXTURE_PATH, dir / "x.jpg", "--sampling", "411"}).exit_status, 2);
}
