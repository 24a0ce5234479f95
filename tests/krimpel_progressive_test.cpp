// End-to-end tests of --progressive: for each kind of picture the output keeps the input's
// coefficients and kept segments (in place), has one DQT segment and one DHT segment per scan,
// is read by djpeg (and ImageMagick's library), and is progressive, each scan byte for byte
// what libjpeg codes for the same script, or, where that was smaller, today's sequential output
// with its tables merged; it is never larger than libjpeg's own progressive transcoding, and
// without the option the output stays today's byte for byte. Then the layouts that win on
// particular pictures, the lossy path, the lossless retry, a failed last write, the threads, an
// address-space limit and the option's prefixes.
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "harness.h"
#include "krimpel_cli.h"
#include "support.h"

namespace {

// The scratch fixture with krimpel -f (every output kept, smaller or not) and jpegtran run in it.
class ProgressiveRun : public Krimpel {
 protected:
  ProcessResult run_krimpel(const std::vector<std::string>& options, const std::string& file) {
    std::vector<std::string> args{"-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    return run(args);
  }

  // The bytes a jpegtran run writes on standard output for `input`.
  Bytes jpegtran(const std::vector<std::string>& options, const Bytes& input) {
    put("jpegtran-in.jpg", input);
    std::vector<std::string> argv{"jpegtran"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(at("jpegtran-in.jpg"));
    ProcessResult r = run_program(argv);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return text_bytes(r.out);
  }
};

size_t kept_bytes(const std::vector<Segment>& segments) {
  size_t total = 0;
  for (const Segment& s : segments) total += 4 + s.data.size();
  return total;
}

// The output's metadata: its own JFIF or Adobe segment first, then exactly `kept`, in order,
// before any table.
void expect_kept_in_place(const Bytes& output, const std::vector<Segment>& kept) {
  std::vector<Segment> all = list_segments(output);
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all[0].code == 0xE0 || all[0].code == 0xEE) << "own header segment not first";
  std::vector<Segment> after(all.begin() + 1, all.end());
  ASSERT_GE(after.size(), kept.size());
  after.resize(kept.size());
  EXPECT_TRUE(same_segments(after, kept)) << "kept segments differ or moved";
  EXPECT_EQ(metadata_segments(output).size(), kept.size() + 1) << "an extra metadata segment";
}

// A JPEG stream's table segments and scans, walked marker by marker.
struct Structure {
  int dqt_segments = 0;
  std::vector<int> dht_segments_per_scan;  // DHT segments right before each SOS
  std::vector<Bytes> scan_headers;         // each SOS segment's body
  std::vector<Bytes> scan_data;            // each scan's entropy-coded data
  std::vector<Bytes> scan_tables;          // each scan's DHT bodies, concatenated
};

Structure read_structure(const Bytes& jpeg) {
  Structure s;
  size_t at = 2;
  int dht = 0;
  Bytes tables;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xD9) {
    const int code = jpeg[at + 1];
    const size_t length = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    const Bytes body(jpeg.begin() + at + 4, jpeg.begin() + at + 2 + length);
    at += 2 + length;
    if (code == 0xDB) ++s.dqt_segments;
    if (code == 0xC4) {
      ++dht;
      tables.insert(tables.end(), body.begin(), body.end());
    }
    if (code != 0xDA) continue;
    size_t end = at;
    while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 &&
                                      (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
      ++end;
    s.dht_segments_per_scan.push_back(dht);
    s.scan_headers.push_back(body);
    s.scan_data.emplace_back(jpeg.begin() + at, jpeg.begin() + end);
    s.scan_tables.push_back(tables);
    dht = 0;
    tables.clear();
    at = end;
  }
  return s;
}

// Per scan of a structure, the Huffman tables (class << 4 | number, as in a DHT segment) it
// defines in its own DHT segment and those it names in its SOS segment.
struct ScanTables {
  std::set<int> defined, named;
};
std::vector<ScanTables> tables_of_scans(const Structure& s) {
  std::vector<ScanTables> result(s.scan_headers.size());
  for (size_t k = 0; k < result.size(); ++k) {
    const Bytes& dht = s.scan_tables[k];
    for (size_t at = 0; at + 17 <= dht.size();) {
      result[k].defined.insert(dht[at]);
      size_t values = 0;
      for (int length = 1; length <= 16; ++length) values += dht[at + length];
      at += 17 + values;
    }
    const Bytes& sos = s.scan_headers[k];
    const int n = sos[0], ss = sos[1 + 2 * n], ah = sos[3 + 2 * n] >> 4;
    for (int c = 0; c < n; ++c) {
      if (ss > 0) result[k].named.insert(0x10 | (sos[2 + 2 * c] & 15));
      if (ss == 0 && ah == 0) result[k].named.insert(sos[2 + 2 * c] >> 4);
    }
  }
  return result;
}

// Whether scan k shares a table with another scan: it names a table that an earlier scan's
// DHT segment defined, or a later scan names one that its own defined.
bool shares_tables(const std::vector<ScanTables>& scans, size_t k) {
  for (int table : scans[k].named)
    if (!scans[k].defined.count(table)) return true;
  for (int table : scans[k].defined)
    for (size_t later = k + 1; later < scans.size() && !scans[later].defined.count(table); ++later)
      if (scans[later].named.count(table)) return true;
  return false;
}

// SOS segment bodies with the table selectors of their components cleared.
std::vector<Bytes> without_selectors(std::vector<Bytes> headers) {
  for (Bytes& sos : headers)
    for (int c = 0; c < sos[0]; ++c) sos[2 + 2 * c] = 0;
  return headers;
}

// The scan script of a progressive file in jpegtran's -scans syntax, written to the scratch
// directory; returns its path.
std::string write_script(const std::string& dir, const Bytes& jpeg) {
  const std::vector<Segment> segments = list_segments(jpeg);
  std::vector<int> ids;
  for (const Segment& sof : segments)
    if (sof.code == 0xC2)
      for (int k = 0; k < sof.data[5]; ++k) ids.push_back(sof.data[6 + 3 * k]);
  std::string script;
  for (const Bytes& sos : read_structure(jpeg).scan_headers) {
    const int n = sos[0];
    for (int k = 0; k < n; ++k) {
      int index = 0;
      while (ids[index] != sos[1 + 2 * k]) ++index;
      script += (k ? " " : "") + std::to_string(index);
    }
    script += ": " + std::to_string(sos[1 + 2 * n]) + " " + std::to_string(sos[2 + 2 * n]) + " " +
              std::to_string(sos[3 + 2 * n] >> 4) + " " + std::to_string(sos[3 + 2 * n] & 15) +
              ";\n";
  }
  write_file(dir + "/script.txt", text_bytes(script));
  return dir + "/script.txt";
}

ImageSpec picture(int width, int height, int components, int h_samp, int v_samp) {
  ImageSpec recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.components = components;
  recipe.h_samp = h_samp;
  recipe.v_samp = v_samp;
  return recipe;
}

ImageSpec with(ImageSpec recipe, bool progressive, int restart_interval, int quality = 90) {
  recipe.progressive = progressive;
  recipe.restart_interval = restart_interval;
  recipe.quality = quality;
  return recipe;
}

// An RGB picture coded by libjpeg at `quality` with its default 4:2:0 sampling.
Bytes compress_rgb(const std::vector<unsigned char>& rgb, int width, int height, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &data, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(&rgb[cinfo.next_scanline * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes jpeg(data, data + size);
  std::free(data);
  return jpeg;
}

// A flat grey picture with six blocks of noise, coded by libjpeg at quality 75: most blocks have
// no AC coefficient, so end-of-band runs beat the sequential coding, and the noisy blocks use
// every frequency alike, so no band split pays for its scan.
Bytes flat_with_noise_blocks() {
  const int side = 128;
  std::vector<unsigned char> rgb(side * side * 3, 128);
  std::mt19937 random(7);
  for (int b = 0; b < 6; ++b) {
    const int bx = static_cast<int>(random() % (side / 8)) * 8;
    const int by = static_cast<int>(random() % (side / 8)) * 8;
    for (int y = by; y < by + 8; ++y)
      for (int x = bx; x < bx + 8; ++x) {
        const unsigned char v = static_cast<unsigned char>(random() % 256);
        for (int c = 0; c < 3; ++c) rgb[(y * side + x) * 3 + c] = v;
      }
  }
  return compress_rgb(rgb, side, side, 75);
}

// Short colour waves under a faint grain, 240x160, coded at quality 100: the grain leaves
// the chroma bands full of small coefficients whose two low bits are nearly random, so the
// smallest layout sends chroma with two low bits held back for two refinement scans each (the
// layout the most thorough optimizer in common use chooses for it too).
Bytes grained_colour_waves() {
  const int width = 240, height = 160;
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  std::mt19937 random(1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double wave[3] = {128 + 100 * std::sin(x / 5.0),
                              128 + 100 * std::sin(y / 3.5 + x / 9.0),
                              128 + 100 * std::cos((x + y) / 6.5)};
      for (int c = 0; c < 3; ++c) {
        // The grain: a sum of four uniform steps in [-1, 1] (deviation 2 / sqrt 3), about
        // normal, scaled to a deviation of 2.
        double grain = 0;
        for (int k = 0; k < 4; ++k) grain += static_cast<double>(random() % 2001) / 1000 - 1;
        const double v = wave[c] + std::sqrt(3.0) * grain;
        rgb[(static_cast<size_t>(y) * width + x) * 3 + c] =
            static_cast<unsigned char>(v < 0     ? 0
                                       : v > 255 ? 255
                                                 : v);
      }
    }
  return compress_rgb(rgb, width, height, 100);
}

// A small photo whose luma refinement scan comes out split in two bands.
ImageSpec split_refinement_photo() { return with(picture(320, 240, 3, 2, 2), false, 0, 90); }

struct ProgressiveCase {
  std::string name;
  ImageSpec image;
  std::vector<Segment> segments;  // inserted after SOI and the picture's own APP0/APP14
  Bytes (*made)() = nullptr;      // the picture, where make_jpeg(image) does not make it
};
Bytes input_of(const ProgressiveCase& c) {
  return insert_segments(c.made ? c.made() : make_jpeg(c.image), c.segments);
}
void PrintTo(const ProgressiveCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ProgressiveCase> cases = {
    {"gray", picture(203, 151, 1, 1, 1), {}},
    {"ycc_420", picture(250, 170, 3, 2, 2), {}},
    {"ycc_422", picture(250, 170, 3, 2, 1), {}},
    {"ycc_444", picture(250, 170, 3, 1, 1), {}},
    {"cmyk", picture(150, 110, 4, 1, 1), {}},
    {"restart_markers", with(picture(240, 160, 3, 2, 2), false, 3), {}},
    {"progressive_input", with(picture(260, 180, 3, 2, 2), true, 0, 85), {}},
    // Over 65,536 luma blocks: the search measures the standard progression in part.
    {"large_420", picture(2104, 2000, 3, 2, 2), {}},
    {"tiny", picture(8, 8, 3, 2, 2), {}},
    // Every coefficient of a large noisy 4:4:4 photo, in many scans.
    {"large_noisy_444", with(picture(1600, 1200, 3, 1, 1), false, 0, 98), {}},
    {"tiny_gray", picture(5, 3, 1, 1, 1), {}},
    {"kept_segments",
     picture(230, 150, 3, 2, 2),
     {{0xFE, text_bytes("a comment that stays")},
      {0xE1, exif_payload(900, 3)},
      {0xED, iptc_payload(400, 4)},
      {0xFE, text_bytes("and a second one")}}},
    // A thumbnail, whose scans share tables.
    {"thumbnail", picture(160, 120, 3, 2, 2), {}},
    // Chroma with two low bits left for refinement scans.
    {"chroma_low_bits", {}, {}, grained_colour_waves},
    // A luma refinement scan in two bands.
    {"split_refinement", split_refinement_photo(), {}},
};

class Progressive : public ProgressiveRun, public ::testing::WithParamInterface<ProgressiveCase> {};
class ProgressiveOutput : public ProgressiveRun {};
class ProgressiveOption : public ProgressiveRun {};

TEST_P(Progressive, SameCoefficientsKeptSegmentsNeverLarger) {
  if (find_program("jpegtran").empty()) GTEST_SKIP() << "jpegtran is not installed";
  const ProgressiveCase& c = GetParam();
  const Bytes input = input_of(c);
  put("a.jpg", input);
  put("b.jpg", input);

  const ProcessResult with_option = run_krimpel({"--progressive"}, "a.jpg");
  const ProcessResult without = run_krimpel({}, "b.jpg");
  ASSERT_EQ(with_option.exit_status, 0) << with_option.err;
  ASSERT_EQ(without.exit_status, 0) << without.err;
  EXPECT_EQ(with_option.err, "");
  const Bytes output = read_file(at("a.jpg"));
  const Bytes today = read_file(at("b.jpg"));

  // Without the option: exactly libjpeg's optimized sequential transcoding plus the kept
  // segments, as before --progressive existed.
  EXPECT_EQ(today, insert_segments(jpegtran({"-optimize", "-copy", "none"}, input), c.segments));

  EXPECT_TRUE(same_coefficients(input, output)) << "coefficients changed";
  EXPECT_EQ(decode_pixels(output).samples, decode_pixels(input).samples);
  EXPECT_EQ(warning_count_of(output), 0);
  expect_kept_in_place(output, c.segments);
  EXPECT_EQ(bytes_after_eoi(output), 0u);
  // The tables in the smallest valid form: one DQT segment, one DHT segment per scan.
  const Structure structure = read_structure(output);
  EXPECT_EQ(structure.dqt_segments, 1);
  for (int dht : structure.dht_segments_per_scan) EXPECT_LE(dht, 1);
  if (is_progressive(output)) {
    EXPECT_EQ(sof_marker(output), 0xC2);
    // Each scan, tables and data, byte for byte what libjpeg codes for the same script; an
    // AC scan that sends short end-of-band runs in parts may differ, never larger. A scan that
    // shares a table with others (built from all their counts, defined by the first of them)
    // has tables and data of its own; the whole file is never larger than libjpeg's coding.
    const Bytes library_file =
        jpegtran({"-copy", "none", "-scans", write_script(dir_, output)}, input);
    const Structure library = read_structure(library_file);
    ASSERT_EQ(without_selectors(library.scan_headers), without_selectors(structure.scan_headers));
    EXPECT_LE(output.size(), library_file.size() + kept_bytes(c.segments));
    const std::vector<ScanTables> tables = tables_of_scans(structure);
    const std::vector<ScanTables> library_tables = tables_of_scans(library);
    for (size_t k = 0; k < structure.scan_data.size(); ++k) {
      // Shared, between scans or between the components of one, or named otherwise.
      if (shares_tables(tables, k) || tables[k].named != library_tables[k].named) continue;
      EXPECT_EQ(structure.scan_headers[k], library.scan_headers[k]) << "scan " << k;
      const Bytes& sos = structure.scan_headers[k];
      const size_t ss_at = 1 + 2 * static_cast<size_t>(sos[0]);  // Ss after the components
      if (sos[ss_at] > 0 && structure.scan_data[k] != library.scan_data[k]) {
        EXPECT_LE(structure.scan_tables[k].size() + structure.scan_data[k].size(),
                  library.scan_tables[k].size() + library.scan_data[k].size())
            << "scan " << k;
        continue;
      }
      EXPECT_EQ(structure.scan_tables[k], library.scan_tables[k]) << "tables of scan " << k;
      EXPECT_EQ(structure.scan_data[k], library.scan_data[k]) << "data of scan " << k;
    }
  } else {
    // Today's sequential coding with its tables merged: the same scan data, 4 bytes less per
    // segment merged away.
    const Structure old = read_structure(today);
    EXPECT_EQ(structure.scan_data, old.scan_data) << "a sequential result must be today's";
    int merged_away = old.dqt_segments - 1;
    for (int dht : old.dht_segments_per_scan) merged_away += dht - 1;
    EXPECT_EQ(output.size() + 4 * merged_away, today.size());
  }
  EXPECT_LE(output.size(), today.size());
  const ProcessResult djpeg = run_program({"djpeg", "-outfile", "/dev/null", at("a.jpg")});
  EXPECT_EQ(djpeg.exit_status, 0);
  EXPECT_EQ(djpeg.err, "");
#ifdef IMGCONV_PATH
  // ImageMagick's library reads it too.
  const ProcessResult magick = run_program({IMGCONV_PATH, at("a.jpg"), at("a.ppm")});
  EXPECT_EQ(magick.exit_status, 0) << magick.err;
  EXPECT_FALSE(read_file(at("a.ppm")).empty());
#endif
  const Bytes peer = jpegtran({"-progressive", "-copy", "none"}, input);
  EXPECT_LE(output.size(), peer.size() + kept_bytes(c.segments));
  // The line is the one of every run: only the sizes differ.
  const std::string sizes_at = " bytes (";
  EXPECT_EQ(with_option.out.substr(0, with_option.out.find(" --> ")),
            "a.jpg" + without.out.substr(5, without.out.find(" --> ") - 5));
  EXPECT_NE(with_option.out.find(std::to_string(output.size()) + sizes_at), std::string::npos)
      << with_option.out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Progressive, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

// A photo of some size comes out progressive: the sequential coding is not what wins there.
TEST_F(ProgressiveOutput, PhotoBecomesProgressiveAndSmaller) {
  const Bytes input = make_jpeg(picture(640, 480, 3, 2, 2));
  put("a.jpg", input);
  put("b.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive"}, "a.jpg").exit_status, 0);
  ASSERT_EQ(run_krimpel({}, "b.jpg").exit_status, 0);
  const Bytes output = read_file(at("a.jpg"));
  EXPECT_TRUE(is_progressive(output));
  EXPECT_TRUE(same_coefficients(input, output));
  EXPECT_LT(output.size(), read_file(at("b.jpg")).size());
}

// The DC of a CMYK photo is measured in one interleaved scan too: the scans the search
// chose for it take no more bytes than the same DC scans with all four components in each,
// as libjpeg codes them.
TEST_F(ProgressiveOutput, CmykDcNeverLargerThanInterleaved) {
  if (find_program("jpegtran").empty()) GTEST_SKIP() << "jpegtran is not installed";
  const Bytes input = make_jpeg(picture(200, 160, 4, 1, 1));
  put("a.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive"}, "a.jpg").exit_status, 0);
  const Bytes output = read_file(at("a.jpg"));
  ASSERT_TRUE(is_progressive(output));
  // The chosen script with each DC pass (its Ah and Al) as one scan of every component.
  std::istringstream chosen(text_of(read_file(write_script(dir_, output))));
  std::set<std::string> passes;
  std::string script, line;
  while (std::getline(chosen, line)) {
    const std::string bands = line.substr(line.find(':'));
    if (bands.compare(0, 6, ": 0 0 ") != 0)
      script += line + "\n";
    else if (passes.insert(bands).second)
      script += "0 1 2 3" + bands + "\n";
  }
  write_file(at("interleaved.txt"), text_bytes(script));
  const Bytes interleaved = jpegtran({"-copy", "none", "-scans", at("interleaved.txt")}, input);
  auto dc_bytes = [](const Bytes& jpeg) {
    const Structure s = read_structure(jpeg);
    size_t total = 0;
    for (size_t k = 0; k < s.scan_headers.size(); ++k)
      if (s.scan_headers[k][1 + 2 * s.scan_headers[k][0]] == 0)  // Ss 0
        total += s.scan_tables[k].size() + s.scan_data[k].size();
    return total;
  };
  EXPECT_LE(dc_bytes(output), dc_bytes(interleaved)) << script;
}

// The file with every AC coefficient of every block replaced: at zigzag position k, one
// block in two holds a value of magnitude class (k - 1) % 9, the others zero. Each
// coefficient differs from its neighbours, so the search gives every component dozens of
// bands, each a scan of its own with its own table.
Bytes with_banded_coefficients(const Bytes& jpeg) {
  static const int natural_order[DCTSIZE2] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  jpeg_decompress_struct dinfo{};
  jpeg_error_mgr read_errors{};
  dinfo.err = jpeg_std_error(&read_errors);
  jpeg_create_decompress(&dinfo);
  jpeg_mem_src(&dinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&dinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&dinfo);
  std::mt19937 random(3);
  for (int c = 0; c < dinfo.num_components; ++c) {
    const jpeg_component_info& comp = dinfo.comp_info[c];
    for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
      JBLOCKARRAY row = (*dinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&dinfo),
                                                         arrays[c], y, 1, TRUE);
      for (JDIMENSION x = 0; x < comp.width_in_blocks; ++x)
        for (int k = 1; k < DCTSIZE2; ++k) {
          const int low = 1 << (k - 1) % 9;
          const int v = random() % 2 ? low + static_cast<int>(random() % low) : 0;
          row[0][x][natural_order[k]] = static_cast<JCOEF>(random() % 2 ? v : -v);
        }
    }
  }
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr write_errors{};
  cinfo.err = jpeg_std_error(&write_errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  jpeg_copy_critical_parameters(&dinfo, &cinfo);
  cinfo.optimize_coding = TRUE;
  jpeg_write_coefficients(&cinfo, arrays);
  jpeg_finish_compress(&cinfo);
  jpeg_finish_decompress(&dinfo);
  jpeg_destroy_decompress(&dinfo);
  Bytes banded(out, out + size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return banded;
}

// A CMYK photo of some 141,000 blocks under -j 100: the search of the one file shares its
// rounds out on about seventy of the pool's threads, and coding its chosen layout, a hundred
// scans and more, is a round of as many jobs, more than 64. The coefficients stay.
TEST_F(ProgressiveOutput, RoundsOfManyJobsOnManyThreads) {
  ImageSpec cmyk = picture(1504, 1504, 4, 1, 1);
  cmyk.quality = 100;
  const Bytes input = with_banded_coefficients(make_jpeg(cmyk));
  put("a.jpg", input);
  const ProcessResult r = run_krimpel({"-j100", "--progressive"}, "a.jpg");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Bytes output = read_file(at("a.jpg"));
  EXPECT_TRUE(is_progressive(output));
  EXPECT_GT(read_structure(output).scan_headers.size(), 64u) << "fixture: a round of few scans";
  EXPECT_TRUE(same_coefficients(input, output));
}

// A dry run reports the same sizes as a real run and leaves the file alone.
TEST_F(ProgressiveOutput, DryRunReportsTheSameResult) {
  const Bytes input = make_jpeg(picture(320, 240, 3, 2, 2));
  put("a.jpg", input);
  const ProcessResult dry = run_krimpel({"-n", "--progressive"}, "a.jpg");
  EXPECT_EQ(read_file(at("a.jpg")), input);
  const ProcessResult real = run_krimpel({"--progressive"}, "a.jpg");
  EXPECT_EQ(dry.out, real.out);
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"a.jpg"});
}

// Lossy: the result is the lossy sequential result's coefficients in a progressive layout (or
// that result itself), never larger, with the kept segments in place; one run over several
// files, so each file's pass leaves the codec objects fit for the next.
TEST_F(ProgressiveOutput, LossyKeepsTheLossyCoefficients) {
  const std::vector<Segment> kept = {{0xE1, exif_payload(600, 9)},
                                     {0xFE, text_bytes("lossy comment")}};
  const std::vector<int> kinds = {1, 3, 4};
  std::vector<std::string> with_option{krimpel_path, "-f", "-m70", "--progressive"};
  std::vector<std::string> without{krimpel_path, "-f", "-m70"};
  for (int components : kinds) {
    const Bytes input =
        insert_segments(make_jpeg(with(picture(300, 200, components, 2, 2), false, 0, 95)), kept);
    put("a" + std::to_string(components) + ".jpg", input);
    put("b" + std::to_string(components) + ".jpg", input);
    with_option.push_back("a" + std::to_string(components) + ".jpg");
    without.push_back("b" + std::to_string(components) + ".jpg");
  }
  const ProcessResult r = run_program(with_option, dir_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  ASSERT_EQ(run_program(without, dir_).exit_status, 0);
  for (int components : kinds) {
    SCOPED_TRACE(components);
    const Bytes output = read_file(at("a" + std::to_string(components) + ".jpg"));
    const Bytes sequential = read_file(at("b" + std::to_string(components) + ".jpg"));
    EXPECT_TRUE(same_coefficients(sequential, output));
    EXPECT_TRUE(is_progressive(output) || output == sequential);
    EXPECT_LE(output.size(), sequential.size());
    expect_kept_in_place(output, kept);
  }
  EXPECT_TRUE(is_progressive(read_file(at("a3.jpg"))));
}

// -m whose lossy result does not shrink the file: the lossless retry writes the input's
// coefficients, progressive too; the next file of the run is optimized normally.
TEST_F(ProgressiveOutput, LosslessRetryIsProgressive) {
  const Bytes input = make_jpeg(with(picture(400, 300, 3, 2, 2), false, 0, 50));
  put("a.jpg", input);
  put("b.jpg", input);
  const ProcessResult r =
      run_program({krimpel_path, "-f", "-v", "-m100", "--progressive", "a.jpg", "b.jpg"}, dir_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes output = read_file(at(name));
    EXPECT_TRUE(same_coefficients(input, output));
    EXPECT_TRUE(is_progressive(output));
    EXPECT_LT(output.size(), input.size());
  }
  EXPECT_NE(r.out.find("(retry w/lossless) "), std::string::npos) << r.out;
}

// The trials run in threads; squeezed onto one processor they end in another order, and the
// result must be the same bytes.
TEST_F(ProgressiveOutput, ResultDoesNotDependOnTiming) {
  if (find_program("taskset").empty()) GTEST_SKIP() << "taskset is not installed";
  std::vector<std::string> names;
  for (const ProgressiveCase& c : cases) {
    names.push_back(c.name + ".jpg");
    put(names.back(), input_of(c));
  }
  make_dir("free");
  make_dir("one");
  std::vector<std::string> free_run{krimpel_path, "-f", "--progressive", "-dfree"};
  free_run.insert(free_run.end(), names.begin(), names.end());
  std::vector<std::string> one_processor{"taskset",       "-c",   "0", krimpel_path, "-f",
                                         "--progressive", "-done"};
  one_processor.insert(one_processor.end(), names.begin(), names.end());
  ASSERT_EQ(run_program(free_run, dir_).exit_status, 0);
  const ProcessResult r = run_program(one_processor, dir_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const std::string& name : names)
    EXPECT_EQ(read_file(at("free/" + name)), read_file(at("one/" + name))) << name;
}

// --p and --pr begin both --preserve and --progressive: the parser reports them and the run
// goes on without either; --pro and --pre are unique again.
TEST_F(ProgressiveOption, SharedPrefixesAreAmbiguous) {
  const Bytes input = make_jpeg(picture(320, 240, 3, 2, 2));
  for (const char* prefix : {"--p", "--pr"}) {
    SCOPED_TRACE(prefix);
    put("a.jpg", input);
    const ProcessResult r = run_krimpel({prefix}, "a.jpg");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find(std::string("option '") + prefix + "' is ambiguous"), std::string::npos)
        << r.err;
    EXPECT_FALSE(is_progressive(read_file(at("a.jpg"))));
  }
  put("a.jpg", input);
  const ProcessResult pro = run_krimpel({"--pro"}, "a.jpg");
  EXPECT_EQ(pro.err, "");
  EXPECT_TRUE(is_progressive(read_file(at("a.jpg"))));
  put("b.jpg", input);
  const ProcessResult pre = run_krimpel({"--pre"}, "b.jpg");
  EXPECT_EQ(pre.err, "");
  EXPECT_FALSE(is_progressive(read_file(at("b.jpg"))));
}

// The layouts that win on particular pictures.
class ProgressiveLayout : public ProgressiveRun {};

// Where nothing gains from splitting, the layout is one interleaved DC scan and one whole-band AC
// scan per component, with no successive approximation: the fewest scans a progressive file can
// have.
TEST_F(ProgressiveLayout, TinyPictureGetsInterleavedDcAndWholeBands) {
  const Bytes input = flat_with_noise_blocks();
  put("a.jpg", input);
  put("b.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive"}, "a.jpg").exit_status, 0);
  ASSERT_EQ(run_krimpel({}, "b.jpg").exit_status, 0);
  const Bytes output = read_file(at("a.jpg"));
  ASSERT_TRUE(is_progressive(output));
  EXPECT_TRUE(same_coefficients(input, output));
  EXPECT_LT(output.size(), read_file(at("b.jpg")).size());
  const std::vector<Bytes> scans = read_structure(output).scan_headers;
  ASSERT_EQ(scans.size(), 4u);
  // The table selectors aside: the components may share one table.
  EXPECT_EQ(without_selectors({scans[0]})[0], (Bytes{3, 1, 0, 2, 0, 3, 0, 0, 0, 0x00}));
  for (size_t k = 1; k < scans.size(); ++k) {
    ASSERT_EQ(scans[k].size(), 6u);
    EXPECT_EQ(scans[k][0], 1);
    EXPECT_EQ(scans[k][3], 1) << "scan " << k << " starts a band";
    EXPECT_EQ(scans[k][4], 63);
    EXPECT_EQ(scans[k][5], 0) << "successive approximation in scan " << k;
  }
}

// One photo of the benchmark's small files (img-0802 of bench/run) once came out smallest with
// DC successive approximation; the choice by the real sizes of the scans finds a smaller layout
// without it. Its result is smaller than libjpeg's coding of the same layout with one DC low bit
// left for DC refinement scans.
TEST_F(ProgressiveLayout, DcSuccessiveApproximationLosesOnOnePhoto) {
  if (find_program("jpegtran").empty()) GTEST_SKIP() << "jpegtran is not installed";
  ImageSpec recipe = with(picture(448, 599, 3, 2, 2), false, 0, 89);
  recipe.seed = 1802;
  const Bytes input = make_jpeg(recipe);
  put("a.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive", "--strip-all"}, "a.jpg").exit_status, 0);
  const Bytes output = read_file(at("a.jpg"));
  ASSERT_TRUE(is_progressive(output));
  EXPECT_TRUE(same_coefficients(input, output));
  // The script with every DC first scan at Al 1 and a refinement scan after each.
  const std::string script = text_of(read_file(write_script(dir_, output)));
  std::string with_low_bit, refinements;
  for (size_t at = 0, end; (end = script.find(";\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = script.substr(at, end - at);
    const std::string comps = line.substr(0, line.find(':'));
    if (line.substr(line.find(':')) == ": 0 0 0 0") {
      ASSERT_EQ(with_low_bit.find(": 1 63"), std::string::npos) << "DC scans come first";
      with_low_bit += comps + ": 0 0 0 1;\n";
      refinements += comps + ": 0 0 1 0;\n";
    } else {
      EXPECT_EQ(line.find(": 0 0 "), std::string::npos) << "a DC refinement scan: " << line;
      with_low_bit += line + ";\n";
    }
  }
  ASSERT_FALSE(refinements.empty());
  write_file(at("dc-low-bit.txt"), text_bytes(with_low_bit + refinements));
  const Bytes dc_low_bit = jpegtran({"-copy", "none", "-scans", at("dc-low-bit.txt")}, input);
  ASSERT_TRUE(same_coefficients(input, dc_low_bit));
  EXPECT_LT(output.size(), dc_low_bit.size());
}

// A thumbnail-sized photo: tables weigh most there, and some of its scans name a table that an
// earlier scan's DHT segment defined, so its file defines fewer tables than its scans name,
// and its table segments take fewer bytes than libjpeg's coding of the same scans, each scan
// with tables of its own.
TEST_F(ProgressiveLayout, ThumbnailSharesTablesBetweenScans) {
  if (find_program("jpegtran").empty()) GTEST_SKIP() << "jpegtran is not installed";
  const Bytes input = make_jpeg(picture(160, 120, 3, 2, 2));
  put("a.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive", "--strip-all"}, "a.jpg").exit_status, 0);
  const Bytes output = read_file(at("a.jpg"));
  ASSERT_TRUE(is_progressive(output));
  EXPECT_TRUE(same_coefficients(input, output));
  const Structure structure = read_structure(output);
  const std::vector<ScanTables> tables = tables_of_scans(structure);
  size_t defined = 0, named = 0, reused = 0;
  for (size_t k = 0; k < tables.size(); ++k) {
    defined += tables[k].defined.size();
    named += tables[k].named.size();
    for (int table : tables[k].named) reused += !tables[k].defined.count(table);
  }
  EXPECT_GT(reused, 0u);
  EXPECT_LT(defined, named);
  const Structure library =
      read_structure(jpegtran({"-copy", "none", "-scans", write_script(dir_, output)}, input));
  size_t bytes = 0, library_bytes = 0;
  for (const Bytes& t : structure.scan_tables) bytes += t.size();
  for (const Bytes& t : library.scan_tables) library_bytes += t.size();
  EXPECT_LT(bytes, library_bytes);
}

// The grained colour waves: every chroma AC first scan leaves two low bits, and each chroma
// component has its two refinement scans of 1-63.
TEST_F(ProgressiveLayout, ChromaLeavesTwoLowBitsOnGrainedWaves) {
  const Bytes input = grained_colour_waves();
  put("a.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive"}, "a.jpg").exit_status, 0);
  const Bytes output = read_file(at("a.jpg"));
  ASSERT_TRUE(is_progressive(output));
  EXPECT_TRUE(same_coefficients(input, output));
  int chroma_first = 0;
  std::set<std::pair<int, int>> refinements;  // (component id, Ah)
  for (const Bytes& sos : read_structure(output).scan_headers) {
    const int n = sos[0], id = sos[1], ss = sos[1 + 2 * n];
    const int ah = sos[3 + 2 * n] >> 4, al = sos[3 + 2 * n] & 15;
    if (ss == 0 || id == 1) continue;  // DC, or luma (component 1)
    if (ah == 0) {
      ++chroma_first;
      EXPECT_EQ(al, 2) << "chroma band from " << ss;
    } else {
      EXPECT_EQ(sos[2 + 2 * n], 63);
      EXPECT_EQ(al, ah - 1);
      refinements.insert({id, ah});
    }
  }
  EXPECT_GE(chroma_first, 2);
  EXPECT_EQ(refinements, (std::set<std::pair<int, int>>{{2, 1}, {2, 2}, {3, 1}, {3, 2}}));
}

// A photo whose luma refinement scan is split in two bands: both bands refine the same bit,
// together they cover 1-63 once, and the split pays under libjpeg's coding too: the file, and
// libjpeg's coding of its layout, are smaller than libjpeg's coding of the same layout with
// that refinement in one scan of 1-63.
TEST_F(ProgressiveLayout, RefinementScanSplitInTwoBands) {
  if (find_program("jpegtran").empty()) GTEST_SKIP() << "jpegtran is not installed";
  const Bytes input = make_jpeg(split_refinement_photo());
  put("a.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive", "--strip-all"}, "a.jpg").exit_status, 0);
  const Bytes output = read_file(at("a.jpg"));
  ASSERT_TRUE(is_progressive(output));
  EXPECT_TRUE(same_coefficients(input, output));
  std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> bands;  // (id, Ah): (Ss, Se)
  for (const Bytes& sos : read_structure(output).scan_headers) {
    const int n = sos[0], ss = sos[1 + 2 * n], se = sos[2 + 2 * n], ah = sos[3 + 2 * n] >> 4;
    if (n == 1 && ss > 0 && ah > 0) bands[{sos[1], ah}].push_back({ss, se});
  }
  const auto luma = bands.find({1, 1});
  ASSERT_NE(luma, bands.end());
  ASSERT_EQ(luma->second.size(), 2u);
  EXPECT_EQ(luma->second[0].first, 1);
  EXPECT_EQ(luma->second[1].first, luma->second[0].second + 1);
  EXPECT_EQ(luma->second[1].second, 63);
  // The same scans with the luma refinement whole, coded by libjpeg.
  const Bytes split_script = read_file(write_script(dir_, output));
  std::istringstream scans(std::string(split_script.begin(), split_script.end()));
  const std::string low = "0: 1 " + std::to_string(luma->second[0].second) + " 1 0;";
  const std::string high = "0: " + std::to_string(luma->second[1].first) + " 63 1 0;";
  std::string script, line;
  while (std::getline(scans, line))
    if (line != high) script += (line == low ? "0: 1 63 1 0;" : line) + "\n";
  put("whole.txt", text_bytes(script));
  const Bytes whole = jpegtran({"-copy", "none", "-scans", at("whole.txt")}, input);
  EXPECT_LT(output.size(), whole.size());
  EXPECT_LT(jpegtran({"-copy", "none", "-scans", at("script.txt")}, input).size(), whole.size());
}

// Large photos and four-component pictures come out progressive, with every coefficient kept.
TEST_F(ProgressiveLayout, LargeAndCmykPicturesBecomeProgressive) {
  const std::vector<std::pair<std::string, ImageSpec>> pictures = {
      {"3000x3000.jpg", picture(3000, 3000, 3, 2, 2)}, {"cmyk.jpg", picture(640, 480, 4, 1, 1)}};
  for (const auto& [name, recipe] : pictures) {
    SCOPED_TRACE(name);
    const Bytes input = make_jpeg(recipe);
    put(name, input);
    ASSERT_EQ(run_krimpel({"--progressive"}, name).exit_status, 0);
    const Bytes output = read_file(at(name));
    EXPECT_TRUE(is_progressive(output));
    EXPECT_TRUE(same_coefficients(input, output));
    EXPECT_LT(output.size(), input.size());
  }
}

// The winner's bytes are written at the end; when the last of them cannot be (a file-size limit
// of 16 KiB under a result of about 19 KB), the file ends with a write error and the original
// stays, never a cut-short result in its place.
TEST_F(ProgressiveOutput, FailedLastWriteKeepsTheOriginal) {
  const Bytes input = make_jpeg(picture(330, 250, 3, 2, 2));
  put("free.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive"}, "free.jpg").exit_status, 0);
  const size_t result = read_file(at("free.jpg")).size();
  ASSERT_GT(result, 17000u);
  ASSERT_LT(result, 22000u);
  put("a.jpg", input);
  Launch launch;
  launch.argv = {krimpel_path, "-f", "--progressive", "a.jpg"};
  launch.cwd = dir_;
  launch.file_size_limit = 16 * 1024;
  launch.ignore_sigxfsz = true;
  const ProcessResult r = run_launch(launch);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find(" [Compress ERROR]"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(at("a.jpg")), input);
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"a.jpg", "free.jpg"}));
}

int task_count(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return 0;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// The most threads a run over `file` shows in /proc while it searches, on the processors of
// `cpus` (a prepare hook sets the affinity).
int most_threads(const std::string& dir, const std::string& file, const cpu_set_t& cpus) {
  Launch launch;
  launch.argv = {krimpel_path, "-f", "-n", "--progressive", file};
  launch.cwd = dir;
  launch.prepare = [&cpus] {
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(120);
  };
  Running running = start_program(launch);
  int most = 0;
  for (;;) {
    const int now = task_count(running.pid);
    if (now > most) most = now;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == running.pid)
      break;
    usleep(200);
  }
  const ProcessResult r = finish_program(running);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return most;
}

// The search runs on as many threads as the process has processors to run on, the calling one
// among them, and no more. ThreadSanitizer's runtime adds a thread of its own once a second one
// starts.
TEST_F(ProgressiveOutput, ThreadsFollowTheUsableProcessors) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &own)) cpus.push_back(c);
  put("big.jpg", make_jpeg(picture(4000, 3000, 3, 2, 2)));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[0], &one);
  EXPECT_EQ(most_threads(dir_, "big.jpg", one), 1);
  if (cpus.size() < 2) GTEST_SKIP() << "one processor: no second thread to see";
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(cpus[0], &two);
  CPU_SET(cpus[1], &two);
  EXPECT_EQ(most_threads(dir_, "big.jpg", two), 2 + (KRIMPEL_THREAD_SANITIZED ? 1 : 0));
}

// Under an address-space limit the result is the one without a limit, or, where the search
// cannot get its memory, exactly what a run without --progressive writes; or, with too little
// for even that, an error with the original intact. Never another layout.
TEST_F(ProgressiveOutput, MemoryLimitNeverChangesTheLayout) {
  if (KRIMPEL_SANITIZED || KRIMPEL_THREAD_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limits";
  const Bytes input = make_jpeg(picture(1600, 1200, 3, 2, 2));
  put("full.jpg", input);
  put("plain.jpg", input);
  ASSERT_EQ(run_krimpel({"--progressive"}, "full.jpg").exit_status, 0);
  ASSERT_EQ(run_krimpel({}, "plain.jpg").exit_status, 0);
  const Bytes full = read_file(at("full.jpg"));
  const Bytes plain = read_file(at("plain.jpg"));
  std::set<std::string> seen;
  for (int mib = 8; mib <= 32; ++mib) {
    SCOPED_TRACE(mib);
    put("a.jpg", input);
    Launch launch;
    launch.argv = {krimpel_path, "-f", "--progressive", "a.jpg"};
    launch.cwd = dir_;
    launch.address_space_limit = static_cast<long long>(mib) << 20;
    run_launch(launch);
    const Bytes now = read_file(at("a.jpg"));
    if (now == full)
      seen.insert("full");
    else if (now == plain)
      seen.insert("plain");
    else
      EXPECT_EQ(now, input) << "another result under " << mib << " MiB";
  }
  EXPECT_EQ(seen, (std::set<std::string>{"full", "plain"}));
}

}  // namespace
