// What follows the end of the image, and the segments --keep names: phone photos (motion
// photos, Ultra HDR, iPhone HDR, a Samsung trailer, padding, extended XMP) through a table of
// option rows, the padding rule, the reasons a file is held back, the MPF rewrite, and the
// --keep option's own rules.
// GCC 12 at -O1 with the sanitizers reports -Wmaybe-uninitialized inside the
// std::function members of <regex>'s own compiler: not ours, and not real.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "krimpel_cli.h"
#include "phone_photos.h"
#include "support.h"

namespace {

bool begins(const Bytes& data, const char* identifier, size_t n) {
  return data.size() >= n && std::memcmp(data.data(), identifier, n) == 0;
}

// The keep rules as a user reads them in the manual, written apart from the program's.
struct Keeps {
  bool com = true, exif = true, iptc = true;
  bool icc = false, xmp = false, multi = false, others = false;
  bool strip_all = false;
};

bool kept(const Segment& s, const Keeps& k) {
  if (s.code == 0xFE) return k.com;
  if (s.code == 0xED) return k.iptc;
  if (s.code == 0xE1 && begins(s.data, "Exif\0\0", 6)) return k.exif;
  if (s.code == 0xE1 && (begins(s.data, "http://ns.adobe.com/xap/1.0/\0", 29) ||
                         begins(s.data, "http://ns.adobe.com/xmp/extension/\0", 35)))
    return k.xmp;
  if (s.code == 0xE2 && begins(s.data, "ICC_PROFILE\0", 12)) return k.icc;
  if (s.code == 0xE2 && begins(s.data, "MPF\0", 4)) return k.multi;
  if (s.code == 0xE0 && begins(s.data, "JFIF\0", 5)) return false;
  if (s.code == 0xEE && begins(s.data, "Adobe", 5)) return false;
  return k.others;
}

struct Row {
  const char* name;
  std::vector<std::string> options;
  Keeps keeps;
  bool force = false, lossy = false, dry_run = false;
};

Keeps keeping(bool icc, bool xmp, bool multi, bool others, bool strip_all = false) {
  Keeps k;
  k.icc = icc;
  k.xmp = xmp || multi;
  k.multi = multi;
  k.others = others;
  if (strip_all) k.com = k.exif = k.iptc = false;
  k.strip_all = strip_all;
  return k;
}

std::vector<Row> rows() {
  const Keeps none;
  const Keeps all = keeping(true, true, true, true);
  return {
      {"default", {}, none},
      {"forced", {"-f"}, none, true},
      {"lossy", {"-m80"}, none, false, true},
      {"lossy_100", {"-m100"}, none, false, true},  // may not shrink: then redone losslessly
      {"progressive", {"--progressive"}, none},
      {"keep_icc", {"--keep=icc"}, keeping(true, false, false, false)},
      {"keep_xmp", {"--keep=xmp"}, keeping(false, true, false, false)},
      {"keep_multi", {"--keep=multi"}, keeping(false, true, true, false)},
      {"keep_all", {"--keep=all"}, all},
      {"web_preset", {"--strip-all", "--keep=icc"}, keeping(true, false, false, false, true)},
      {"strip_all", {"--strip-all"}, keeping(false, false, false, false, true)},
      {"dry_run", {"-n"}, none, false, false, true},
      {"lossy_keep_all", {"-m80", "--keep=all"}, all, false, true},
      {"progressive_keep_multi",
       {"--progressive", "--keep=icc,multi"},
       keeping(true, true, true, false)},
      {"dry_run_keep_multi",
       {"-n", "--keep=multi"},
       keeping(false, true, true, false),
       false,
       false,
       true},
  };
}

struct PhoneCase {
  PhonePhoto photo;
  Row row;
};
void PrintTo(const PhoneCase& c, std::ostream* os) { *os << c.photo.name << "/" << c.row.name; }

// A fill byte (0xFF) before the MPF segment's marker, which libjpeg's marker reader
// passes over as the walk that finds the segment must.
PhonePhoto ultra_hdr_with_fill_byte() {
  PhonePhoto photo = ultra_hdr_photo();
  photo.name += "_fill_byte";
  Bytes& b = photo.bytes;
  for (size_t i = 2; i + 8 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xE2 && std::memcmp(&b[i + 4], "MPF\0", 4) == 0) {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(i), 0xFF);
      return photo;
    }
  throw std::invalid_argument("ultra_hdr_with_fill_byte: no MPF");
}

std::vector<PhoneCase> phone_cases() {
  std::vector<PhoneCase> cases;
  for (PhonePhoto (*make)() : {motion_photo, ultra_hdr_photo, iphone_hdr_photo, samsung_photo,
                               zero_padded_photo, extended_xmp_photo, ultra_hdr_with_fill_byte}) {
    const PhonePhoto photo = make();
    for (const Row& row : rows()) cases.push_back({photo, row});
  }
  return cases;
}

Bytes tail_of(const Bytes& jpeg) {
  const size_t n = bytes_after_eoi(jpeg);
  return Bytes(jpeg.end() - static_cast<std::ptrdiff_t>(n), jpeg.end());
}

class PhonePhotos : public Krimpel, public ::testing::WithParamInterface<PhoneCase> {};

TEST_P(PhonePhotos, KeepsWhatTheRowNamesOrLeavesTheFile) {
  const PhonePhoto& photo = GetParam().photo;
  const Row& row = GetParam().row;
  put("in.jpg", photo.bytes);
  std::vector<std::string> args = row.options;
  args.push_back("in.jpg");
  const ProcessResult r = run(args);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Bytes now = read_file(at("in.jpg"));

  // A trailer that is more than padding goes only when carried, forced or stripped knowingly.
  const bool carried = row.keeps.multi;
  const bool replaces = !photo.data_trailer || carried || row.force || row.keeps.strip_all;
  const std::vector<Sizes> found = sizes_in(r.out);
  ASSERT_EQ(found.size(), 1u) << r.out;
  EXPECT_EQ(found[0].in, static_cast<long>(photo.bytes.size()));
  EXPECT_EQ(found[0].verdict, replaces ? "optimized." : "skipped.") << r.out;
  if (row.dry_run || !replaces) {
    EXPECT_EQ(now, photo.bytes) << "the file was changed";
    return;
  }
  if (!row.lossy) {
    EXPECT_TRUE(same_coefficients(photo.bytes, now)) << "coefficients changed";
  }
  EXPECT_EQ(found[0].out, static_cast<long>(now.size()));

  std::vector<Segment> expected;
  for (const Segment& s : photo.segments)
    if (kept(s, row.keeps)) expected.push_back(s);
  std::vector<Segment> segments = metadata_segments(now);
  ASSERT_FALSE(segments.empty());
  segments.erase(segments.begin());  // the output's own JFIF segment
  ASSERT_EQ(segments.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(segments[k].code, expected[k].code) << "segment " << k;
    // The MPF segment is compared through its entries below.
    if (!begins(expected[k].data, "MPF\0", 4)) {
      EXPECT_TRUE(segments[k].data == expected[k].data) << "segment " << k << " changed";
    }
  }

  EXPECT_TRUE(tail_of(now) == (carried ? photo.trailer : Bytes{})) << "trailer";
  if (!carried || photo.secondaries.empty()) return;
  const MpfInfo mpf = read_mpf(now);
  ASSERT_TRUE(mpf.readable);
  EXPECT_EQ(mpf.segments, 1);
  ASSERT_EQ(mpf.entries.size(), 1 + photo.secondaries.size());
  EXPECT_EQ(mpf.entries[0].offset, 0u);
  EXPECT_EQ(mpf.entries[0].size, now.size() - photo.trailer.size());
  for (size_t k = 0; k < photo.secondaries.size(); ++k) {
    const MpEntry& e = mpf.entries[k + 1];
    ASSERT_LE(mpf.tiff_at + e.offset + e.size, now.size());
    const auto begin = now.begin() + static_cast<std::ptrdiff_t>(mpf.tiff_at + e.offset);
    EXPECT_TRUE(Bytes(begin, begin + static_cast<std::ptrdiff_t>(e.size)) == photo.secondaries[k])
        << "MP entry " << k + 1 << " does not point at the original image";
  }
  if (find_program("exiftool").empty()) return;  // the reader above stays the oracle
  const ProcessResult extracted = run_program({"exiftool", "-b", "-MPImage2", at("in.jpg")});
  ASSERT_EQ(extracted.exit_status, 0) << extracted.err;
  EXPECT_TRUE(text_bytes(extracted.out) == photo.secondaries[0]) << "exiftool -b -MPImage2";
}

INSTANTIATE_TEST_SUITE_P(Table, PhonePhotos, ::testing::ValuesIn(phone_cases()),
                         [](const ::testing::TestParamInfo<PhoneCase>& info) {
                           return info.param.photo.name + "_" + info.param.row.name;
                         });

// ---- the padding rule ---------------------------------------------------------------------
// Only a trailer of nothing but 0x00 bytes, or of nothing but 0xFF bytes, is padding. The rest
// of the file is read in 64 KiB steps, so a byte of data far behind the first step counts too.
struct TrailerCase {
  const char* name;
  Bytes trailer;
  bool padding;
};
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

Bytes with_last(Bytes bytes, unsigned char last) {
  bytes.back() = last;
  return bytes;
}

class TrailerRule : public Krimpel, public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(TrailerRule, PaddingGoesDataHoldsTheFileBack) {
  const TrailerCase& c = GetParam();
  const Bytes input = append_bytes(photo(), c.trailer);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"-m80"}, {"-m100"}, {"-n"}}) {
    SCOPED_TRACE(options.empty() ? "lossless" : options[0]);
    put("a.jpg", input);
    std::vector<std::string> args = options;
    args.push_back("a.jpg");
    const ProcessResult r = run(args);
    const std::vector<Sizes> found = sizes_in(r.out);
    ASSERT_EQ(found.size(), 1u) << r.out;
    EXPECT_EQ(found[0].verdict, c.padding ? "optimized." : "skipped.");
    const Bytes now = read_file(at("a.jpg"));
    if (!c.padding || options == std::vector<std::string>{"-n"}) {
      EXPECT_EQ(now, input);
    } else {
      EXPECT_EQ(bytes_after_eoi(now), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trailers, TrailerRule,
    ::testing::Values(
        TrailerCase{"one_zero", Bytes(1, 0x00), true},
        TrailerCase{"zeros", Bytes(5000, 0x00), true},
        TrailerCase{"ff_run", Bytes(300, 0xFF), true},
        TrailerCase{"zeros_past_64k", Bytes(200000, 0x00), true},
        TrailerCase{"one_data_byte", Bytes(1, 0x01), false},
        TrailerCase{"zeros_then_ff", append_bytes(Bytes(10, 0), Bytes(10, 0xFF)), false},
        TrailerCase{"data_at_the_end_past_64k", with_last(Bytes(200000, 0), 0x20), false},
        TrailerCase{"ff_run_then_a_data_byte", with_last(Bytes(70000, 0xFF), 0xFE), false},
        TrailerCase{"second_image", photo(2), false}),
    [](const ::testing::TestParamInfo<TrailerCase>& info) { return std::string(info.param.name); });

// ---- what the line says, and what is counted --------------------------------------------
// Held back, a file keeps its sizes and counts as one that saved nothing; -v names the reason
// once, also when the lossy pass goes round again.
TEST_F(Krimpel, HeldBackForItsTrailerSaysWhyAndSavesNothing) {
  const Bytes with_video = motion_photo().bytes;
  put("motion.jpg", with_video);
  put("plain.jpg", photo());
  const ProcessResult r = run({"-v", "-t", "motion.jpg", "plain.jpg"});
  const long plain_out = static_cast<long>(read_file(at("plain.jpg")).size());
  const std::vector<Sizes> found = sizes_in(r.out);
  ASSERT_EQ(found.size(), 2u) << r.out;
  const double plain_percent = (photo().size() - plain_out) * 100.0 / photo().size();
  char totals[128];
  std::snprintf(totals, sizeof totals, "Average compression (2 files): %0.2f%% (%0.0fk)\n",
                plain_percent / 2, (photo().size() - plain_out) / 1024.0);
  EXPECT_TRUE(full_match(
      r.out,
      quote_regex("motion.jpg 240x160 24bit Exif  [OK]  (data after the end of the image) ") +
          sizes_re + "skipped\\.\n" + quote_regex(head("plain.jpg")) + sizes_re + "optimized\\.\n" +
          quote_regex(totals)));
  EXPECT_EQ(read_file(at("motion.jpg")), with_video);

  // A small trailer, so that the lossy result is not smaller and the file goes round again.
  const Bytes small = append_bytes(photo(), text_bytes("trailer"));
  put("small.jpg", small);
  const ProcessResult retried = run({"-v", "-m100", "small.jpg"});
  EXPECT_TRUE(
      full_match(retried.out, quote_regex(head("small.jpg") + " (data after the end of the image) "
                                                              "(retry w/lossless) ") +
                                  sizes_re + "skipped\\.\n"))
      << retried.out;
  EXPECT_EQ(read_file(at("small.jpg")), small);
}

// With --keep=multi an MPF segment that cannot be carried over consistently holds the file
// back, with its reason; -f forces it in.
struct MpfCase {
  const char* name;
  PhonePhoto photo;
  const char* reason;
};
void PrintTo(const MpfCase& c, std::ostream* os) { *os << c.name; }

PhonePhoto with_second_mpf(PhonePhoto photo) {
  for (const Segment& s : photo.segments)
    if (s.code == 0xE2 && begins(s.data, "MPF\0", 4)) {
      photo.bytes = insert_segments(photo.bytes, {s});
      return photo;
    }
  throw std::invalid_argument("with_second_mpf: no MPF");
}

std::vector<MpfCase> mpf_cases() {
  const PhonePhoto hdr = ultra_hdr_photo();
  return {
      {"offset_past_the_end",
       with_mpf_entries(hdr, [](std::vector<MpEntry>& e) { e[1].offset += 1000000; }),
       "MPF image outside the file"},
      {"size_past_the_end", with_mpf_entries(hdr, [](std::vector<MpEntry>& e) { e[1].size += 1; }),
       "MPF image outside the file"},
      {"image_inside_the_primary",
       with_mpf_entries(hdr, [](std::vector<MpEntry>& e) { e[1].offset = 100; }),
       "MPF image not after the end of the image"},
      {"first_entry_not_the_primary",
       with_mpf_entries(hdr, [](std::vector<MpEntry>& e) { e[0].offset = 8; }),
       "MPF first image is not this one"},
      {"second_mpf_segment", with_second_mpf(hdr), "more than one MPF segment"},
      {"mpf_without_trailer",
       [] {
         PhonePhoto p = iphone_hdr_photo();
         p.bytes.resize(p.bytes.size() - p.trailer.size());
         return p;
       }(),
       "MPF image outside the file"},
  };
}

class InconsistentMpf : public Krimpel, public ::testing::WithParamInterface<MpfCase> {};

TEST_P(InconsistentMpf, HeldBackWithItsReasonForcedWithF) {
  const MpfCase& c = GetParam();
  put("in.jpg", c.photo.bytes);
  const ProcessResult r = run({"-v", "--keep=multi", "in.jpg"});
  EXPECT_NE(r.out.find(std::string(" (") + c.reason + ") "), std::string::npos) << r.out;
  EXPECT_EQ(sizes_in(r.out).at(0).verdict, "skipped.");
  EXPECT_EQ(read_file(at("in.jpg")), c.photo.bytes);
  const ProcessResult forced = run({"-f", "--keep=multi", "in.jpg"});
  EXPECT_EQ(sizes_in(forced.out).at(0).verdict, "optimized.");
  EXPECT_TRUE(same_coefficients(read_file(at("in.jpg")), c.photo.bytes));
}

INSTANTIATE_TEST_SUITE_P(Files, InconsistentMpf, ::testing::ValuesIn(mpf_cases()),
                         [](const ::testing::TestParamInfo<MpfCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- --keep itself -------------------------------------------------------------------------
// A name that is not one of the four, a prefix of one included, ends the run before any
// file, as a bad -d value does.
TEST_F(Krimpel, KeepWithAnUnknownNameIsAUsageError) {
  for (const char* value :
       {"--keep=icc,exif", "--keep=", "--keep=icc,", "--keep=ICC", "--keep=,xmp",
        "--keep=multi,all,bogus", "--keep=i", "--keep=xmp,mult"}) {
    SCOPED_TRACE(value);
    put("a.jpg", photo());
    const ProcessResult r = run({value, "a.jpg"});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "krimpel: invalid argument for option --keep.\n");
    EXPECT_EQ(read_file(at("a.jpg")), photo());
  }
}

// Repeated options add up, in any order with the strip options, which win for their own kind.
TEST_F(Krimpel, KeepListsAddUpAndStripOptionsWinForTheirKind) {
  const std::vector<Segment> segments = {{0xE1, exif_payload(300, 1)},
                                         {0xE2, icc_chunk(1, 1, 500, 2)},
                                         {0xE1, xmp_packet("")},
                                         {0xFE, text_bytes("note")},
                                         {0xEC, text_bytes("Ducky and more")}};
  const Bytes input = insert_segments(photo(), segments);
  struct Spelling {
    std::vector<std::string> options;
    std::vector<int> kept;
  };
  for (const Spelling& s : std::vector<Spelling>{
           {{"--keep=icc", "--keep=xmp"}, {0, 1, 2, 3}},
           {{"--keep=xmp,icc"}, {0, 1, 2, 3}},
           {{"--strip-exif", "--keep=all"}, {1, 2, 3, 4}},
           {{"--keep=all", "--strip-exif"}, {1, 2, 3, 4}},
           {{"--keep=all", "--strip-all"}, {1, 2, 4}},
           {{"--keep=icc,icc"}, {0, 1, 3}},
       }) {
    SCOPED_TRACE(s.options[0] + (s.options.size() > 1 ? " " + s.options[1] : ""));
    put("a.jpg", input);
    std::vector<std::string> args = s.options;
    args.push_back("a.jpg");
    ASSERT_EQ(run(args).exit_status, 0);
    std::vector<Segment> got = metadata_segments(read_file(at("a.jpg")));
    ASSERT_EQ(got.size(), s.kept.size() + 1);
    for (size_t k = 0; k < s.kept.size(); ++k)
      EXPECT_TRUE(got[k + 1].data == segments[static_cast<size_t>(s.kept[k])].data) << k;
  }
}

// The bound on kept segments counts the kinds --keep names, and only while they are kept:
// 1001 small ICC chunks are refused with --keep=icc and dropped without it.
TEST_F(Krimpel, KeptSegmentBoundCountsTheKeptKinds) {
  std::vector<Segment> chunks;
  for (int k = 1; k <= 1001; ++k) chunks.push_back({0xE2, icc_chunk(k % 255 + 1, 255, 4, 1)});
  const Bytes input = insert_segments(photo(), chunks);
  put("a.jpg", input);
  const ProcessResult kept = run({"-v", "--keep=icc", "a.jpg"});
  EXPECT_EQ(kept.out, "a.jpg  (Too many kept metadata segments: more than 1000)  [ERROR]\n");
  EXPECT_EQ(read_file(at("a.jpg")), input);
  const ProcessResult dropped = run({"-v", "--keep=xmp", "a.jpg"});
  EXPECT_EQ(sizes_in(dropped.out).at(0).verdict, "optimized.") << dropped.out;
  EXPECT_EQ(metadata_segments(read_file(at("a.jpg"))).size(), 1u);
}

// Under --keep=all the library's own JFIF and Adobe segments still tell it the colour space,
// the density and the JFIF version: the line is the default one, warning included, the pixels
// are the same, and other APP0 and APP14 segments are kept.
TEST_F(Krimpel, KeepAllReadsTheLibrarysHeadersAsTheDefaultDoes) {
  ImageSpec cmyk;
  cmyk.components = 4;
  Bytes version_two = photo();
  version_two[2 + 2 + 2 + 5] = 2;  // the JFIF major version, right after SOI and "JFIF\0"
  ImageSpec rgb_adobe;
  rgb_adobe.adobe = true;
  // YCbCr told by the Adobe segment's transform alone.
  ImageSpec adobe_only = rgb_adobe;
  adobe_only.jfif = false;
  const Segment jfxx{0xE0, text_bytes(std::string("JFXX\0\x13", 6) + "thumbnail")};
  const Segment other_app14{0xEE, text_bytes("NotAdobeAtAll")};
  for (const Bytes& base :
       {photo(), version_two, make_jpeg(cmyk), make_jpeg(rgb_adobe), make_jpeg(adobe_only)}) {
    const Bytes input = insert_segments(base, {jfxx, other_app14});
    put("a.jpg", input);
    put("b.jpg", input);
    const ProcessResult all = run({"-v", "--keep=all", "a.jpg"});
    const ProcessResult plain = run({"-v", "b.jpg"});
    const Bytes a = read_file(at("a.jpg")), b = read_file(at("b.jpg"));
    EXPECT_EQ(all.out.substr(0, all.out.find(" --> ")).substr(1),
              plain.out.substr(0, plain.out.find(" --> ")).substr(1));
    EXPECT_EQ(decode_pixels(a).samples, decode_pixels(b).samples);
    EXPECT_TRUE(same_coefficients(a, input));
    const std::vector<Segment> got = metadata_segments(a);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[1].data == jfxx.data && got[2].data == other_app14.data);
    EXPECT_EQ(list_segments(a).front().data, list_segments(b).front().data)
        << "the output's own header differs";
  }
}

}  // namespace
