// The charset a page is written in, found as a browser finds it: a byte
// order mark, else the <meta> declarations of the first 1024 bytes, else
// an XML declaration at the start; and the table of the encodings that
// the labels of such declarations name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace klammerer {

// One encoding of the web, with what each system's converter calls it.
struct Encoding {
  std::string_view name;  // as the web's encoding table names it
  const char* iconv;      // glibc's iconv
  unsigned code_page;     // Windows
};

// The encoding a label names ("latin1", " UTF-8 "), by the web's table of
// labels: ASCII blanks around it and the case of ASCII letters do not
// count. nullptr for a label the table does not know.
const Encoding* encoding_for_label(std::string_view label);

// The encoding text is written in for a page of `encoding`: the
// replacement encoding and the two UTF-16 ones write UTF-8.
const Encoding& output_encoding(const Encoding& encoding);

// The one encoding whose bytes no converter knows: ASCII, and the private
// use characters U+F780 to U+F7FF for the bytes 0x80 to 0xFF.
bool is_user_defined(const Encoding& encoding);
const Encoding& utf8_encoding();

// How far a browser looks for a <meta> declaration.
inline constexpr size_t PRESCAN_SIZE = 1024;

struct PageCharset {
  enum class Found {
    NONE,        // nothing declared: the page's charset is unknown
    UTF16_MARK,  // a UTF-16 byte order mark: unknown to the patcher too
    MARK,        // the UTF-8 byte order mark
    META,        // <meta charset> or <meta http-equiv content>
    XML,         // <?xml ... encoding="..."?>
  };
  Found found = Found::NONE;
  const Encoding* encoding = nullptr;  // given where found is MARK, META or XML
  std::string label;                   // as the page spells it
};

// What the start of a page declares; `head` is its first bytes (more than
// PRESCAN_SIZE are not looked at). A label the table does not know leaves
// the charset unknown.
PageCharset sniff_page_charset(std::string_view head);

}  // namespace klammerer
