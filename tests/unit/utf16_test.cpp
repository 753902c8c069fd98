#include "base/utf16.h"

#include <gtest/gtest.h>

namespace tessavo {
namespace {

TEST(ToUtf16, Conversions) {
  struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"TessavoWnd", u"TessavoWnd"},
      {"Online \u2014 USB Redirector is not running", u"Online \u2014 USB Redirector is not running"},
      {"\xF0\x9F\x94\x8C", u"\U0001F50C"},  // outside the BMP: a surrogate pair
  };
  for (const auto& c : cases) {
    auto r = toUtf16(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r.value, c.out);
    EXPECT_EQ(r.value.c_str()[r.value.size()], u'\0');
  }
}

TEST(ToUtf16, RejectsNulAndMalformedInput) {
  const std::string bad[] = {
      std::string("a\0b", 3),  // NUL would cut the text short for the system
      "\xC3",                  // truncated sequence
      "\xC0\xAF",              // overlong
      "\xED\xA0\x80",          // a surrogate encoded directly
      "\xFF",
  };
  for (const auto& b : bad) EXPECT_FALSE(toUtf16(b).ok());
}

}  // namespace
}  // namespace tessavo
