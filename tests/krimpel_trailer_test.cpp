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

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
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

// What a result goes without: the segments the keep rules drop and the data after the image
// when the result holds none of it. A file held back for its data is described as
// --keep=multi would leave it: its XMP, MPF segment and trailer carried over.
DroppedTally expected_dropped(const std::vector<Segment>& segments, const Keeps& keeps,
                              long long trailer_dropped, bool held_for_trailer) {
  Keeps described = keeps;
  if (held_for_trailer) described.xmp = described.multi = true;
  std::vector<Segment> dropped;
  for (const Segment& s : segments)
    if (!kept(s, described)) dropped.push_back(s);
  return dropped_tally(dropped, trailer_dropped);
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
      {"web_preset",
       {"--strip-all", "--keep=icc,orientation"},
       keeping(true, false, false, false, true)},
      {"strip_all", {"--strip-all"}, keeping(false, false, false, false, true)},
      {"forced_strip_all", {"-f", "--strip-all"}, keeping(false, false, false, false, true), true},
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

// An XMP packet with its container lengths and the padding before its end taken out.
std::string without_lengths(const Bytes& packet) {
  const std::string text(packet.begin(), packet.end());
  static const std::regex lengths("Item:Length='\\d+' *"), padding(" +<\\?xpacket end");
  return std::regex_replace(std::regex_replace(text, lengths, "Item:Length=''"), padding,
                            "<?xpacket end");
}

// exiftool's reading of a file's MPF and XMP groups, its lengths and starts aside: the same
// images, gain-map values and container items before and after a run.
std::string read_without_positions(const std::string& path) {
  const ProcessResult r = run_program({"exiftool", "-G", "-a", "-s", "-MPF:all", "-XMP:all", path});
  std::string kept;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("MPImageLength") == std::string::npos &&
        line.find("MPImageStart") == std::string::npos &&
        line.find("DirectoryItemLength") == std::string::npos &&
        line.find("MPImage2") == std::string::npos)
      kept += line + "\n";
  return kept;
}

void expect_same_reading(const std::string& path, const PhonePhoto& photo,
                         const std::vector<Bytes>& images);

// The MPF index of the result at `path` names the photo's images after its own, where they
// now stand: byte for byte the originals, or (`optimized`) each no larger, with the same
// coefficients and the same segments; a container XMP gives each its length. exiftool, where
// installed, finds the first of them and reads the same index and XMP as in the original.
// (`readable`: the pictures are JPEG files exiftool extracts.)
void expect_mp_images(const std::string& path, const PhonePhoto& photo, bool optimized,
                      bool readable = true) {
  const Bytes now = read_file(path);
  const MpfInfo mpf = read_mpf(now);
  ASSERT_TRUE(mpf.readable);
  EXPECT_EQ(mpf.segments, 1);
  ASSERT_EQ(mpf.entries.size(), 1 + photo.secondaries.size());
  EXPECT_EQ(mpf.entries[0].offset, 0u);
  EXPECT_EQ(mpf.entries[0].size, now.size() - bytes_after_eoi(now));
  std::vector<Bytes> images;
  for (size_t k = 0; k < photo.secondaries.size(); ++k) {
    const MpEntry& e = mpf.entries[k + 1];
    ASSERT_LE(mpf.tiff_at + e.offset + e.size, now.size());
    const auto begin = now.begin() + static_cast<std::ptrdiff_t>(mpf.tiff_at + e.offset);
    images.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(e.size));
    const Bytes& original = photo.secondaries[k];
    if (!optimized) {
      EXPECT_TRUE(images[k] == original) << "MP entry " << k + 1 << " is not the original image";
      continue;
    }
    EXPECT_LE(images[k].size(), original.size()) << "MP entry " << k + 1;
    EXPECT_TRUE(same_coefficients(original, images[k])) << "MP entry " << k + 1;
    EXPECT_TRUE(same_segments(metadata_segments(images[k]), metadata_segments(original)))
        << "MP entry " << k + 1 << " lost or changed a segment";
  }
  // The container's items follow the primary back to back, each of its length (as they did).
  if (!optimized) {
    if (readable) expect_same_reading(path, photo, images);
    return;
  }
  const std::string xmp = [&] {
    for (const Segment& s : metadata_segments(now))
      if (s.code == 0xE1 && begins(s.data, "http://ns.adobe.com/xap/1.0/\0", 29))
        return std::string(s.data.begin(), s.data.end());
    return std::string();
  }();
  const std::regex length_re("Item:Length='(\\d+)'");
  size_t item = 0;
  for (std::sregex_iterator it(xmp.begin(), xmp.end(), length_re), end; it != end; ++it, ++item)
    if (item < images.size()) {
      EXPECT_EQ(std::stoul((*it)[1]), images[item].size()) << "item " << item;
    }
  expect_same_reading(path, photo, images);
}

// exiftool, where installed, extracts the first of the pictures after the primary and reads the
// same index, XMP and gain-map XMP as in the original.
void expect_same_reading(const std::string& path, const PhonePhoto& photo,
                         const std::vector<Bytes>& images) {
  if (find_program("exiftool").empty()) return;  // the readers of the caller stay the oracle
  const ProcessResult extracted = run_program({"exiftool", "-b", "-MPImage2", path});
  ASSERT_EQ(extracted.exit_status, 0) << extracted.err;
  EXPECT_TRUE(text_bytes(extracted.out) == images[0]) << "exiftool -b -MPImage2";
  const std::string original_path = path + ".original";
  write_file(original_path, photo.bytes);
  const std::string before = read_without_positions(original_path);
  EXPECT_NE(before.find("[MPF]"), std::string::npos) << before;
  EXPECT_EQ(read_without_positions(path), before);
  // The gain map's own XMP, as exiftool reads it from the picture it extracts.
  write_file(original_path, photo.secondaries[0]);
  const std::string map_path = path + ".map";
  write_file(map_path, images[0]);
  const std::string map_before = read_without_positions(original_path);
  EXPECT_EQ(read_without_positions(map_path), map_before);
  unlink(original_path.c_str());
  unlink(map_path.c_str());
}

class PhonePhotos : public Krimpel, public ::testing::WithParamInterface<PhoneCase> {};

TEST_P(PhonePhotos, KeepsWhatTheRowNamesOrLeavesTheFile) {
  const PhonePhoto& photo = GetParam().photo;
  const Row& row = GetParam().row;
  put("in.jpg", photo.bytes);
  std::vector<std::string> args = row.options;
  args.push_back("-v");
  args.push_back("in.jpg");
  const ProcessResult r = run(args);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Bytes now = read_file(at("in.jpg"));

  // A trailer that is more than padding is carried over when kept or forced; without that it
  // goes only when stripped knowingly. Padding is carried only when kept.
  const bool carried = row.keeps.multi || (row.force && photo.data_trailer && !row.keeps.strip_all);
  const bool replaces = !photo.data_trailer || carried || row.keeps.strip_all;
  const std::vector<Sizes> found = sizes_in(r.out);
  ASSERT_EQ(found.size(), 1u) << r.out;
  EXPECT_EQ(found[0].in, static_cast<long>(photo.bytes.size()));
  EXPECT_EQ(found[0].verdict, replaces ? "optimized." : "skipped.") << r.out;
  // Padding goes unnamed: it holds nothing.
  const bool trailer_dropped = photo.data_trailer && replaces && !carried;
  const std::string note = dropped_note(expected_dropped(
      photo.segments, row.keeps, trailer_dropped ? static_cast<long long>(photo.trailer.size()) : 0,
      !replaces));
  EXPECT_NE(r.out.find(note + std::to_string(photo.bytes.size()) + " --> "), std::string::npos)
      << r.out << "wanted" << note;
  if (note.empty()) {
    EXPECT_EQ(r.out.find("(dropped"), std::string::npos) << r.out;
  }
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
    // The MPF segment is compared through its entries below; a container XMP keeps its size
    // and all but its lengths, whose lost digits go to the packet's padding.
    if (begins(expected[k].data, "MPF\0", 4)) continue;
    if (row.keeps.multi && begins(expected[k].data, "http://ns.adobe.com/xap/1.0/\0", 29)) {
      EXPECT_EQ(segments[k].data.size(), expected[k].data.size()) << "segment " << k;
      EXPECT_EQ(without_lengths(segments[k].data), without_lengths(expected[k].data))
          << "segment " << k << " changed";
      continue;
    }
    EXPECT_TRUE(segments[k].data == expected[k].data) << "segment " << k << " changed";
  }

  // With --keep=multi the pictures the index names are optimized; the rest stays as it was.
  if (row.keeps.multi && !photo.secondaries.empty())
    expect_mp_images(at("in.jpg"), photo, true);
  else
    EXPECT_TRUE(tail_of(now) == (carried ? photo.trailer : Bytes{})) << "trailer";
}

INSTANTIATE_TEST_SUITE_P(Table, PhonePhotos, ::testing::ValuesIn(phone_cases()),
                         [](const ::testing::TestParamInfo<PhoneCase>& info) {
                           return info.param.photo.name + "_" + info.param.row.name;
                         });

// --json names what each result goes without in `dropped`, admitted by the schema; a file held
// back for its data after the image says why in its messages, also without -v, and shows the
// sizes of the result with that data carried over: those of a run with --keep=multi on a copy,
// but for the pictures that run optimized.
TEST_F(Krimpel, JsonSaysWhatWasDroppedAndWhyAFileWasHeldBack) {
  std::string objects;  // checked against the schema at the end, at once
  for (PhonePhoto (*make)() :
       {motion_photo, ultra_hdr_photo, iphone_hdr_photo, samsung_photo, extended_xmp_photo}) {
    const PhonePhoto photo = make();
    SCOPED_TRACE(photo.name);
    for (const Row& row : rows()) {
      if (row.force || row.dry_run) continue;
      SCOPED_TRACE(row.name);
      put("in.jpg", photo.bytes);
      std::vector<std::string> args = row.options;
      args.insert(args.end(), {"--json", "in.jpg"});
      const ProcessResult r = run(args);
      objects += r.out;
      const bool held = photo.data_trailer && !row.keeps.multi && !row.keeps.strip_all;
      const bool trailer_dropped = photo.data_trailer && row.keeps.strip_all && !row.keeps.multi;
      const std::string dropped = dropped_json(expected_dropped(
          photo.segments, row.keeps,
          trailer_dropped ? static_cast<long long>(photo.trailer.size()) : 0, held));
      EXPECT_NE(r.out.find(dropped), std::string::npos) << r.out << "wanted " << dropped;
      const bool says_why =
          r.out.find("\"messages\":[\"data after the end of the image\"") != std::string::npos;
      EXPECT_EQ(says_why, held) << r.out;
      if (!held) continue;
      put("copy.jpg", photo.bytes);
      std::vector<std::string> kept_args = row.options;
      kept_args.insert(kept_args.end(), {"--keep=multi", "copy.jpg"});
      const ProcessResult kept_run = run(kept_args);
      const std::vector<Sizes> found = sizes_in(kept_run.out);
      ASSERT_EQ(found.size(), 1u) << kept_run.out;
      // That result with the pictures it optimized as they were.
      long carried = found[0].out;
      const MpfInfo mpf = read_mpf(read_file(at("copy.jpg")));
      for (size_t k = 0; k < photo.secondaries.size() && k + 1 < mpf.entries.size(); ++k)
        carried += static_cast<long>(photo.secondaries[k].size() - mpf.entries[k + 1].size);
      EXPECT_NE(r.out.find("\"output_size\":" + std::to_string(carried) + ","), std::string::npos)
          << r.out << "against " << kept_run.out;
    }
  }
  EXPECT_TRUE(json_valid(objects, dir_));
}

// The schema holds `dropped` to what the manual says: the known kinds only, each with bytes,
// and present for every file that got a result.
TEST_F(Krimpel, SchemaAdmitsOnlyTheDroppedKindsTheManualNames) {
  put("in.jpg", iphone_hdr_photo().bytes);
  const ProcessResult r = run({"--json", "--strip-exif", "in.jpg"});
  const std::string object = r.out;
  const size_t at = object.find("\"dropped\":{");
  ASSERT_NE(at, std::string::npos) << object;
  const size_t end = object.find('}', at) + 1;
  auto with_dropped = [&](const std::string& member) {
    return object.substr(0, at) + member + object.substr(end);
  };
  EXPECT_TRUE(json_valid(object, dir_));
  EXPECT_TRUE(json_valid(with_dropped("\"dropped\":{\"app12\":40,\"trailer\":9}"), dir_));
  for (const std::string& bad :
       {std::string("\"dropped\":{\"bogus\":3}"), std::string("\"dropped\":{\"icc\":0}"),
        std::string("\"dropped\":{\"app16\":4}"), std::string("\"dropped\":[]")}) {
    EXPECT_FALSE(json_valid(with_dropped(bad), dir_)) << bad;
  }
  // Without the member (and its comma) an optimized file's object is not admitted.
  EXPECT_FALSE(json_valid(object.substr(0, at - 1) + object.substr(end), dir_));
}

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

PhonePhoto afcp_entry_in_the_primary() {
  const long trailer = static_cast<long>(afcp_photo().trailer.size());
  return afcp_photo(0, -24 - trailer);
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
      // An AFCP trailer whose positions do not fit it.
      {"afcp_header_misplaced", afcp_photo(5, 0), "AFCP trailer unreadable"},
      {"afcp_entry_in_the_primary", afcp_entry_in_the_primary(), "AFCP entry outside the trailer"},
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

// ---- forced, kept, or both: the data after the image and what points into it -------------
// The AFCP trailer's positions count from the start of the file: carried behind a smaller
// image, its end record and its entry point at its header and its IPTC data where they now
// stand, in every mode that carries it.
TEST_F(Krimpel, CarriedAfcpTrailerPointsAtItsData) {
  const PhonePhoto photo = afcp_photo();
  for (const std::vector<std::string>& options : {std::vector<std::string>{"-f"},
                                                  {"--keep=multi"},
                                                  {"-f", "-m80"},
                                                  {"-f", "--progressive"}}) {
    SCOPED_TRACE(options.back());
    put("in.jpg", photo.bytes);
    std::vector<std::string> args = options;
    args.push_back("in.jpg");
    const ProcessResult r = run(args);
    EXPECT_EQ(sizes_in(r.out).at(0).verdict, "optimized.") << r.out;
    const Bytes now = read_file(at("in.jpg"));
    ASSERT_EQ(bytes_after_eoi(now), photo.trailer.size());
    const size_t primary = now.size() - photo.trailer.size();
    auto get32 = [&now](size_t at) {
      return static_cast<size_t>(now[at]) << 24 | now[at + 1] << 16 | now[at + 2] << 8 |
             now[at + 3];
    };
    EXPECT_EQ(get32(now.size() - 8), primary) << "the end record's header position";
    EXPECT_EQ(Bytes(now.begin() + static_cast<std::ptrdiff_t>(primary),
                    now.begin() + static_cast<std::ptrdiff_t>(primary + 4)),
              text_bytes("AXS!"));
    const size_t size = get32(primary + 12 + 4), offset = get32(primary + 12 + 8);
    ASSERT_LE(offset + size, now.size());
    EXPECT_EQ(offset, primary + 24) << "the IPTC entry's position";
    if (find_program("exiftool").empty()) continue;
    const ProcessResult read =
        run_program({"exiftool", "-s3", "-warning", "-IPTC:Keywords", at("in.jpg")});
    EXPECT_EQ(read.out, "harbour, dusk\n") << "exiftool reads another AFCP trailer";
  }
}

// With --keep=multi a picture after the primary is carried byte for byte, and the file still
// optimized, when it does not decode whole; and the whole trailer is, as before pictures were
// optimized, when the MPF index and the container directory do not name the same pictures.
PhonePhoto with_gain_map(PhonePhoto photo, const std::function<Bytes(const Bytes&)>& change) {
  const Bytes map = change(photo.secondaries.at(0));
  if (map.size() != photo.secondaries[0].size()) throw std::logic_error("fixture: size changed");
  const size_t at = photo.bytes.size() - photo.trailer.size();
  std::copy(map.begin(), map.end(), photo.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(map.begin(), map.end(), photo.trailer.begin());
  photo.secondaries[0] = map;
  return photo;
}

// The container's length of the gain map one less (the same number of digits).
PhonePhoto with_container_length_off(PhonePhoto photo) {
  const std::string from = "Item:Length='" + std::to_string(photo.secondaries.at(0).size()) + "'";
  const std::string to = "Item:Length='" + std::to_string(photo.secondaries[0].size() - 1) + "'";
  if (from.size() != to.size()) throw std::logic_error("fixture: digits changed");
  for (Bytes* b : {&photo.bytes, &photo.segments.at(1).data}) {
    const auto at = std::search(b->begin(), b->end(), from.begin(), from.end());
    if (at == b->end()) throw std::logic_error("fixture: no container length");
    std::copy(to.begin(), to.end(), at);
  }
  return photo;
}

TEST_F(Krimpel, PicturesThatCannotBeOptimizedAreCarriedAsTheyAre) {
  struct Case {
    const char* name;
    PhonePhoto photo;
    bool readable = true;  // a JPEG file, which exiftool extracts
  };
  const PhonePhoto hdr = ultra_hdr_photo();
  for (const Case& c : std::vector<Case>{
           {"gain_map_with_bad_codes",
            with_gain_map(hdr, [](const Bytes& map) { return corrupt_entropy(map, 3); })},
           {"gain_map_without_a_header",
            with_gain_map(hdr,
                          [](const Bytes& map) {
                            Bytes broken = map;
                            std::fill(broken.begin() + 2, broken.end() - 2, 0x55);
                            return broken;
                          }),
            false},
           {"index_and_container_disagree", with_container_length_off(hdr)},
           {"iphone_gain_map_with_bad_codes",
            with_gain_map(iphone_hdr_photo(),
                          [](const Bytes& map) { return corrupt_entropy(map, 4); })},
       }) {
    SCOPED_TRACE(c.name);
    put("in.jpg", c.photo.bytes);
    const ProcessResult r = run({"--keep=multi", "in.jpg"});
    EXPECT_EQ(sizes_in(r.out).at(0).verdict, "optimized.") << r.out;
    const Bytes now = read_file(at("in.jpg"));
    EXPECT_TRUE(same_coefficients(c.photo.bytes, now));
    EXPECT_TRUE(tail_of(now) == c.photo.trailer) << "the trailer changed";
    expect_mp_images(at("in.jpg"), c.photo, false, c.readable);
    // The container directory is as it was.
    for (const Segment& s : metadata_segments(now))
      if (begins(s.data, "http://ns.adobe.com/xap/1.0/\0", 29)) {
        EXPECT_TRUE(s.data == c.photo.segments.at(1).data) << "the XMP changed";
      }
  }
}

// A picture that only the container names, followed by a video: optimized, the video after
// it byte for byte, and the container's lengths those of the new bytes, in a packet of the
// same size, whether the lost digits go to the packet's padding or, without its end, after
// the value.
TEST_F(Krimpel, ContainerPictureBeforeAVideoIsOptimized) {
  for (bool packet_end : {true, false}) {
    SCOPED_TRACE(packet_end ? "padding" : "no packet end");
    const PhonePhoto photo = depth_and_video_photo(packet_end);
    const Bytes& depth = photo.secondaries.at(0);
    const Bytes video(photo.trailer.begin() + static_cast<std::ptrdiff_t>(depth.size()),
                      photo.trailer.end());
    put("in.jpg", photo.bytes);
    const ProcessResult r = run({"--keep=multi", "in.jpg"});
    EXPECT_EQ(sizes_in(r.out).at(0).verdict, "optimized.") << r.out;
    const Bytes now = read_file(at("in.jpg"));
    EXPECT_TRUE(same_coefficients(photo.bytes, now));
    const Bytes tail = tail_of(now);
    ASSERT_GT(tail.size(), video.size());
    EXPECT_TRUE(Bytes(tail.end() - static_cast<std::ptrdiff_t>(video.size()), tail.end()) == video)
        << "the video changed";
    const Bytes picture(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(video.size()));
    EXPECT_LT(picture.size(), depth.size());
    EXPECT_TRUE(same_coefficients(depth, picture));
    EXPECT_TRUE(same_segments(metadata_segments(picture), metadata_segments(depth)));
    const Bytes& before = photo.segments.at(1).data;
    Bytes after;
    for (const Segment& s : metadata_segments(now))
      if (begins(s.data, "http://ns.adobe.com/xap/1.0/\0", 29)) after = s.data;
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(without_lengths(after), without_lengths(before));
    const std::string text(after.begin(), after.end());
    EXPECT_NE(text.find("Item:Length='" + std::to_string(picture.size()) + "'"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Item:Length='" + std::to_string(video.size()) + "'"), std::string::npos)
        << text;
    if (find_program("exiftool").empty()) continue;
    const std::string original_path = at("original.jpg");
    write_file(original_path, photo.bytes);
    EXPECT_EQ(read_without_positions(at("in.jpg")), read_without_positions(original_path));
  }
}

// Under -j, where a search shares its rounds with the files of the other threads, every
// picture comes out as it does one file at a time.
TEST_F(Krimpel, PicturesUnderJobsAsOneAtATime) {
  const std::vector<PhonePhoto> photos = {ultra_hdr_photo(), iphone_hdr_photo(),
                                          depth_and_video_photo(true), motion_photo()};
  std::vector<std::string> names;
  for (size_t k = 0; k < photos.size(); ++k) {
    names.push_back("p" + std::to_string(k) + ".jpg");
    put(names.back(), photos[k].bytes);
    put("one-" + names.back(), photos[k].bytes);
  }
  std::vector<std::string> parallel = {"-j", "3", "--progressive", "--keep=multi"};
  parallel.insert(parallel.end(), names.begin(), names.end());
  ASSERT_EQ(run(parallel).exit_status, 0);
  for (const std::string& name : names) {
    ASSERT_EQ(run({"--progressive", "--keep=multi", "one-" + name}).exit_status, 0);
    EXPECT_EQ(read_file(at(name)), read_file(at("one-" + name))) << name;
  }
}

// Forced, a primary whose image data was lost (the decoder made up blocks, then met the real
// EOI) keeps its gain map and an MPF index that points at it.
TEST_F(Krimpel, ForcedDamagedPrimaryKeepsItsIndexedGainMap) {
  PhonePhoto photo = ultra_hdr_photo();
  photo.bytes = corrupt_entropy(photo.bytes, 5);
  for (const char* mode : {"-v", "-m80"}) {
    SCOPED_TRACE(mode);
    put("in.jpg", photo.bytes);
    const ProcessResult held = run({mode, "--keep=multi", "in.jpg"});
    EXPECT_EQ(sizes_in(held.out).at(0).verdict, "skipped.") << held.out;
    EXPECT_EQ(read_file(at("in.jpg")), photo.bytes);
    const ProcessResult forced = run({mode, "-f", "--keep=multi", "in.jpg"});
    EXPECT_EQ(sizes_in(forced.out).at(0).verdict, "optimized.") << forced.out;
    EXPECT_TRUE(tail_of(read_file(at("in.jpg"))) == photo.trailer);
    expect_mp_images(at("in.jpg"), photo, false);
  }
}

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
    // The default drops those two, and says so.
    const std::string note = " (dropped app0 " + std::to_string(4 + jfxx.data.size()) + ", app14 " +
                             std::to_string(4 + other_app14.data.size()) + ") ";
    std::string plain_line = plain.out;
    const size_t note_at = plain_line.find(note);
    ASSERT_NE(note_at, std::string::npos) << plain_line;
    plain_line.erase(note_at, note.size());
    EXPECT_EQ(all.out.substr(0, all.out.find(" --> ")).substr(1),
              plain_line.substr(0, plain_line.find(" --> ")).substr(1));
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
