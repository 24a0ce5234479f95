// Fuzz harness for imgconv's option scan: an input is split at NUL bytes into an
// argument vector, which scan_options reads as the program's main would hand it
// over. The result is compared with a plain model of the rule written here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imgconv.h"

namespace {

constexpr size_t max_arguments = 64;

struct Recorder {
  std::vector<const char*> masks;
};

void record_mask(const char* mask, void* context) {
  static_cast<Recorder*>(context)->masks.push_back(mask);
}

// Letter case ignored in ASCII only, as the library compares in the C locale.
bool same_word(const char* text, const char* word) {
  for (; *text && *word; ++text, ++word) {
    char a = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (a != *word) return false;
  }
  return *text == '\0' && *word == '\0';
}

std::int32_t model_count(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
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
  for (auto& a : storage) argv.push_back(a.get());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  Recorder recorder;
  const FrontEndOptions options = scan_options(argc, argv.data(), record_mask, &recorder);

  std::int32_t count = 1;
  bool regard = false;
  std::vector<const char*> masks;
  for (int i = 1; i < argc - 1; ++i) {
    const char* word = argv[i];
    if (std::strlen(word) < 2 || (word[0] != '-' && word[0] != '+')) continue;
    if (same_word(word + 1, "bench")) {
      count = model_count(argv[++i]);
    } else if (same_word(word + 1, "debug")) {
      masks.push_back(argv[++i]);
    } else if (same_word(word + 1, "regard-warnings")) {
      regard = true;
    }
  }
  if (options.repeat_count != count) mismatch("repetition count");
  if (options.regard_warnings != regard) mismatch("regard-warnings");
  // The very argument strings, unchanged and in order of position.
  if (recorder.masks != masks) mismatch("log event masks");
  for (int i = 0; i < argc; ++i)
    if (parse_repeat_count(argv[i]) != model_count(argv[i])) mismatch("count of one argument");
  return 0;
}
