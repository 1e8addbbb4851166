// The charsets of typed texts and their conversion, through the system's
// own converter: iconv on POSIX, the code page calls on Windows.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace klammerer::platform {

// What the system's converter calls an encoding: glibc's iconv name, and
// the Windows code page (0: none there).
struct Converter {
  const char* iconv = nullptr;
  unsigned code_page = 0;
};

enum class Conversion {
  DONE,
  UNREPRESENTABLE,  // a character the target cannot hold
  UNSUPPORTED,      // the system has no converter for the target
};

// The charset of the texts the user types, found once (on POSIX LC_CTYPE
// alone is set up from the environment): now, or else when a text or a
// replace file first needs it; call it before any thread starts where a
// thread may need it. A failed allocation throws.
void set_up_typed_charset();

// The argument's text as UTF-8, where its charset is known and its bytes
// are valid in it; false where it is to be taken as the bytes it is (the
// C locale, bytes that are no text of the locale's charset).
bool typed_text_utf8(const Argument& argument, std::string& utf8);

// The converter for a page whose charset is unknown: Windows' ANSI code
// page; false on POSIX, whose texts are then the bytes as typed.
bool unknown_page_converter(Converter& converter);

// The charset of a replace file's marked text where the page's charset is
// unknown: the ANSI code page on Windows; on POSIX the locale's charset,
// or UTF-8 where that is ASCII.
Converter replace_file_fallback();

// UTF-8 into the target, every character or nothing: DONE with `out` set,
// else `out` unchanged. Nothing is ever replaced by a substitute. A failed
// allocation throws.
Conversion encode_utf8(std::string_view utf8, const Converter& to, std::string& out);

}  // namespace klammerer::platform
