#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <mutex>
#include <new>

#include "platform/fault_injection.h"
#include "platform/text_charset.h"
#include "platform/utf8.h"

namespace klammerer::platform {

namespace {

enum class Typed { BYTES, UTF8, OTHER };

Typed typed = Typed::BYTES;
std::string typed_codeset;  // for OTHER

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "UTF-8", "utf8" alike: the letters and digits in lower case.
std::string folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += lower(c);
    }
  }
  return out;
}

// The codeset a locale's name carries ("de_DE.UTF-8@euro" -> "UTF-8"),
// for a locale that is not installed: the variable the C library itself
// would have taken.
std::string codeset_in_locale_name() {
  const char* name = nullptr;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  if (name == nullptr) return std::string();
  std::string_view locale = name;
  size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return std::string();
  std::string_view codeset = locale.substr(dot + 1);
  return std::string(codeset.substr(0, codeset.find('@')));
}

// Opens a converter; a failed allocation throws, anything else answers
// (iconv_t)-1.
iconv_t open_converter(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1) && errno == ENOMEM) throw std::bad_alloc();
  return cd;
}

enum class Converted { DONE, INVALID };

// Converts all of `in`; INVALID for a sequence the source charset does not
// have or a character the target cannot hold (glibc counts a character it
// had to approximate as irreversible: that is refused too).
Converted convert(iconv_t cd, std::string_view in, std::string& out) {
  std::string buffer(in.size() * 4 + 16, '\0');
  char* source = const_cast<char*>(in.data());
  size_t source_left = in.size();
  size_t used = 0;
  for (bool flushing = false;;) {
    char* target = buffer.data() + used;
    size_t target_left = buffer.size() - used;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &target, &target_left)
                        : iconv(cd, &source, &source_left, &target, &target_left);
    used = buffer.size() - target_left;
    if (r == static_cast<size_t>(-1)) {
      if (errno != E2BIG) return Converted::INVALID;
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (r > 0) return Converted::INVALID;
    if (flushing) break;
    flushing = true;
  }
  buffer.resize(used);
  out = std::move(buffer);
  return Converted::DONE;
}

}  // namespace

namespace {

// The locale's charset: LC_CTYPE alone is set up, so that messages,
// numbers and times stay as they are.
void find_typed_charset() {
  std::string codeset;
  errno = 0;
  if (setlocale(LC_CTYPE, "") != nullptr) {
    codeset = nl_langinfo(CODESET);
  } else {
    if (errno == ENOMEM) throw std::bad_alloc();
    codeset = codeset_in_locale_name();
  }
  std::string name = folded(codeset);
  typed = Typed::BYTES;
  if (name.empty() || name == "ansix341968" || name == "ascii" || name == "usascii") return;
  if (name == "utf8") {
    typed = Typed::UTF8;
    return;
  }
  if (injected_failure(EINVAL)) return;
  iconv_t cd = open_converter("UTF-8", codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return;  // unknown to iconv: bytes
  iconv_close(cd);
  typed = Typed::OTHER;
  typed_codeset = codeset;
}

std::once_flag typed_found;

// Found once, when first needed: a run of ASCII texts never loads the
// locale's data. Where threads may be at work, set_up_typed_charset()
// has found it before they started.
void know_typed_charset() { std::call_once(typed_found, find_typed_charset); }

}  // namespace

void set_up_typed_charset() { know_typed_charset(); }

bool typed_text_utf8(const Argument& argument, std::string& utf8) {
  const std::string& text = argument.text;
  if (is_ascii(text)) {
    utf8 = text;
    return true;
  }
  know_typed_charset();
  switch (typed) {
    case Typed::BYTES:
      return false;
    case Typed::UTF8:
      if (!valid_utf8(text)) return false;
      utf8 = text;
      return true;
    case Typed::OTHER:
      break;
  }
  if (injected_failure(EINVAL)) return false;
  iconv_t cd = open_converter("UTF-8", typed_codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  Converted c = convert(cd, text, utf8);
  iconv_close(cd);
  return c == Converted::DONE;
}

bool unknown_page_converter(Converter&) { return false; }

Converter replace_file_fallback() {
  know_typed_charset();
  Converter converter;
  converter.iconv = typed == Typed::OTHER ? typed_codeset.c_str() : "UTF-8";
  return converter;
}

Conversion encode_utf8(std::string_view utf8, const Converter& to, std::string& out) {
  if (to.iconv == nullptr) return Conversion::UNSUPPORTED;
  if (folded(to.iconv) == "utf8") {
    if (!valid_utf8(utf8)) return Conversion::UNREPRESENTABLE;
    out = utf8;
    return Conversion::DONE;
  }
  if (injected_failure(EINVAL)) return Conversion::UNSUPPORTED;
  iconv_t cd = open_converter(to.iconv, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Conversion::UNSUPPORTED;
  Converted c = convert(cd, utf8, out);
  iconv_close(cd);
  return c == Converted::DONE ? Conversion::DONE : Conversion::UNREPRESENTABLE;
}

}  // namespace klammerer::platform
