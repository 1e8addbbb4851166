// The search for markers and tokens in large amounts of markup.
#pragma once

#include <cstddef>

namespace klammerer {

// The first occurrence of `needle` in `haystack`, or nullptr; as memmem,
// but it filters candidates on the needle's two rarest bytes, 16 or 32
// positions at a time, which suits markers in markup full of '<' and '-'.
const char* find_bytes(const char* haystack, size_t size, const char* needle, size_t needle_size);

}  // namespace klammerer
