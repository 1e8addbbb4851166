/*
 * Counts newlines in a block of bytes and carries the line state of a stream across blocks. One
 * dispatcher picks the widest vector loop the processor has, and each loop passes its leftover
 * bytes to the next narrower one. The running counter adds these totals chunk by chunk, so chunks
 * must arrive in stream order.
 */
#include "patch/line_count.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>

#include "patch/cpu_features.h"

namespace klammerer {

namespace {

uint64_t count_newlines_plain(const char* data, size_t size) {
  uint64_t count = 0;
  for (size_t i = 0; i < size; ++i) count += (data[i] == '\n');
  return count;
}

#if defined(__x86_64__)

// Byte counters in a vector register overflow after 255 steps; they are
// summed into 64-bit lanes before that.
uint64_t count_newlines_sse2(const char* data, size_t size) {
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  uint64_t count = 0;
  size_t i = 0;
  while (size - i >= 16) {
    size_t steps = std::min<size_t>((size - i) / 16, 255);
    __m128i counters = zero;
    for (size_t s = 0; s < steps; ++s, i += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      // A match sets the byte to 0xFF, which is -1, so subtracting it adds one to that counter.
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, newline));
    }
    __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  return count + count_newlines_plain(data + i, size - i);
}

// Only this function is built for AVX2, so call it only after have_avx2() has said yes; elsewhere
// its instructions would fault.
__attribute__((target("avx2"))) uint64_t count_newlines_avx2(const char* data, size_t size) {
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  uint64_t count = 0;
  size_t i = 0;
  while (size - i >= 64) {
    size_t steps = std::min<size_t>((size - i) / 64, 255);
    __m256i a = zero, b = zero;
    for (size_t s = 0; s < steps; ++s, i += 64) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
      __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
      a = _mm256_sub_epi8(a, _mm256_cmpeq_epi8(x, newline));
      b = _mm256_sub_epi8(b, _mm256_cmpeq_epi8(y, newline));
    }
    __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero));
    count += static_cast<uint64_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<uint64_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<uint64_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<uint64_t>(_mm256_extract_epi64(sums, 3));
  }
  // With 100 bytes, one step here takes 64, two SSE2 steps take 32 and the plain loop takes 4.
  return count + count_newlines_sse2(data + i, size - i);
}

#endif

}  // namespace

uint64_t count_newlines(const char* data, size_t size) {
#if defined(__x86_64__)
  return have_avx2() ? count_newlines_avx2(data, size) : count_newlines_sse2(data, size);
#else
  return count_newlines_plain(data, size);
#endif
}

void LineCounter::add(const char* data, size_t size) {
  // An empty chunk has no last byte to look at and must leave open_line_ as it was.
  if (size == 0) return;
  newlines_ += count_newlines(data, size);
  // Overwritten, not accumulated: "ab" then "c\n" gives one line after either chunk.
  open_line_ = data[size - 1] != '\n';
}

}  // namespace klammerer
