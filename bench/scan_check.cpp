// krimpel_scan_check: the independent check of bench/progressive. For each pair of
// files (an input and krimpel's output of it) it compares the decoded coefficients
// and quantization tables with the test suite's oracle, and names the output's scan
// layout from its SOS headers alone.
//
//   krimpel_scan_check IN OUT [IN OUT ...]
//
// One line per pair: "ok LAYOUT OUT" or "DIFFER LAYOUT OUT"; exit status 1 when
// any pair differs. LAYOUT is "sequential", "standard" (the library's standard
// progression for three-component YCbCr) or a description of the form
// dc-separate/y9.63-al3/c2.63: DC scans one per component or interleaved (with their
// low bits), the last coefficient of each luma AC band and their low bits, and the
// same for the first chroma component; "other" when the scans fit none of these.
#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

struct Scan {
  std::vector<int> components;  // indexes into the frame's component list
  int ss, se, ah, al;
};

struct Structure {
  int sof = 0;
  std::vector<int> component_ids;
  std::vector<Scan> scans;
};

// The SOS header whose data starts at `data`: its components and its band.
Scan read_scan(const Bytes& jpeg, size_t data, const std::vector<int>& component_ids) {
  Scan scan;
  const size_t n = jpeg[data];
  for (size_t k = 0; k < n; ++k) {
    const int id = jpeg[data + 1 + 2 * k];
    for (size_t c = 0; c < component_ids.size(); ++c)
      if (component_ids[c] == id) scan.components.push_back(static_cast<int>(c));
  }
  scan.ss = jpeg[data + 1 + 2 * n];
  scan.se = jpeg[data + 2 + 2 * n];
  scan.ah = jpeg[data + 3 + 2 * n] >> 4;
  scan.al = jpeg[data + 3 + 2 * n] & 15;
  return scan;
}

// Past the entropy-coded data from `at` up to the next marker that is not a restart marker.
size_t skip_entropy_data(const Bytes& jpeg, size_t at) {
  while (at + 1 < jpeg.size() &&
         !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] < 0xD0 || jpeg[at + 1] > 0xD7)))
    ++at;
  return at;
}

// Walks the whole file: markers, and the entropy-coded data after each SOS.
Structure read_structure(const Bytes& jpeg) {
  Structure s;
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return s;
    const int code = jpeg[at + 1];
    if (code == 0xD9) break;
    if (code == 0xFF) {
      ++at;
      continue;
    }
    const size_t length = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    const size_t data = at + 4;
    if (data + length - 2 > jpeg.size()) return s;
    if ((code >= 0xC0 && code <= 0xC3) || (code >= 0xC5 && code <= 0xC7)) {
      s.sof = code;
      for (size_t c = 0; c < jpeg[data + 5]; ++c) s.component_ids.push_back(jpeg[data + 6 + 3 * c]);
    }
    at = data + length - 2;
    if (code == 0xDA) {
      s.scans.push_back(read_scan(jpeg, data, s.component_ids));
      at = skip_entropy_data(jpeg, at);
    }
  }
  return s;
}

// The last coefficients of a component's AC bands and their low bits: "2.12.63-al2", "63" ...
std::string band_of(const Structure& s, int component) {
  std::string text;
  int al = 0;
  for (const Scan& scan : s.scans) {
    if (scan.ss == 0 || scan.ah != 0 || scan.components.size() != 1) continue;
    if (scan.components[0] != component) continue;
    text += (text.empty() ? "" : ".") + std::to_string(scan.se);
    al = scan.al;
  }
  if (text.empty()) return "?";
  if (al) text += "-al" + std::to_string(al);
  return text;
}

std::string layout_of(const Structure& s) {
  if (s.sof != 0xC2) return s.scans.size() == 1 ? "sequential" : "other";
  int dc_scans = 0, dc_al = 0;
  for (const Scan& scan : s.scans)
    if (scan.ss == 0 && scan.ah == 0) {
      ++dc_scans;
      dc_al = scan.al;
    }
  std::string text = dc_scans == 1 && s.component_ids.size() > 1 ? "dc-interleaved" : "dc-separate";
  if (dc_al) text += "-al" + std::to_string(dc_al);
  text += "/y" + band_of(s, 0);
  if (s.component_ids.size() > 1) text += "/c" + band_of(s, 1);
  if (text == "dc-interleaved-al1/y5.63-al2/c63-al1" || text == "dc-separate-al1/y5.63-al2")
    text = "standard";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: krimpel_scan_check IN OUT [IN OUT ...]\n");
    return 2;
  }
  int differing = 0;
  for (int k = 1; k + 1 < argc; k += 2) {
    const Bytes input = read_file(argv[k]);
    const Bytes output = read_file(argv[k + 1]);
    const bool same = same_coefficients(input, output);
    if (!same) ++differing;
    std::printf("%s %s %s\n", same ? "ok" : "DIFFER", layout_of(read_structure(output)).c_str(),
                argv[k + 1]);
  }
  return differing ? 1 : 0;
}
