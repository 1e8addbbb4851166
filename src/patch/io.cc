#include "patch/io.h"

#include <sys/uio.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace klammerer {

long MemoryReader::read(char* buffer, size_t capacity) {
  size_t n = std::min({capacity, bytes_.size(), max_chunk_});
  if (n > 0) memcpy(buffer, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return static_cast<long>(n);
}

long FdReader::read(char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0 || errno != EINTR) return n;
  }
}

FdWriter::FdWriter(int fd, size_t buffer_size)
    : fd_(fd), buffer_(static_cast<char*>(malloc(buffer_size))), capacity_(buffer_size) {
  if (buffer_ == nullptr) error_ = ENOMEM;
}

FdWriter::~FdWriter() { free(buffer_); }

bool FdWriter::write_pieces() {
  struct iovec* piece = pieces_;
  int left = pieces_used_;
  while (left > 0) {
    ssize_t n = ::writev(fd_, piece, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (n == 0) {
      error_ = EIO;
      return false;
    }
    // Skip what was written, which may end inside a piece.
    size_t done = static_cast<size_t>(n);
    while (left > 0 && done >= piece->iov_len) {
      done -= piece->iov_len;
      ++piece;
      --left;
    }
    if (left > 0) {
      piece->iov_base = static_cast<char*>(piece->iov_base) + done;
      piece->iov_len -= done;
    }
  }
  return true;
}

bool FdWriter::flush() {
  if (error_ != 0) return false;
  bool ok = write_pieces();
  pieces_used_ = 0;
  pending_ = 0;
  used_ = 0;
  return ok;
}

void FdWriter::add_piece(const char* data, size_t size) {
  if (pieces_used_ > 0) {
    struct iovec& last = pieces_[pieces_used_ - 1];
    if (static_cast<const char*>(last.iov_base) + last.iov_len == data) {
      last.iov_len += size;
      pending_ += size;
      return;
    }
  }
  pieces_[pieces_used_++] = {const_cast<char*>(data), size};
  pending_ += size;
}

bool FdWriter::put(const char* data, size_t size) {
  if (error_ != 0) return false;
  if (size == 0) return true;
  if (size > capacity_ - used_ || pieces_used_ == MAX_PIECES) {
    if (!flush()) return false;
    if (size >= capacity_) {
      // Too large to be worth a copy: written from where it stands.
      add_piece(data, size);
      return flush();
    }
  }
  memcpy(buffer_ + used_, data, size);
  add_piece(buffer_ + used_, size);
  used_ += size;
  return true;
}

bool FdWriter::lend(const char* data, size_t size) {
  if (size < MIN_LENT) return put(data, size);
  if (error_ != 0) return false;
  if (pieces_used_ == MAX_PIECES && !flush()) return false;
  add_piece(data, size);
  // Written while the bytes are still in the cache.
  if (pending_ >= capacity_) return flush();
  return true;
}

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
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, newline));
    }
    __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  return count + count_newlines_plain(data + i, size - i);
}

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
  return count + count_newlines_sse2(data + i, size - i);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

// How common a byte is in markup and text; the search filters on the
// needle's two least common bytes.
int commonness(unsigned char c) {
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
  return static_cast<const char*>(memmem(haystack, size, needle, needle_size));
}

#if defined(__x86_64__)

const char* find_sse2(const char* haystack, size_t size, const char* needle, size_t needle_size,
                      Filter f) {
  const __m128i first = _mm_set1_epi8(needle[f.first]);
  const __m128i second = _mm_set1_epi8(needle[f.second]);
  size_t i = 0;
  // Both loads of a step lie within the haystack, and so does every
  // candidate's whole needle.
  while (i + needle_size + 15 <= size) {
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

uint64_t count_newlines(const char* data, size_t size) {
#if defined(__x86_64__)
  return have_avx2() ? count_newlines_avx2(data, size) : count_newlines_sse2(data, size);
#else
  return count_newlines_plain(data, size);
#endif
}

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

void LineCounter::add(const char* data, size_t size) {
  if (size == 0) return;
  newlines_ += count_newlines(data, size);
  open_line_ = data[size - 1] != '\n';
}

}  // namespace klammerer
