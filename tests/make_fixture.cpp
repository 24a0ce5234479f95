// make_fixture: writes one synthetic JPEG (make_jpeg plus inserted segments) or a set of sample
// photos, for the README's demo, the benchmark and shell-level experiments.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "phone_photos.h"
#include "support.h"

namespace {

// Goes to stdout for --help and to stderr from usage_error. The kinds listed repeat those that
// hostile_named and the --phone chain in run accept, so a new kind needs its name here too.
const char usage_text[] =
    "usage: make_fixture OUT.jpg [options]    write one JPEG\n"
    "       make_fixture --samples DIR        write a few varied sample photos into DIR\n"
    "       make_fixture OUT.jpg --hostile scans|segments|dimensions|grey-65500|colour-53000|\n"
    "                                          grey-53000|colour-37800\n"
    "                                         write a small file that asks for much work\n"
    "       make_fixture OUT.jpg --phone motion|ultra_hdr|iphone_hdr|samsung|afcp\n"
    "                                         write a phone photo with data after its image\n"
    "image:    --size WxH (64x48)  --gray | --cmyk  --sampling 420|422|444  --quality Q (90)\n"
    "          --optimized  --progressive  --arithmetic  --restart N  --no-jfif  --adobe  --seed "
    "N\n"
    "segments: --exif BYTES  --com TEXT  --iptc BYTES  --icc BYTES  --xmp BYTES\n"
    "          (inserted after SOI and JFIF/Adobe, in the order given)\n"
    "          --tail BYTES  (junk after EOI)\n";

// Values start at 256, above any character code, so an option can never be mistaken for the '?'
// that getopt_long returns for a bad one.
enum Option {
  SIZE = 256,
  GRAY,
  CMYK,
  SAMPLING,
  QUALITY,
  OPTIMIZED,
  ARITHMETIC,
  PROGRESSIVE,
  RESTART,
  NO_JFIF,
  ADOBE,
  SEED,
  EXIF,
  COM,
  IPTC,
  ICC,
  XMP,
  TAIL,
  SAMPLES,
  HOSTILE,
  PHONE,
  HELP
};
// As the flag field is null, getopt_long returns the last field, which the switch in run tests. It
// also accepts unambiguous shortened names (--ph for --phone), so a new name can make a short form
// ambiguous. The all-zero row ends the table.
const option long_options[] = {{"size", required_argument, nullptr, SIZE},
                               {"gray", no_argument, nullptr, GRAY},
                               {"cmyk", no_argument, nullptr, CMYK},
                               {"sampling", required_argument, nullptr, SAMPLING},
                               {"quality", required_argument, nullptr, QUALITY},
                               {"optimized", no_argument, nullptr, OPTIMIZED},
                               {"arithmetic", no_argument, nullptr, ARITHMETIC},
                               {"progressive", no_argument, nullptr, PROGRESSIVE},
                               {"restart", required_argument, nullptr, RESTART},
                               {"no-jfif", no_argument, nullptr, NO_JFIF},
                               {"adobe", no_argument, nullptr, ADOBE},
                               {"seed", required_argument, nullptr, SEED},
                               {"exif", required_argument, nullptr, EXIF},
                               {"com", required_argument, nullptr, COM},
                               {"iptc", required_argument, nullptr, IPTC},
                               {"icc", required_argument, nullptr, ICC},
                               {"xmp", required_argument, nullptr, XMP},
                               {"tail", required_argument, nullptr, TAIL},
                               {"samples", required_argument, nullptr, SAMPLES},
                               {"hostile", required_argument, nullptr, HOSTILE},
                               {"phone", required_argument, nullptr, PHONE},
                               {"help", no_argument, nullptr, HELP},
                               {nullptr, 0, nullptr, 0}};

// Exits with 2 for a bad command line, while main returns 1 for an exception. Callers rely on its
// never returning and carry on as if their check had passed. A null message prints the usage
// alone.
[[noreturn]] void usage_error(const char* message) {
  if (message) std::fprintf(stderr, "make_fixture: %s\n", message);
  std::fputs(usage_text, stderr);
  std::exit(2);
}

// Takes the whole text or nothing: "90" gives 90, while "" (end stays at text) and "90k" (end
// stops at k) are refused, as is a value outside lo to hi, both bounds included.
long number(const char* text, long lo, long hi) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < lo || value > hi) usage_error("bad number");
  return value;
}

ImageSpec sized(int width, int height, unsigned seed) {
  ImageSpec recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.seed = seed;
  return recipe;
}

// Each picture has a fixed seed of its own, 11 to 15, and what a recipe does not set keeps the
// default of ImageSpec.
void write_samples(const std::string& dir) {
  struct Sample {
    const char* name;
    ImageSpec recipe;
    std::vector<Segment> segments;
  };
  ImageSpec photo =
      sized(800, 600, 11);  // baseline 4:2:0 with camera Exif, the commonest file there is
  ImageSpec progressive = sized(640, 480, 12);
  progressive.progressive = true;
  ImageSpec gray = sized(640, 480, 13);
  gray.components = 1;
  ImageSpec full_chroma = sized(480, 360, 14);
  // Factors of 1 by 1 leave the chroma at full resolution, as --sampling 444 does.
  full_chroma.h_samp = full_chroma.v_samp = 1;
  full_chroma.quality = 85;
  ImageSpec cmyk = sized(320, 240, 15);
  cmyk.components = 4;
  const std::string comment = "Sample photo made by make_fixture";
  const Sample samples[] = {
      {"photo-exif.jpg", photo, {{0xE1, exif_camera_payload(8000)}}},
      {"progressive.jpg", progressive, {}},
      {"gray.jpg", gray, {}},
      {"comment-444.jpg", full_chroma, {{0xFE, text_bytes(comment)}}},
      {"cmyk.jpg", cmyk, {}},
  };
  for (const Sample& s : samples)
    write_file(dir + "/" + s.name, insert_segments(make_jpeg(s.recipe), s.segments));
}

// Reads all options first, then writes one kind of output: --samples wins over --hostile, that
// over --phone, and the plain image comes last. In the first three cases the image and segment
// options are still checked but have no effect.
int run(int argc, char** argv) {
  ImageSpec recipe;
  std::vector<Segment> segments;
  Bytes tail;
  const char* samples_dir = nullptr;
  const char* hostile = nullptr;
  const char* phone = nullptr;
  int c;
  // The getopt_long of glibc moves plain arguments behind the options, so OUT.jpg may stand first;
  // after the loop optind is the index of the first plain argument.
  while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
    switch (c) {
      case SIZE:
        // "800x600" converts two numbers; "800" converts only one and is refused.
        if (std::sscanf(optarg, "%dx%d", &recipe.width, &recipe.height) != 2)
          usage_error("--size wants WxH");
        break;
      case GRAY: recipe.components = 1; break;
      case CMYK: recipe.components = 4; break;
      case SAMPLING: {
        std::string s = optarg;
        if (s == "420")
          recipe.h_samp = 2, recipe.v_samp = 2;
        else if (s == "422")
          recipe.h_samp = 2, recipe.v_samp = 1;
        else if (s == "444")
          recipe.h_samp = 1, recipe.v_samp = 1;
        else
          usage_error("--sampling wants 420, 422 or 444");
        break;
      }
      case QUALITY: recipe.quality = static_cast<int>(number(optarg, 1, 100)); break;
      case OPTIMIZED: recipe.optimized = true; break;
      case ARITHMETIC: recipe.arithmetic = true; break;
      case PROGRESSIVE: recipe.progressive = true; break;
      // JPEG stores the interval in 16 bits, hence 65535; 0 means no restart markers.
      case RESTART: recipe.restart_interval = static_cast<int>(number(optarg, 0, 65535)); break;
      case NO_JFIF: recipe.jfif = false; break;
      case ADOBE: recipe.adobe = true; break;
      case SEED: recipe.seed = static_cast<unsigned>(number(optarg, 0, 0xFFFFFFFFL)); break;
      case EXIF:
        // A segment's 16-bit length word counts its own two bytes, so at most 65535 - 2 = 65533
        // bytes of data fit; --iptc, --icc and --xmp share this limit.
        segments.push_back({0xE1, exif_payload(static_cast<size_t>(number(optarg, 6, 65533)))});
        break;
      // The terminating NUL is left out. Repeated segment options add up, in the order given.
      case COM: segments.push_back({0xFE, Bytes(optarg, optarg + std::strlen(optarg))}); break;
      case IPTC:
        segments.push_back({0xED, iptc_payload(static_cast<size_t>(number(optarg, 14, 65533)))});
        break;
      case ICC:
        // The least size, 14, is the chunk header alone: "ICC_PROFILE" with its NUL (12 bytes),
        // the chunk number and the count.
        segments.push_back({0xE2, icc_payload(static_cast<size_t>(number(optarg, 14, 65533)))});
        break;
      case XMP:
        segments.push_back({0xE1, xmp_payload(static_cast<size_t>(number(optarg, 29, 65533)))});
        break;
      // A repeated --tail replaces the earlier one. The filler holds no 0xFF, so the junk never
      // looks like a JPEG marker.
      case TAIL: tail.assign(static_cast<size_t>(number(optarg, 0, 1L << 30)), 0x5A); break;
      case SAMPLES: samples_dir = optarg; break;
      case HOSTILE: hostile = optarg; break;
      case PHONE: phone = optarg; break;
      case HELP: std::fputs(usage_text, stdout); return 0;
      default: usage_error(nullptr);  // getopt_long has said what was wrong
    }
  }
  if (samples_dir) {
    if (optind != argc) usage_error("--samples takes no output file");
    write_samples(samples_dir);
    return 0;
  }
  // Exactly one plain argument must be left, which makes argv[optind] valid in the three branches
  // below.
  if (optind + 1 != argc) usage_error("name one output file");
  if (hostile) {
    Hostile kind;
    if (!hostile_named(hostile, &kind))
      usage_error(
          "--hostile wants scans, segments, dimensions, grey-65500, colour-53000, grey-53000 or "
          "colour-37800");
    write_file(argv[optind], hostile_jpeg(kind));
    return 0;
  }
  if (phone) {
    const std::string kind = phone;
    // The parameters of afcp_photo are part of its type even when defaulted, so it does not fit
    // this pointer; the lambda calls it with the defaults, and the unary plus turns the lambda
    // into a plain function pointer. An unknown name ends as null.
    PhonePhoto (*make)() = kind == "motion"       ? motion_photo
                           : kind == "ultra_hdr"  ? ultra_hdr_photo
                           : kind == "iphone_hdr" ? iphone_hdr_photo
                           : kind == "samsung"    ? samsung_photo
                           : kind == "afcp"       ? +[] { return afcp_photo(); }
                                                  : nullptr;
    if (!make) usage_error("--phone wants motion, ultra_hdr, iphone_hdr, samsung or afcp");
    write_file(argv[optind], make().bytes);
    return 0;
  }
  write_file(argv[optind], append_bytes(insert_segments(make_jpeg(recipe), segments), tail));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_fixture: %s\n", e.what());
    return 1;
  }
}
