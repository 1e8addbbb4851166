// How the names of a list of pages are written, where the system's lists
// are text (Windows) rather than bytes: the byte order mark at the start,
// and each name's characters. Pure text work without system calls, so that
// it is the same on every system and tested on each; the OEM code page is
// the caller's to give.
#pragma once

#include <cstddef>
#include <string>

namespace klammerer::platform {

enum class ListEncoding {
  BYTES,        // the names are the bytes (POSIX)
  UTF8,         // after a UTF-8 byte order mark
  UTF16LE,      // after a UTF-16LE byte order mark: two bytes a character
  UTF8_OR_OEM,  // no mark: each name as UTF-8 where it is valid UTF-8,
                // else in the OEM code page (what cmd writes)
};

// What the first `size` bytes of a text list tell: false while they could
// still be the start of a byte order mark, or of UTF-16LE without one, and
// more may come (a pipe can hand them over a byte at a time); else the
// encoding and the length of the mark to skip. Without a mark the list is
// UTF-16LE (what "cmd /u" writes) where every odd byte of its first
// UNMARKED_LOOK bytes, or of the whole list if it is shorter and of even
// length, is zero, and no even byte before the first `separator` is.
constexpr size_t UNMARKED_LOOK = 64;
bool read_list_mark(const char* start, size_t size, bool at_end, char separator,
                    ListEncoding& encoding, size_t& mark);

// Valid UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_utf8(const std::string& bytes);

// A name's characters in UTF-16, from its bytes in `encoding` (not BYTES).
// A byte that starts no UTF-8 sequence after a UTF-8 mark, and the odd last
// byte of a UTF-16 name, become U+FFFD; a lone surrogate of UTF-16 stays
// as it is. `from_oem` decodes bytes of the OEM code page.
std::u16string decode_list_name(const std::string& bytes, ListEncoding encoding,
                                std::u16string (*from_oem)(const std::string&));

}  // namespace klammerer::platform
