// Unit tests of krimpel's pure decisions: which decoder warnings say that image data was lost,
// over every code of libjpeg's message table and krimpel's own.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krimpel.h"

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

}  // namespace
