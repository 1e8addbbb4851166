// UTF-8 taken apart and put together, strictly: no overlong forms, no
// surrogates, nothing beyond U+10FFFF. No system call: the engine uses it
// as well as the converters here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace klammerer {

// The character at `at`, moving `at` past it; false (and `at` unmoved)
// for a byte that starts no whole, valid sequence there.
inline bool next_utf8(std::string_view text, size_t& at, uint32_t& c) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b = byte(at);
  size_t length;
  uint32_t min;
  if (b < 0x80) {
    c = b;
    ++at;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    length = 2, min = 0x80, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3, min = 0x800, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, c = b & 0x07;
  } else {
    return false;
  }
  if (text.size() - at < length) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  at += length;
  return true;
}

inline bool valid_utf8(std::string_view text) {
  uint32_t c;
  for (size_t at = 0; at < text.size();) {
    if (!next_utf8(text, at, c)) return false;
  }
  return true;
}

inline bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

inline void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace klammerer
