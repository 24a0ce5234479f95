// Unit tests of krimpel's pure decisions: the verdict on a result and the retry rule, which
// decoder warnings say that image data was lost (over every code of libjpeg's message table and
// krimpel's own), whether a progressive input is fully refined, the owning group's bits under an
// ACL, the final component of a path, and what a command line asks for.
#include <getopt.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krimpel.h"
#include "support.h"

// jpeglib.h first (krimpel.h has it): which codes jerror.h declares depends on its build options.
#include <jerror.h>

namespace {

struct Code {
  int code;
  const char* name;
};

// Every code of the library's table with its name, as jerror.h lists them.
#define JMESSAGE(code, string) {code, #code},
const Code library_codes[] = {
#include <jerror.h>
};
#undef JMESSAGE

// The warnings after which the decoded image holds less than the file, or other data.
const std::set<std::string> data_losing = {
    "JWRN_JPEG_EOF",    "JWRN_HIT_MARKER",     "JWRN_HUFF_BAD_CODE",     "JWRN_ARITH_BAD_CODE",
    "JWRN_MUST_RESYNC", "JWRN_NOT_SEQUENTIAL", "JWRN_BOGUS_PROGRESSION",
};

TEST(WarningClasses, EveryCodeOfTheTable) {
  ASSERT_EQ(std::size(library_codes), static_cast<size_t>(JMSG_LASTMSGCODE));
  std::set<std::string> seen;
  for (const Code& c : library_codes) {
    SCOPED_TRACE(c.name);
    const bool losing = data_losing.count(c.name) != 0;
    EXPECT_EQ(loses_image_data(c.code), losing);
    if (losing) seen.insert(c.name);
  }
  EXPECT_EQ(seen, data_losing) << "a data-losing code is missing from this libjpeg";
}

TEST(WarningClasses, OwnMessagesAndCodesOutsideTheTable) {
  for (int code : {static_cast<int>(msg_too_many_scans), static_cast<int>(msg_too_many_segments),
                   static_cast<int>(msg_image_too_large), -1, static_cast<int>(JMSG_LASTMSGCODE)})
    EXPECT_FALSE(loses_image_data(code)) << code;
}

// ---- the verdict and the retry rule ------------------------------------------------------

struct VerdictCase {
  bool force;
  Reason held_back;
  long input_size, output_size;
  MinSaving least;
  Verdict verdict;
  Reason reason;
};

// Only a smaller complete result that saves at least --skip-below replaces the target, and a
// skipped one says why; -f puts any result in, held back or not.
TEST(Verdict, SmallerCompleteAndEnoughOrForced) {
  const Reason none = Reason::none, lost = Reason::lost_data;
  const MinSaving any, ten_percent{10.0, 0}, hundred_bytes{0.0, 100};
  const VerdictCase cases[] = {
      {false, none, 1000, 999, any, Verdict::optimized, none},
      {false, none, 1000, 1000, any, Verdict::skipped, Reason::not_smaller},
      {false, none, 1000, 1001, any, Verdict::skipped, Reason::not_smaller},
      {false, lost, 1000, 10, any, Verdict::skipped, lost},
      {false, Reason::data_after_image, 1000, 10, any, Verdict::skipped, Reason::data_after_image},
      {true, none, 1000, 1000, any, Verdict::optimized, none},
      {true, lost, 1000, 5000, any, Verdict::optimized, none},
      // The threshold: a saving of exactly the least is kept, one byte less is not.
      {false, none, 1000, 900, ten_percent, Verdict::optimized, none},
      {false, none, 1000, 901, ten_percent, Verdict::skipped, Reason::below_min_saving},
      {false, none, 1000, 900, hundred_bytes, Verdict::optimized, none},
      {false, none, 1000, 901, hundred_bytes, Verdict::skipped, Reason::below_min_saving},
      {false, none, 1000, 1000, hundred_bytes, Verdict::skipped, Reason::not_smaller},
      {false, lost, 1000, 10, hundred_bytes, Verdict::skipped, lost},
      {true, none, 1000, 999, hundred_bytes, Verdict::optimized, none},
  };
  for (const VerdictCase& c : cases) {
    const Decision d = decide_verdict(c.force, c.held_back, c.input_size, c.output_size, c.least);
    EXPECT_EQ(d.verdict, c.verdict) << c.force << " " << c.input_size << " -> " << c.output_size;
    EXPECT_EQ(d.reason, c.reason) << c.force << " " << c.input_size << " -> " << c.output_size;
  }
}

// A lossy result that did not shrink the file goes round once more, losslessly; never a
// lossless run, never the retry itself.
TEST(Verdict, LosslessRetryAfterALossyResultThatDidNotShrink) {
  Settings lossy;
  lossy.max_quality = 80;
  EXPECT_TRUE(needs_lossless_retry(lossy, 0, 1000, 1000));
  EXPECT_TRUE(needs_lossless_retry(lossy, 0, 1000, 1001));
  EXPECT_FALSE(needs_lossless_retry(lossy, 0, 1000, 999));
  EXPECT_FALSE(needs_lossless_retry(lossy, 1, 1000, 1001));
  EXPECT_FALSE(needs_lossless_retry(Settings{}, 0, 1000, 1001));
  lossy.max_quality = 0;
  EXPECT_TRUE(needs_lossless_retry(lossy, 0, 1000, 1000));
}

// ---- a progressive input whose refinements are missing -----------------------------------

bool refined_once_read(const Bytes& jpeg) {
  jpeg_decompress_struct dinfo{};
  jpeg_error_mgr errors;
  dinfo.err = jpeg_std_error(&errors);  // the fixtures are valid: no error ever exits
  jpeg_create_decompress(&dinfo);
  jpeg_mem_src(&dinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&dinfo, TRUE);
  jpeg_read_coefficients(&dinfo);
  const bool refined = is_fully_refined(&dinfo);
  jpeg_destroy_decompress(&dinfo);
  return refined;
}

TEST(Refinement, OnlyACompleteProgressionIsFullyRefined) {
  ImageSpec recipe;
  EXPECT_TRUE(refined_once_read(make_jpeg(recipe)));
  recipe.progressive = true;
  const Bytes progressive = make_jpeg(recipe);
  EXPECT_TRUE(refined_once_read(progressive));
  EXPECT_FALSE(refined_once_read(keep_scans(progressive, 9)));  // the last luma refinement
  EXPECT_FALSE(refined_once_read(keep_scans(progressive, 1)));  // the DC scan alone
}

// ---- the owning group under an ACL -----------------------------------------------------

constexpr unsigned user_obj = 0x01, named_group = 0x08, group_obj = 0x04, mask = 0x10, other = 0x20;

// An access ACL as the kernel stores it: a version word, then tag, permissions and id per
// entry, little-endian.
std::string acl(const std::vector<std::pair<unsigned, unsigned>>& entries, unsigned version = 2) {
  std::string value;
  auto put = [&](unsigned number, int bytes) {
    for (int k = 0; k < bytes; ++k) value += static_cast<char>(number >> (8 * k) & 0xFF);
  };
  put(version, 4);
  for (const auto& [tag, permissions] : entries) {
    put(tag, 2);
    put(permissions, 2);
    put(tag == named_group ? 1000 : 0xFFFFFFFF, 4);
  }
  return value;
}

int group_bits(const std::string& value) {
  return acl_group_bits(value.data(), static_cast<long>(value.size()));
}

TEST(AclGroupBits, TheOwningGroupsEntryLimitedByTheMask) {
  EXPECT_EQ(group_bits(acl({{user_obj, 6}, {group_obj, 7}, {mask, 4}, {other, 0}})), 4);
  EXPECT_EQ(group_bits(acl({{user_obj, 6}, {group_obj, 5}, {other, 4}})), 5);  // no mask
  EXPECT_EQ(group_bits(acl({{user_obj, 6}, {group_obj, 4}, {mask, 7}, {other, 0}})), 4);
  EXPECT_EQ(group_bits(acl({{mask, 2}, {group_obj, 7}})), 2);  // in any order
  // A named group's entry is not the owning group's, however much it allows.
  EXPECT_EQ(group_bits(acl({{user_obj, 6}, {group_obj, 0}, {named_group, 7}, {mask, 7}})), 0);
  // Only the three permission bits count.
  EXPECT_EQ(group_bits(acl({{group_obj, 0xFF0F}, {mask, 0x0E}})), 6);
}

TEST(AclGroupBits, NoSuchAcl) {
  EXPECT_EQ(group_bits(acl({{user_obj, 6}, {mask, 7}, {other, 4}})), -1);  // no group entry
  EXPECT_EQ(group_bits(acl({{group_obj, 7}}, 1)), -1);                     // another version
  const std::string whole = acl({{group_obj, 7}, {mask, 7}});
  EXPECT_EQ(group_bits(whole.substr(0, whole.size() - 1)), -1);  // an entry cut short
  EXPECT_EQ(group_bits(whole.substr(0, 3)), -1);
  EXPECT_EQ(group_bits(""), -1);
}

// ---- the final component of a path -----------------------------------------------------

TEST(FinalComponent, AsBasenameGivesItWithoutACopy) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.jpg", "a.jpg"},
      {"dir/a.jpg", "a.jpg"},
      {"dir/a.jpg/", "a.jpg"},
      {"/a//", "a"},
      {"a//b", "b"},
      {"//x", "x"},
      {"./", "."},
      {"/", "/"},
      {"///", "/"},
      {"", "."},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    const char* start = nullptr;
    size_t length = 0;
    final_component(path, &start, &length);
    EXPECT_EQ(std::string(start, length), expected);
    if (*path) {
      EXPECT_TRUE(start >= path && start + length <= path + std::strlen(path)) << "a copy";
    }
  }
}

// ---- what a command line asks for --------------------------------------------------------

struct ParseCase {
  std::vector<std::string> words;
  ParseEnd end;
  const char* message;  // for `fatal`
};

ParseResult parse(std::vector<std::string> words, Settings& settings) {
  words.insert(words.begin(), "krimpel");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  optind = 0;  // a full restart of getopt's scan
  opterr = 0;  // no diagnostics from the unit tier
  return parse_command_line(static_cast<int>(words.size()), argv.data(), settings);
}

// The parse returns what ends the run, at the first option that ends it, and leaves the
// process to its caller.
TEST(ParseCommandLine, ReturnsWhatEndsTheRun) {
  const ParseCase cases[] = {
      {{"-h"}, ParseEnd::show_usage, nullptr},
      {{"-V", "-h"}, ParseEnd::show_version, nullptr},
      {{"-h", "-V"}, ParseEnd::show_usage, nullptr},
      {{"-m", "x", "-h"}, ParseEnd::fatal, "invalid argument for -m, --max"},
      {{"-q", "-mx", "a.jpg"}, ParseEnd::run_files, nullptr},  // quiet: the value is ignored
      {{"--dest=/nonexistent/krimpel-test", "-V"},
       ParseEnd::fatal,
       "invalid argument for option -d, --dest"},
      {{"-t", "a.jpg"}, ParseEnd::run_files, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.words[0]);
    Settings settings;
    const ParseResult result = parse(c.words, settings);
    EXPECT_EQ(result.end, c.end);
    EXPECT_STREQ(result.message, c.message);
  }
}

TEST(ParseCommandLine, EveryParseStartsFromTheDefaults) {
  Settings settings;
  ASSERT_EQ(parse({"-m150", "-t", "--strip-com", "--progressive", "-vv"}, settings).end,
            ParseEnd::run_files);
  EXPECT_EQ(settings.max_quality, 100);
  EXPECT_EQ(settings.show_totals, 1);
  EXPECT_EQ(settings.keep_comments, 0);
  EXPECT_EQ(settings.keep_exif, 1);
  EXPECT_EQ(settings.progressive, 1);
  EXPECT_EQ(settings.verbosity, 2);
  ASSERT_EQ(parse({"-m-5", "a.jpg"}, settings).end, ParseEnd::run_files);
  EXPECT_EQ(settings.max_quality, 0);
  EXPECT_EQ(settings.show_totals, 0);
  EXPECT_EQ(settings.keep_comments, 1);
  EXPECT_EQ(settings.progressive, 0);
  EXPECT_EQ(settings.verbosity, 0);
}

// Every prefix that named one long option before the run options came (--strict,
// --skip-below, --only-problems, --bar), and those of the run options before the pipeline
// options came (--stdout, --update, --since, --copy-unchanged), still names that option:
// were one ambiguous, the parser would report and ignore it, and `--n`, meant as a dry
// run, would rewrite files.
TEST(ParseCommandLine, EveryPrefixUniqueBeforeStillNamesItsOption) {
  const std::vector<std::string> before = {
      "verbose",    "help",       "quiet",       "max",           "totals",    "noaction",
      "dest",       "force",      "version",     "preserve",      "strip-all", "strip-com",
      "strip-exif", "strip-iptc", "progressive", "jobs",          "json",      "recursive",
      "keep",       "strict",     "skip-below",  "only-problems", "bar"};
  int checked = 0;
  for (const std::string& name : before)
    for (size_t length = 1; length <= name.size(); ++length) {
      const std::string prefix = name.substr(0, length);
      int matches = 0;
      bool exact = false;
      for (const std::string& other : before) {
        matches += other.compare(0, length, prefix) == 0;
        exact |= other == prefix;
      }
      if (matches != 1 && !exact) continue;
      const option* table = long_option_table();
      int entry = 0;
      while (table[entry].name && name != table[entry].name) ++entry;
      ASSERT_NE(table[entry].name, nullptr) << name << " is gone";
      std::string word = "--" + prefix + (table[entry].has_arg == required_argument ? "=1" : "");
      char program[] = "krimpel";
      char* argv[] = {program, word.data(), nullptr};
      optind = 0;
      opterr = 0;
      int index = -1;
      const int c = getopt_long(2, argv, "", table, &index);
      ASSERT_NE(c, '?') << "--" << prefix << " no longer names --" << name;
      ASSERT_GE(index, 0) << "--" << prefix;
      EXPECT_EQ(std::string(table[index].name), name) << "--" << prefix;
      ++checked;
    }
  // --n, --m, --t and --progress among them.
  EXPECT_GT(checked, 60);
}

// The pipeline options by their short forms and shortest prefixes; --strip-com keeps its
// own, -c being --stdout now.
TEST(ParseCommandLine, PipelineOptionsByShortFormAndPrefix) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-c", "-u", "--si=/", "--c", "-d", "/"},
        std::vector<std::string>{"--std", "--u", "--since", "/", "--copy-unchanged", "--de=/"}}) {
    Settings settings;
    ASSERT_EQ(parse(words, settings).end, ParseEnd::run_files) << words[0];
    EXPECT_EQ(settings.to_stdout, 1);
    EXPECT_EQ(settings.update, 1);
    EXPECT_EQ(settings.copy_unchanged, 1);
    EXPECT_EQ(settings.use_since, 1);
    EXPECT_EQ(settings.keep_comments, 1);
  }
  Settings settings;
  ASSERT_EQ(parse({"--strip-c"}, settings).end, ParseEnd::run_files);
  EXPECT_EQ(settings.keep_comments, 0);
  EXPECT_EQ(settings.to_stdout, 0);
}

struct SkipBelowCase {
  const char* value;
  bool accepted;
  MinSaving least;
};

TEST(ParseCommandLine, SkipBelowTakesAShareOrBytes) {
  const SkipBelowCase cases[] = {
      {"10%", true, {10.0, 0}},
      {"0.5%", true, {0.5, 0}},
      {"100%", true, {100.0, 0}},
      {"2048", true, {0.0, 2048}},
      {"10K", true, {0.0, 10240}},
      {"1k", true, {0.0, 1024}},
      {"2M", true, {0.0, 2097152}},
      {"0", true, {0.0, 0}},
      {"101%", false, {}},
      {"-5%", false, {}},
      {"x", false, {}},
      {"", false, {}},
      {"10%%", false, {}},
      {"10KB", false, {}},
      {"5 %", false, {}},
      {"1e3", false, {}},
      {"0x10", false, {}},
      {"1.5K", false, {}},
      {".5%", false, {}},
  };
  for (const SkipBelowCase& c : cases) {
    SCOPED_TRACE(c.value);
    Settings settings;
    const ParseResult result = parse({std::string("--skip-below=") + c.value, "a.jpg"}, settings);
    EXPECT_EQ(result.end, c.accepted ? ParseEnd::run_files : ParseEnd::fatal);
    if (!c.accepted) {
      EXPECT_STREQ(result.message, "invalid argument for option --skip-below");
      continue;
    }
    EXPECT_EQ(settings.skip_below.percent, c.least.percent);
    EXPECT_EQ(settings.skip_below.bytes, c.least.bytes);
  }
}

// A usage error the run goes on after is flagged for --strict, wherever --strict stands;
// a fatal value followed by --strict is known as strict too.
TEST(ParseCommandLine, UsageErrorsAreFlaggedForStrict) {
  struct Case {
    std::vector<std::string> words;
    ParseEnd end;
    bool usage_error, strict;
  };
  const Case cases[] = {
      {{"--jsno", "a.jpg"}, ParseEnd::run_files, true, false},
      {{"--strict", "--str", "a.jpg"}, ParseEnd::run_files, true, true},  // ambiguous
      {{"-j"}, ParseEnd::run_files, true, false},                         // missing value
      {{"-q", "-mx", "--strict"}, ParseEnd::run_files, true, true},
      {{"-jx", "a.jpg", "--strict"}, ParseEnd::fatal, true, true},
      {{"-jx", "a.jpg"}, ParseEnd::fatal, true, false},
      {{"--strict", "-t", "a.jpg"}, ParseEnd::run_files, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    Settings settings;
    const ParseResult result = parse(c.words, settings);
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.usage_error, c.usage_error);
    EXPECT_EQ(settings.strict, c.strict ? 1 : 0);
  }
}

// The schema's list of reason codes is the program's, no more and no less: a script that
// checks its input against the schema meets every code the program writes.
TEST(ReasonCodes, TheSchemaListsEveryCodeOnce) {
  const Bytes schema =
      read_file(std::string(KRIMPEL_SOURCE_DIR) + "/docs/krimpel-json.schema.json");
  const std::string text(schema.begin(), schema.end());
  const size_t list = text.find("\"reason\": {\n      \"description\"");
  ASSERT_NE(list, std::string::npos) << "no reason list in the schema";
  const size_t begin = text.find('[', list), end = text.find(']', list);
  std::set<std::string> listed;
  for (size_t at = text.find('"', begin); at < end; at = text.find('"', at + 1)) {
    const size_t close = text.find('"', at + 1);
    listed.insert(text.substr(at + 1, close - at - 1));
    at = close;
  }
  std::set<std::string> written;
  EXPECT_EQ(reason_code(Reason::none), nullptr);
  for (int r = static_cast<int>(Reason::none) + 1; r < reason_count; ++r) {
    const char* code = reason_code(static_cast<Reason>(r));
    ASSERT_NE(code, nullptr) << r;
    EXPECT_TRUE(written.insert(code).second) << code << " twice";
  }
  EXPECT_EQ(listed, written);
}

}  // namespace
