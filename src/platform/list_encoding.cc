#include "platform/list_encoding.h"

#include <cstring>

namespace klammerer::platform {

namespace {

constexpr char UTF8_MARK[] = "\xEF\xBB\xBF";
constexpr char UTF16LE_MARK[] = "\xFF\xFE";
constexpr char16_t REPLACEMENT = 0xFFFD;

// Whether the bytes so far are `mark` or could still become it.
bool could_be(const char* start, size_t size, const char* mark, size_t length) {
  return memcmp(start, mark, size < length ? size : length) == 0;
}

// One UTF-8 sequence at `at`: its length and code point, or 0 when the
// bytes there are no valid sequence.
size_t utf8_sequence(const std::string& bytes, size_t at, char32_t& c) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b = byte(at);
  size_t length = b < 0x80                 ? 1
                  : b >= 0xC2 && b <= 0xDF ? 2
                  : (b >> 4) == 0xE        ? 3
                  : b >= 0xF0 && b <= 0xF4 ? 4
                                           : 0;
  if (length == 0 || at + length > bytes.size()) return 0;
  c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + k) & 0x3F);
  }
  bool shortest = length < 3 || (length == 3 ? c >= 0x800 : c >= 0x10000);
  bool scalar = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
  return shortest && scalar ? length : 0;
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
    return;
  }
  c -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (c >> 10));
  out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
}

std::u16string from_utf8(const std::string& bytes) {
  std::u16string out;
  size_t at = 0;
  while (at < bytes.size()) {
    char32_t c = 0;
    size_t length = utf8_sequence(bytes, at, c);
    if (length == 0) {
      out += REPLACEMENT;
      ++at;
      continue;
    }
    append_utf16(out, c);
    at += length;
  }
  return out;
}

std::u16string from_utf16le(const std::string& bytes) {
  std::u16string out;
  for (size_t at = 0; at + 1 < bytes.size(); at += 2) {
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
  }
  if (bytes.size() % 2 != 0) out += REPLACEMENT;
  return out;
}

enum class Guess { NO, YES, WAIT };

// Whether the first bytes show UTF-16LE without a mark, rule it out, or
// cannot tell yet.
Guess unmarked_utf16le(const char* start, size_t size, bool at_end, char separator) {
  size_t look = size < UNMARKED_LOOK ? size : UNMARKED_LOOK;
  bool separator_seen = false;
  for (size_t i = 0; i < look; ++i) {
    if (i % 2 != 0) {
      if (start[i] != 0) return Guess::NO;
    } else if (!separator_seen) {
      if (start[i] == separator) {
        separator_seen = true;
      } else if (start[i] == 0) {
        return Guess::NO;
      }
    }
  }
  if (look < UNMARKED_LOOK) {
    if (!at_end) return Guess::WAIT;
    if (look < 2 || look % 2 != 0) return Guess::NO;
  }
  return Guess::YES;
}

}  // namespace

bool read_list_mark(const char* start, size_t size, bool at_end, char separator,
                    ListEncoding& encoding, size_t& mark) {
  encoding = ListEncoding::UTF8_OR_OEM;
  mark = 0;
  if (size >= 3 && could_be(start, size, UTF8_MARK, 3)) {
    encoding = ListEncoding::UTF8;
    mark = 3;
    return true;
  }
  if (size >= 2 && could_be(start, size, UTF16LE_MARK, 2)) {
    encoding = ListEncoding::UTF16LE;
    mark = 2;
    return true;
  }
  if (!at_end && (could_be(start, size, UTF8_MARK, 3) || could_be(start, size, UTF16LE_MARK, 2))) {
    return false;
  }
  switch (unmarked_utf16le(start, size, at_end, separator)) {
    case Guess::WAIT:
      return false;
    case Guess::YES:
      encoding = ListEncoding::UTF16LE;
      break;
    case Guess::NO:
      break;
  }
  return true;
}

bool is_utf8(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    char32_t c = 0;
    size_t length = utf8_sequence(bytes, at, c);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::u16string decode_list_name(const std::string& bytes, ListEncoding encoding,
                                std::u16string (*from_oem)(const std::string&)) {
  switch (encoding) {
    case ListEncoding::UTF16LE:
      return from_utf16le(bytes);
    case ListEncoding::UTF8_OR_OEM:
      if (!is_utf8(bytes)) return from_oem(bytes);
      return from_utf8(bytes);
    case ListEncoding::UTF8:
    case ListEncoding::BYTES:
      break;
  }
  return from_utf8(bytes);
}

}  // namespace klammerer::platform
