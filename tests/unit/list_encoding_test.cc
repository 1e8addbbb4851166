#include "platform/list_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace klammerer::platform {
namespace {

struct MarkCase {
  std::string bytes;
  bool at_end;
  bool decided;
  ListEncoding encoding;
  size_t mark;
};

TEST(ListMark, TheFirstBytesTellOnceTheyCanNoLongerBecomeAMark) {
  const ListEncoding U8 = ListEncoding::UTF8, U16 = ListEncoding::UTF16LE,
                     PLAIN = ListEncoding::UTF8_OR_OEM;
  const MarkCase cases[] = {
      {"\xEF\xBB\xBFpage.html", false, true, U8, 3},
      {"\xEF\xBB\xBF", false, true, U8, 3},
      {"\xFF\xFEp\0", false, true, U16, 2},
      {"\xFF\xFE", false, true, U16, 2},
      // UTF-32's mark starts with UTF-16's: read as UTF-16, whose first
      // name is then empty.
      {std::string("\xFF\xFE\0\0", 4), false, true, U16, 2},
      // Part of a mark, more to come: wait.
      {"", false, false, PLAIN, 0},
      {"\xEF", false, false, PLAIN, 0},
      {"\xEF\xBB", false, false, PLAIN, 0},
      {"\xFF", false, false, PLAIN, 0},
      // Part of a mark at the end of the list: the names themselves.
      {"", true, true, PLAIN, 0},
      {"\xEF\xBB", true, true, PLAIN, 0},
      {"\xFF", true, true, PLAIN, 0},
      // A first byte that no mark starts with, which may still be UTF-16
      // without a mark: wait.
      {"p", false, false, PLAIN, 0},
      {"\x81", false, false, PLAIN, 0},
      // A first byte or two that no mark starts with, the second no zero:
      // no need to wait.
      {"pa", false, true, PLAIN, 0},
      {"\x81\x82", false, true, PLAIN, 0},
      {"\xEF\xBC", false, true, PLAIN, 0},
      {"\xFF\xFD", false, true, PLAIN, 0},
      {"\xFE\xFF", false, true, PLAIN, 0},  // UTF-16BE is no mark here
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + (c.at_end ? " at the end" : ""));
    ListEncoding encoding = ListEncoding::BYTES;
    size_t mark = 99;
    EXPECT_EQ(read_list_mark(c.bytes.data(), c.bytes.size(), c.at_end, '\n', encoding, mark),
              c.decided);
    if (!c.decided) continue;
    EXPECT_EQ(encoding, c.encoding);
    EXPECT_EQ(mark, c.mark);
  }
}

// UTF-16LE without a mark, as "cmd /u" writes it: every odd byte of the
// first 64 zero (of the whole list, when it is shorter), and no zero even
// byte before the first separator.
TEST(ListMark, UnmarkedUtf16IsToldByItsZeroBytes) {
  const ListEncoding U16 = ListEncoding::UTF16LE, PLAIN = ListEncoding::UTF8_OR_OEM;
  auto wide = [](const std::string& text) {
    std::string out;
    for (char c : text) out += std::string(1, c) + '\0';
    return out;
  };
  const std::string names = wide("index.html\r\nsub\\page one.html\r\nlast.htm\r\n");
  const std::string long_names = wide(std::string(40, 'n') + ".html\r\n");
  const struct {
    std::string bytes;
    bool at_end;
    char separator;
    bool decided;
    ListEncoding encoding;
  } cases[] = {
      // 64 bytes or more: the first 64 tell, whatever comes after them.
      {names, false, '\n', true, U16},
      {long_names.substr(0, 64), false, '\n', true, U16},
      {long_names.substr(0, 64) + "xy", false, '\n', true, U16},
      // Fewer: wait for more, or the whole list at its end.
      {long_names.substr(0, 63), false, '\n', false, PLAIN},
      {wide("a.html\r\n"), false, '\n', false, PLAIN},
      {wide("a.html\r\n"), true, '\n', true, U16},
      {wide("a.html") + "\0\0", true, '\0', true, U16},
      // A list of odd length, or of one byte, is no UTF-16.
      {wide("a.html\r\n") + "x", true, '\n', true, PLAIN},
      {"a", true, '\n', true, PLAIN},
      // A byte that is no zero where UTF-16 has one decides at once.
      {long_names.substr(0, 9) + "x", false, '\n', true, PLAIN},
      {std::string("i\0n\0dex.html\n", 14), false, '\n', true, PLAIN},
      // A zero even byte before the first separator: a NUL in a name of
      // one a line, in bytes; after the separator it may be UTF-16's.
      {std::string("a\0\0\0b\0\n\0", 8), true, '\n', true, PLAIN},
      {std::string("a\0\n\0\0\0b\0", 8), true, '\n', true, U16},
      // In the NUL form the separator is that zero: names of one letter
      // each fit the rule too.
      {std::string("a\0\0\0b\0\0\0", 8), true, '\0', true, U16},
      {std::string("a\0b\0", 4), true, '\0', true, U16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + (c.at_end ? " at the end" : ""));
    ListEncoding encoding = ListEncoding::BYTES;
    size_t mark = 99;
    EXPECT_EQ(read_list_mark(c.bytes.data(), c.bytes.size(), c.at_end, c.separator, encoding, mark),
              c.decided);
    if (!c.decided) continue;
    EXPECT_EQ(encoding, c.encoding);
    EXPECT_EQ(mark, 0u);
  }
}

TEST(ListName, IsUtf8TakesShortestFormsOfScalarValuesOnly) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"index.html", true},
      {"m\xC3\xBCll.html", true},       // ü
      {"\xE2\x82\xAC", true},           // €
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"m\x81ll.html", false},          // ü in OEM 850
      {"m\xFCll.html", false},          // ü in ANSI 1252
      {"\xC3", false},                  // cut short
      {"\xE2\x82", false},              // cut short
      {"\xC3\x41", false},              // no continuation
      {"\xC0\xAF", false},              // overlong /
      {"\xE0\x80\xAF", false},          // overlong /
      {"\xF0\x80\x80\xAF", false},      // overlong /
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five bytes
      {"\x80", false},                  // a continuation alone
      {"\xC3\x9C\xC3\x9F\xC3", false},  // valid, then cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
  }
}

// A stand-in for the OEM code page: 0x81 is ü, as in 850; everything else
// the Latin-1 character of the byte, so that a wrong choice shows.
std::u16string fake_oem(const std::string& bytes) {
  std::u16string out;
  for (char b : bytes) {
    unsigned char u = static_cast<unsigned char>(b);
    out += u == 0x81 ? u'\u00FC' : static_cast<char16_t>(u);
  }
  return out;
}

TEST(ListName, EachEncodingGivesTheCharactersOfTheName) {
  const ListEncoding U8 = ListEncoding::UTF8, U16 = ListEncoding::UTF16LE,
                     PLAIN = ListEncoding::UTF8_OR_OEM;
  const struct {
    std::string bytes;
    ListEncoding encoding;
    std::u16string name;
  } cases[] = {
      {"", PLAIN, u""},
      {"sub\\m\x81ll.html", PLAIN, u"sub\\m\u00FCll.html"},  // cmd: OEM
      {"m\xC3\xBCll.html", PLAIN, u"m\u00FCll.html"},        // PowerShell 7: UTF-8
      {"\xF0\x9F\x98\x80.html", PLAIN, u"\U0001F600.html"},
      // One byte that is no UTF-8 makes the whole name OEM.
      {"\xC3\xBC\x81", PLAIN, u"\u00C3\u00BC\u00FC"},
      {"m\xC3\xBCll.html", U8, u"m\u00FCll.html"},
      // After a UTF-8 mark, no OEM: a stray byte is U+FFFD alone.
      {"m\x81ll.html", U8, u"m\uFFFDll.html"},
      {"\xE2\x82", U8, u"\uFFFD\uFFFD"},
      // Windows PowerShell 5: UTF-16LE.
      {std::string("m\0\xFC\0l\0l\0", 8), U16, u"m\u00FCll"},
      {std::string("\x3D\xD8\x00\xDE", 4), U16, u"\U0001F600"},
      {std::string("\x3D\xD8x\0", 4), U16, std::u16string(u"\xD83Dx")},  // a lone surrogate
      {std::string("a\0b", 3), U16, u"a\uFFFD"},                         // an odd last byte
      {std::string(), U16, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_list_name(c.bytes, c.encoding, fake_oem), c.name);
  }
}

}  // namespace
}  // namespace klammerer::platform
