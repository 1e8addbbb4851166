#include "patch/byte_search.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "patch/cpu_features.h"

namespace klammerer {

namespace {

// How common a byte is in markup and text; the search filters on the
// needle's two least common bytes. A table, since the filter is chosen
// anew for every search.
constexpr int commonness_of(unsigned char c) {
  if (c >= 'a' && c <= 'z') return 9;
  if (c == ' ' || c == '\n' || c == '\t') return 9;
  if (c == '<' || c == '>' || c == '/' || c == '"' || c == '=') return 8;
  if (c >= '0' && c <= '9') return 6;
  if (c == '-' || c == '.' || c == ',' || c == ':' || c == ';') return 6;
  if (c >= 0x80) return 5;
  if (c >= 'A' && c <= 'Z') return 4;
  if (c == '!') return 2;
  return 3;
}

struct CommonnessTable {
  unsigned char of[256];
  constexpr CommonnessTable() : of() {
    for (int c = 0; c < 256; ++c)
      of[c] = static_cast<unsigned char>(commonness_of(static_cast<unsigned char>(c)));
  }
};

constexpr CommonnessTable COMMONNESS;

int commonness(unsigned char c) { return COMMONNESS.of[c]; }

struct Filter {
  size_t first;   // position of the rarest byte
  size_t second;  // position of the next rarest, another value where possible
};

Filter choose_filter(const char* needle, size_t size) {
  Filter f{0, size - 1};
  for (size_t i = 1; i < size; ++i) {
    if (commonness(static_cast<unsigned char>(needle[i])) <
        commonness(static_cast<unsigned char>(needle[f.first])))
      f.first = i;
  }
  size_t best = size;
  for (size_t i = 0; i < size; ++i) {
    if (i == f.first) continue;
    if (best == size) {
      best = i;
      continue;
    }
    int ci = commonness(static_cast<unsigned char>(needle[i]));
    int cb = commonness(static_cast<unsigned char>(needle[best]));
    bool i_same = needle[i] == needle[f.first];
    bool b_same = needle[best] == needle[f.first];
    if ((b_same && !i_same) || (i_same == b_same && ci < cb)) best = i;
  }
  f.second = best;
  return f;
}

const char* find_tail(const char* haystack, size_t size, const char* needle, size_t needle_size) {
  std::string_view rest(haystack, size);
  size_t at = rest.find(std::string_view(needle, needle_size));
  return at == std::string_view::npos ? nullptr : haystack + at;
}

#if defined(__x86_64__)

// How far ahead of the search the bytes are asked for: a page, so that the
// next page's lines are on their way from memory while this one is searched
// (the hardware's own prefetch stops at page boundaries). A prefetch never
// faults, so it may point past the haystack.
constexpr size_t PREFETCH_AHEAD = 4096;

// The address is made as a number: a pointer past the end of the haystack
// may not be formed.
inline void prefetch_ahead(const char* at) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(at) + PREFETCH_AHEAD),
               _MM_HINT_T0);
}

const char* find_sse2(const char* haystack, size_t size, const char* needle, size_t needle_size,
                      Filter f) {
  const __m128i first = _mm_set1_epi8(needle[f.first]);
  const __m128i second = _mm_set1_epi8(needle[f.second]);
  size_t i = 0;
  // Both loads of a step lie within the haystack, and so does every
  // candidate's whole needle.
  while (i + needle_size + 15 <= size) {
    prefetch_ahead(haystack + i);
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + i + f.first));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + i + f.second));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (memcmp(haystack + at, needle, needle_size) == 0) return haystack + at;
      mask &= mask - 1;
    }
    i += 16;
  }
  return find_tail(haystack + i, size - i, needle, needle_size);
}

__attribute__((target("avx2"))) const char* find_avx2(const char* haystack, size_t size,
                                                      const char* needle, size_t needle_size,
                                                      Filter f) {
  const __m256i first = _mm256_set1_epi8(needle[f.first]);
  const __m256i second = _mm256_set1_epi8(needle[f.second]);
  size_t i = 0;
  while (i + needle_size + 31 <= size) {
    prefetch_ahead(haystack + i);
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(haystack + i + f.first));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(haystack + i + f.second));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (memcmp(haystack + at, needle, needle_size) == 0) return haystack + at;
      mask &= mask - 1;
    }
    i += 32;
  }
  return find_sse2(haystack + i, size - i, needle, needle_size, f);
}

#endif

}  // namespace

const char* find_bytes(const char* haystack, size_t size, const char* needle, size_t needle_size) {
  if (needle_size == 0) return haystack;
  if (needle_size > size) return nullptr;
  if (needle_size == 1) return static_cast<const char*>(memchr(haystack, needle[0], size));
#if defined(__x86_64__)
  Filter f = choose_filter(needle, needle_size);
  return have_avx2() ? find_avx2(haystack, size, needle, needle_size, f)
                     : find_sse2(haystack, size, needle, needle_size, f);
#else
  return find_tail(haystack, size, needle, needle_size);
#endif
}

}  // namespace klammerer
