// Fuzz harness for imgconv's option scan: an input is split at NUL bytes into an
// argument vector, which scan_options reads as the program's main would hand it
// over. The result is compared with a reading of the rule written down apart from
// the scan: a table of the words and their effects, a grammar of the argument list
// matched by a regular expression, and a decimal reader of the count of its own.

// GCC 12 warns falsely inside libstdc++'s std::regex when optimising (the
// sanitizer build's -O1): GCC PR 105562. Nothing of ours is concerned.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "imgconv.h"

namespace {

constexpr size_t max_arguments = 64;

// ---- the rule, as a table and a grammar ----------------------------------------

enum class Effect { set_count, set_mask, regard_warnings };

// The front end's words: the name after the "-" or "+", whether it takes the next
// argument as its value, and what it does.
struct Word {
  const char* name;
  bool takes_value;
  Effect effect;
};

const Word words[] = {
    {"bench", true, Effect::set_count},
    {"debug", true, Effect::set_mask},
    {"regard-warnings", false, Effect::regard_warnings},
};

// The word an argument spells: a prefix of "-" or "+", then a name of the table in
// any letter case (ASCII only: the library compares in the C locale).
const Word* word_of(const char* argument) {
  if (argument[0] != '-' && argument[0] != '+') return nullptr;
  std::string name;
  for (const char* c = argument + 1; *c; ++c)
    name += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
  for (const Word& word : words)
    if (name == word.name) return &word;
  return nullptr;
}

// The arguments after the program path are a sequence of items: a word with a
// value ("v" and whatever follows it), or any single argument. Matched from the
// left, so a value is never the start of an item. An item that starts at the last
// argument has no effect: the last argument is never examined as a word.
const std::regex item("v.|.");

// The count as the rule reads it: white space and a sign may lead, reading stops
// at the first character that is not a digit, no digits give 0, and a value beyond
// the signed 32-bit range is held at its nearest end.
std::int32_t read_count(const char* text) {
  const char* c = text;
  while (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\v' || *c == '\f' || *c == '\r') ++c;
  bool negative = *c == '-';
  if (*c == '-' || *c == '+') ++c;
  const long long limit = 1LL << 31;  // the largest magnitude that matters
  long long magnitude = 0;
  for (; *c >= '0' && *c <= '9'; ++c) {
    magnitude = magnitude * 10 + (*c - '0');
    if (magnitude > limit) magnitude = limit;
  }
  if (negative) return static_cast<std::int32_t>(-magnitude);  // -2^31 fits
  return static_cast<std::int32_t>(magnitude >= limit ? limit - 1 : magnitude);
}

struct Expected {
  std::int32_t repeat_count = 1;
  bool regard_warnings = false;
  std::vector<const char*> masks;
};

Expected read_rule(int argc, char* const* argv) {
  Expected expected;
  if (argc < 2) return expected;
  std::string kinds;  // one letter per argument after the program path
  for (int i = 1; i < argc; ++i) {
    const Word* word = word_of(argv[i]);
    kinds += word == nullptr ? 'o' : word->takes_value ? 'v' : 'f';
  }
  const size_t last = kinds.size() - 1;
  for (auto match = std::sregex_iterator(kinds.begin(), kinds.end(), item);
       match != std::sregex_iterator(); ++match) {
    const size_t at = static_cast<size_t>(match->position());
    if (at == last) break;
    const Word* word = word_of(argv[at + 1]);
    if (word == nullptr) continue;
    const char* value = word->takes_value ? argv[at + 2] : nullptr;
    switch (word->effect) {
      case Effect::set_count: expected.repeat_count = read_count(value); break;
      case Effect::set_mask: expected.masks.push_back(value); break;
      case Effect::regard_warnings: expected.regard_warnings = true; break;
    }
  }
  return expected;
}

// ---- the harness ------------------------------------------------------------------

struct Recorder {
  std::vector<const char*> masks;
};

void record_mask(const char* mask, void* context) {
  static_cast<Recorder*>(context)->masks.push_back(mask);
}

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "imgconv_scan_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // Every argument in its own allocation, so reading past one is caught.
  std::vector<std::unique_ptr<char[]>> storage;
  auto add = [&storage](const unsigned char* begin, size_t length) {
    storage.emplace_back(new char[length + 1]);
    std::memcpy(storage.back().get(), begin, length);
    storage.back()[length] = '\0';
  };
  add(reinterpret_cast<const unsigned char*>("imgconv"), 7);
  size_t start = 0;
  for (size_t i = 0; i <= size && storage.size() < max_arguments; ++i) {
    if (i == size || data[i] == '\0') {
      add(data + start, i - start);
      start = i + 1;
    }
  }
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& a : storage) argv.push_back(a.get());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  Recorder recorder;
  const FrontEndOptions options = scan_options(argc, argv.data(), record_mask, &recorder);
  const Expected expected = read_rule(argc, argv.data());

  if (options.repeat_count != expected.repeat_count) mismatch("repetition count");
  if (options.regard_warnings != expected.regard_warnings) mismatch("regard-warnings");
  // The very argument strings, unchanged and in order of position.
  if (recorder.masks != expected.masks) mismatch("log event masks");
  for (int i = 0; i < argc; ++i)
    if (parse_repeat_count(argv[i]) != read_count(argv[i])) mismatch("count of one argument");
  return 0;
}
