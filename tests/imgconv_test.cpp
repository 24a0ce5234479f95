// Unit tables for imgconv's pure functions: the option scan, the
// count reading, the warning rule, the exit status and the performance line's
// arithmetic. Every row of the front end's decision tables and worked examples is a row
// here; nothing in this file starts the imaging library.
#include "imgconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

// ---- option scan -----------------------------------------------------------

struct ScanRow {
  // Becomes the last part of the generated test's name, so it must be unique within its table and
  // hold only letters, digits and underscores; GoogleTest refuses other names.
  const char* name;
  // Its size is passed as the argument count, so a row sets which position is last simply by its
  // length.
  std::vector<std::string> args;  // the whole vector, program path included
  // Stays 1 in rows where no bench option takes effect; otherwise it is what the last effective
  // one read, which may be 0 or negative.
  std::int32_t repeat_count;
  bool regard_warnings;
  std::vector<std::string> masks;  // SetLogEventMask calls, in order
};

// Stands in for the real logging call: the scan hands back the context pointer it was given, here
// the test's vector. Each mask is copied into a std::string, so the comparison afterwards does not
// depend on the scanned buffers.
void record_mask(const char* mask, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(mask);
}

// Two rules explain most rows. The last argument is never taken as an option but may serve as a
// value: "in.ppm -bench 9" gives 9, while a trailing "-bench" leaves 1. A value is consumed even
// when it looks like an option: in "-bench -regard-warnings in.ppm out.jpg" the second word is
// read as the count, giving 0, and the flag stays false. Likewise "-debug -bench 5 out.jpg"
// records the mask "-bench" and leaves the count at 1.
const ScanRow scan_rows[] = {
    {"no_argument", {"imgconv"}, 1, false, {}},
    {"single_argument_bench_is_not_scanned", {"imgconv", "-bench"}, 1, false, {}},
    {"single_argument_regard_warnings_is_not_scanned",
     {"imgconv", "-regard-warnings"},
     1,
     false,
     {}},
    {"three_arguments_scan_position_1", {"imgconv", "-bench", "5"}, 5, false, {}},
    {"bench_minus_prefix", {"imgconv", "-bench", "3", "in.ppm", "out.jpg"}, 3, false, {}},
    {"bench_plus_prefix", {"imgconv", "+bench", "3", "in.ppm", "out.jpg"}, 3, false, {}},
    {"bench_upper_case", {"imgconv", "-BENCH", "4", "in.ppm", "out.jpg"}, 4, false, {}},
    {"bench_upper_case_plus", {"imgconv", "+BENCH", "2", "in.ppm", "out.jpg"}, 2, false, {}},
    {"bench_mixed_case", {"imgconv", "-BeNcH", "6", "in.ppm", "out.jpg"}, 6, false, {}},
    {"double_hyphen_bench_not_recognised",
     {"imgconv", "--bench", "2", "in.ppm", "out.jpg"},
     1,
     false,
     {}},
    {"no_prefix_not_recognised", {"imgconv", "bench", "2", "in.ppm", "out.jpg"}, 1, false, {}},
    {"other_prefix_not_recognised", {"imgconv", "/bench", "2", "in.ppm", "out.jpg"}, 1, false, {}},
    {"prefix_of_name_not_recognised", {"imgconv", "-ben", "2", "in.ppm", "out.jpg"}, 1, false, {}},
    {"longer_name_not_recognised",
     {"imgconv", "-benchmark", "2", "in.ppm", "out.jpg"},
     1,
     false,
     {}},
    {"bench_second_to_last_takes_last", {"imgconv", "in.ppm", "-bench", "9"}, 9, false, {}},
    {"bench_last_has_no_effect", {"imgconv", "in.ppm", "out.jpg", "-bench"}, 1, false, {}},
    {"debug_last_has_no_effect", {"imgconv", "in.ppm", "out.jpg", "-debug"}, 1, false, {}},
    {"regard_warnings_last_has_no_effect",
     {"imgconv", "in.ppm", "out.jpg", "-regard-warnings"},
     1,
     false,
     {}},
    {"last_bench_wins",
     {"imgconv", "-bench", "2", "in.ppm", "+bench", "7", "out.jpg"},
     7,
     false,
     {}},
    {"later_bench_zero_wins", {"imgconv", "-bench", "5", "-bench", "0", "out.jpg"}, 0, false, {}},
    {"bench_takes_regard_warnings_as_count",
     {"imgconv", "-bench", "-regard-warnings", "in.ppm", "out.jpg"},
     0,
     false,
     {}},
    {"bench_takes_debug_as_count",
     {"imgconv", "-bench", "-debug", "Trace", "out.jpg"},
     0,
     false,
     {}},
    {"bench_negative", {"imgconv", "-bench", "-5", "in.ppm", "out.jpg"}, -5, false, {}},
    {"bench_not_a_number", {"imgconv", "-bench", "abc", "in.ppm", "out.jpg"}, 0, false, {}},
    {"bench_beyond_range", {"imgconv", "-bench", "99999999999", "out.jpg"}, INT32_MAX, false, {}},
    {"debug_calls_mask", {"imgconv", "-debug", "Trace", "in.ppm", "out.jpg"}, 1, false, {"Trace"}},
    {"debug_plus_mixed_case",
     {"imgconv", "+DeBuG", "Coder,Blob", "in.ppm", "out.jpg"},
     1,
     false,
     {"Coder,Blob"}},
    {"debug_every_occurrence_in_order",
     {"imgconv", "-debug", "Trace", "in.ppm", "+Debug", "None", "-DEBUG", "Coder", "out.jpg"},
     1,
     false,
     {"Trace", "None", "Coder"}},
    {"debug_value_passed_unchanged",
     {"imgconv", "-debug", " not a mask! ", "out.jpg"},
     1,
     false,
     {" not a mask! "}},
    {"debug_consumes_option_like_value",
     {"imgconv", "-debug", "-bench", "5", "out.jpg"},
     1,
     false,
     {"-bench"}},
    {"debug_consumes_empty_value", {"imgconv", "-debug", "", "out.jpg"}, 1, false, {""}},
    {"regard_warnings", {"imgconv", "-regard-warnings", "in.ppm", "out.jpg"}, 1, true, {}},
    {"regard_warnings_plus_mixed_case",
     {"imgconv", "+Regard-Warnings", "in.ppm", "out.jpg"},
     1,
     true,
     {}},
    {"regard_warnings_upper_case",
     {"imgconv", "-REGARD-WARNINGS", "in.ppm", "out.jpg"},
     1,
     true,
     {}},
    {"regard_warnings_takes_no_value",
     {"imgconv", "-regard-warnings", "-bench", "3", "out.jpg"},
     3,
     true,
     {}},
    {"regard_warnings_stays_on",
     {"imgconv", "-regard-warnings", "-regard-warnings", "-bench", "2", "out.jpg"},
     2,
     true,
     {}},
    {"regard_warning_singular_not_recognised",
     {"imgconv", "-regard-warning", "in.ppm", "out.jpg"},
     1,
     false,
     {}},
    {"empty_and_one_character_arguments_passed_over",
     {"imgconv", "", "-", "+", "-bench", "2", "out.jpg"},
     2,
     false,
     {}},
    {"one_character_before_value_not_an_option", {"imgconv", "-", "3", "out.jpg"}, 1, false, {}},
    {"all_three_words",
     {"imgconv", "+debug", "All", "-Bench", "3", "-regard-WARNINGS", "in.ppm", "out.jpg"},
     3,
     true,
     {"All"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the row type's namespace.
// Without it a failure would not show the row in a readable form.
void PrintTo(const ScanRow& row, std::ostream* out) { *out << row.name; }

class ScanOptions : public ::testing::TestWithParam<ScanRow> {};

// Builds a main-style argument vector from the row, runs the scan once, and compares both what it
// returned and what it did through the callback.
TEST_P(ScanOptions, Row) {
  const ScanRow& row = GetParam();
  // A copy is needed because the row is const and the scan takes writable char pointers. It also
  // leaves row.args as an untouched reference for the comparison at the end.
  std::vector<std::string> storage = row.args;
  std::vector<char*> argv;
  // The loop must bind by reference, since a pointer into a per-iteration copy would dangle. For
  // an empty argument &arg[0] points at the terminating null, which is a valid empty C string. The
  // storage must not grow after this, or the pointers would be lost.
  for (std::string& arg : storage) argv.push_back(&arg[0]);
  argv.push_back(nullptr);  // as the system hands it over

  std::vector<std::string> masks;
  // The count comes from storage, not argv, because argv also holds the closing null pointer,
  // which is not an argument.
  FrontEndOptions options =
      scan_options(static_cast<int>(storage.size()), argv.data(), record_mask, &masks);

  EXPECT_EQ(options.repeat_count, row.repeat_count);
  EXPECT_EQ(options.regard_warnings, row.regard_warnings);
  // Compares whole vectors, so a missing, extra or reordered mask call fails the row. In the
  // three-debug row the order must be Trace, None, Coder.
  EXPECT_EQ(masks, row.masks);
  // The scan reads the vector only; ConvertImageCommand gets it unchanged.
  for (size_t i = 0; i < storage.size(); i++) EXPECT_EQ(storage[i], row.args[i]);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanOptions, ::testing::ValuesIn(scan_rows),
                         [](const ::testing::TestParamInfo<ScanRow>& info) {
                           // The conversion to std::string is required: GoogleTest expects a name
                           // generator to return one.
                           return std::string(info.param.name);
                         });

// With a count of 0 not even the program path exists. argv[0] is null here, so a scan that looked
// at it before checking the count would dereference null. The defaults must come back: one
// repetition, warnings not regarded, no masks.
TEST(ScanOptionsEdge, ZeroArgumentCountScansNothing) {
  char* argv[] = {nullptr};
  std::vector<std::string> masks;
  FrontEndOptions options = scan_options(0, argv, record_mask, &masks);
  EXPECT_EQ(options.repeat_count, 1);
  EXPECT_FALSE(options.regard_warnings);
  EXPECT_TRUE(masks.empty());
}

// ---- the count: strtol base 10, held to the signed 32-bit range -----------

struct CountRow {
  const char* name;
  const char* text;
  // For digits beyond the range this is the nearer limit, not the value cut down to 32 bits.
  std::int32_t count;
};

// The rows near the limits tell clamping from truncation: "4294967295" cut to 32 bits would be -1,
// but INT32_MAX is expected. The "far" rows exceed a 64-bit long as well, so there strtol itself
// saturates first. Where long is 64 bits, "2147483648" fits in it and only the narrowing to 32
// bits can hold it. Text without leading digits counts as 0, not as the default of 1.
const CountRow count_rows[] = {
    {"zero", "0", 0},
    {"plain", "3", 3},
    {"leading_blanks", "  42", 42},
    {"leading_white_space_of_all_kinds", "\t\n\v\f\r 7", 7},
    {"plus_sign", "+5", 5},
    {"minus_sign", "-5", -5},
    {"trailing_junk", "12abc", 12},
    {"trailing_blank", "8 ", 8},
    {"decimal_point_stops", "3.9", 3},
    {"exponent_stops", "1e3", 1},
    {"leading_zero_is_decimal", "010", 10},
    {"hex_prefix_reads_zero", "0x10", 0},
    {"no_digits", "abc", 0},
    {"empty", "", 0},
    {"sign_only", "-", 0},
    {"blank_after_sign", "- 5", 0},
    {"option_word", "-regard-warnings", 0},
    {"max", "2147483647", INT32_MAX},
    {"above_max", "2147483648", INT32_MAX},
    {"unsigned_max", "4294967295", INT32_MAX},
    {"far_above_max", "99999999999999999999999", INT32_MAX},
    {"min", "-2147483648", INT32_MIN},
    {"below_min", "-2147483649", INT32_MIN},
    {"far_below_min", "-99999999999999999999999", INT32_MIN},
};

void PrintTo(const CountRow& row, std::ostream* out) { *out << row.name; }

class ParseRepeatCount : public ::testing::TestWithParam<CountRow> {};

// Takes the text directly, without the option scan, so a failure here separates number reading
// from option matching.
TEST_P(ParseRepeatCount, Row) { EXPECT_EQ(parse_repeat_count(GetParam().text), GetParam().count); }

INSTANTIATE_TEST_SUITE_P(Table, ParseRepeatCount, ::testing::ValuesIn(count_rows),
                         [](const ::testing::TestParamInfo<CountRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- the warning rule (its table, with several severities a row) ----

struct WarningRow {
  const char* name;
  bool command_result;
  // 0 means nothing was recorded. The rule splits at 400: the rows below it are warnings or
  // nothing, those from 400 up are errors.
  int severity;
  bool regard_warnings;
  // The command's result after the rule, which can differ from command_result.
  bool result;
  // Whether the exception is to be reported. In this table it is false only when the command
  // succeeded and the severity is 0.
  bool catch_exception;
};

// regard_warnings changes the outcome only for a failed command below 400. Severity 399 with the
// flag off becomes true, with the flag on it stays false; severity 400 stays false either way. A
// forgiven failure is still reported, so result and catch_exception have to be checked separately.
const WarningRow warning_rows[] = {
    // true, 0: true, not reported
    {"true_nothing_recorded", true, 0, false, true, false},
    {"true_nothing_recorded_regarded", true, 0, true, true, false},
    // true, not 0: stays true whatever the severity, reported
    {"true_warning", true, 325, false, true, true},
    {"true_warning_regarded", true, 325, true, true, true},
    {"true_lowest_warning", true, 300, true, true, true},
    {"true_error", true, 400, false, true, true},
    {"true_error_regarded", true, 455, true, true, true},
    {"true_fatal_error", true, 700, true, true, true},
    // false, below 400 (0 included), off: forgiven, reported
    {"false_nothing_recorded", false, 0, false, true, true},
    {"false_warning", false, 325, false, true, true},
    {"false_highest_warning", false, 399, false, true, true},
    // false, below 400 (0 included), on: stays false, reported
    {"false_nothing_recorded_regarded", false, 0, true, false, true},
    {"false_warning_regarded", false, 325, true, false, true},
    {"false_highest_warning_regarded", false, 399, true, false, true},
    // false, 400 or more: stays false, reported
    {"false_error", false, 400, false, false, true},
    {"false_error_regarded", false, 400, true, false, true},
    {"false_option_error", false, 410, false, false, true},
    {"false_fatal_error", false, 700, false, false, true},
    {"false_fatal_error_regarded", false, 799, true, false, true},
};

void PrintTo(const WarningRow& row, std::ostream* out) { *out << row.name; }

class WarningRule : public ::testing::TestWithParam<WarningRow> {};

TEST_P(WarningRule, Row) {
  const WarningRow& row = GetParam();
  RepetitionVerdict verdict =
      apply_warning_rule(row.command_result, row.severity, row.regard_warnings);
  EXPECT_EQ(verdict.result, row.result);
  EXPECT_EQ(verdict.catch_exception, row.catch_exception);
  // The rule only ever turns false into true.
  if (row.command_result) {
    // Holds independently of the expected column, so a row wrongly written to turn a success into
    // a failure is caught here even if the code agreed with it.
    EXPECT_TRUE(verdict.result);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WarningRule, ::testing::ValuesIn(warning_rows),
                         [](const ::testing::TestParamInfo<WarningRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- exit status -----------------------------------------------------------

TEST(ExitStatus, FromTheLastRepetition) {
  // The first argument says whether any repetition ran. When it is false the second carries no
  // meaning, so both of its values must give 0.
  EXPECT_EQ(exit_status_for(false, true), 0);   // no repetition ran
  EXPECT_EQ(exit_status_for(false, false), 0);  // no repetition ran
  EXPECT_EQ(exit_status_for(true, true), 0);
  EXPECT_EQ(exit_status_for(true, false), 1);
}

// ---- whether the performance line is written -------------------------------

struct PerformanceLineRow {
  const char* name;
  std::int32_t repeat_count;
  bool written;
};

// The count is compared as unsigned 32-bit: -1 reads as 4294967295, which is above 1, so negative
// counts get the line too. Only 0 and 1 suppress it.
const PerformanceLineRow performance_line_rows[] = {
    {"zero", 0, false},       {"one", 1, false},
    {"two", 2, true},         {"three", 3, true},
    {"max", INT32_MAX, true}, {"minus_one_reads_as_unsigned_max", -1, true},
    {"minus_five", -5, true}, {"min", INT32_MIN, true},
};

void PrintTo(const PerformanceLineRow& row, std::ostream* out) { *out << row.name; }

class WantsPerformanceLine : public ::testing::TestWithParam<PerformanceLineRow> {};

TEST_P(WantsPerformanceLine, Row) {
  EXPECT_EQ(wants_performance_line(GetParam().repeat_count), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Table, WantsPerformanceLine, ::testing::ValuesIn(performance_line_rows),
                         [](const ::testing::TestParamInfo<PerformanceLineRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- the performance line's values -----------------------------------------

std::string format_line(const PerformanceValues& values) {
  // Formats with the program's own performance_format, so the tests check the real text. The
  // arguments must keep the order and types of its conversions, since snprintf cannot check them
  // at run time.
  char line[256];
  std::snprintf(line, sizeof line, performance_format, values.rate, values.cpu_time, values.minutes,
                values.seconds);
  return line;
}

struct ClockRow {
  const char* name;
  double elapsed;
  long minutes;
  // Can be 60, because the remainder is rounded up without carrying into the minutes.
  long seconds;
  const char* shown;  // the "%ld:%02ld" part
};

// Whole minutes are taken off first, then any fraction in the remainder rounds up. For 75.2 that
// is 1 minute and 15.2, shown as 1:16. For 119.5 it is 1 minute and 59.5, shown as 1:60 and not
// 2:00. A whole remainder is left alone, so 120.0 gives 2:00.
const ClockRow clock_rows[] = {
    // The worked examples of the seconds rounding.
    {"s31", 31.0, 0, 31, "0:31"},
    {"s59_5_shows_60_without_carry", 59.5, 0, 60, "0:60"},
    {"s75_2_rounds_up", 75.2, 1, 16, "1:16"},
    {"s120_whole_remainder_unchanged", 120.0, 2, 0, "2:00"},
    // Around them.
    {"zero", 0.0, 0, 0, "0:00"},
    {"tiny_rounds_up_to_one", 0.001, 0, 1, "0:01"},
    {"s59_whole", 59.0, 0, 59, "0:59"},
    {"s59_01", 59.01, 0, 60, "0:60"},
    {"s60", 60.0, 1, 0, "1:00"},
    {"s60_5", 60.5, 1, 1, "1:01"},
    {"s119_5_shows_60_without_carry", 119.5, 1, 60, "1:60"},
    {"hour", 3600.0, 60, 0, "60:00"},
    {"hour_and_a_bit", 3605.25, 60, 6, "60:06"},
};

void PrintTo(const ClockRow& row, std::ostream* out) { *out << row.name; }

class PerformanceClock : public ::testing::TestWithParam<ClockRow> {};

TEST_P(PerformanceClock, Row) {
  const ClockRow& row = GetParam();
  // The count of 2 and the 0.25 of user time are fillers: they affect the start of the line, not
  // the clock at its end. The zero row makes the rate infinite, which leaves the clock fields
  // unaffected.
  PerformanceValues values = performance_values(2, row.elapsed, 0.25);
  EXPECT_EQ(values.minutes, row.minutes);
  EXPECT_EQ(values.seconds, row.seconds);
  std::string line = format_line(values);
  // The leading space pins the start of the minutes. Without it an expected "0:00" would also
  // match the end of "60:00".
  std::string tail = std::string(" ") + row.shown + "\n";
  // Must be an ASSERT: if the line were shorter, the subtraction below would wrap around and
  // substr would throw instead of giving a plain failure.
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

INSTANTIATE_TEST_SUITE_P(Table, PerformanceClock, ::testing::ValuesIn(clock_rows),
                         [](const ::testing::TestParamInfo<ClockRow>& info) {
                           return std::string(info.param.name);
                         });

// 10 / 75.2 is 0.1329787..., printed with six significant digits as 0.132979. The user time is
// padded to three decimals, and the elapsed time rounds up to 1:16.
TEST(PerformanceValues, SpecExampleTenRepetitionsIn75_2Seconds) {
  PerformanceValues values = performance_values(10, 75.2, 70.5);
  EXPECT_DOUBLE_EQ(values.rate, 10.0 / 75.2);
  EXPECT_DOUBLE_EQ(values.cpu_time, 70.5);
  EXPECT_EQ(format_line(values), "Performance: 0.132979ips 70.500u 1:16\n");
}

TEST(PerformanceValues, NegativeCountReadAsUnsigned) {
  // -5 read as unsigned 32-bit is 2^32 - 5.
  PerformanceValues values = performance_values(-5, 2.0, 0.0);
  // 4294967291 is exact in a double, and its half, 2147483645.5, prints as 2.14748e+09 because the
  // rate switches to exponent form at this size.
  EXPECT_DOUBLE_EQ(values.rate, 4294967291.0 / 2.0);
  EXPECT_EQ(format_line(values), "Performance: 2.14748e+09ips 0.000u 0:02\n");
}

// INT32_MIN has no positive counterpart in 32 bits, so negating it would overflow; read as
// unsigned it is 2^31, the rate expected over one second.
TEST(PerformanceValues, MinimumCountReadAsUnsigned) {
  PerformanceValues values = performance_values(INT32_MIN, 1.0, 0.0);
  EXPECT_DOUBLE_EQ(values.rate, 2147483648.0);
}

// 0.12345 is cut to 0.123 by the format, while the rate of exactly 2 prints without a decimal
// point or trailing zeros.
TEST(PerformanceValues, UserTimeHasThreeDecimals) {
  EXPECT_EQ(format_line(performance_values(2, 1.0, 0.12345)), "Performance: 2ips 0.123u 0:01\n");
}

// A floating-point division of 2 by 0.0 gives infinity and does not trap. isinf accepts either
// sign; the text comparison below pins the positive one, since a negative would print "-inf".
TEST(PerformanceValues, NoGuardAgainstZeroElapsedTime) {
  PerformanceValues values = performance_values(2, 0.0, 0.0);
  EXPECT_TRUE(std::isinf(values.rate));
  EXPECT_EQ(format_line(values), "Performance: infips 0.000u 0:00\n");
}

}  // namespace
