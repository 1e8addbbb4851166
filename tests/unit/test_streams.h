// Streams for the tests and the fuzzer: a sink that collects what it is
// given, and a sink and a reader that fail on purpose.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "patch/streams.h"
#include "platform/outcome.h"
#include "platform/platform.h"

namespace klammerer {

// Everything a file holds, read from its start.
inline std::string read_back(platform::File& file) {
  std::string written;
  char block[65536];
  for (long n; (n = file.read_at(written.size(), block, sizeof block)) > 0;) {
    written.append(block, static_cast<size_t>(n));
  }
  return written;
}

// So that GoogleTest shows an outcome as its number, not as raw bytes.
inline void PrintTo(Outcome o, std::ostream* os) {
  *os << "Outcome(" << static_cast<int>(o) << ")";
}

class StringSink final : public ByteSink {
 public:
  using ByteSink::put;
  Outcome put(const char* data, size_t size) override {
    bytes.append(data, size);
    return Outcome::OK;
  }
  std::string bytes;
};

// Takes bytes until it has taken `limit`, then refuses every put that does
// not fit, as the page writer does when the disk is full.
class LimitedSink final : public ByteSink {
 public:
  explicit LimitedSink(size_t limit) : limit_(limit) {}
  using ByteSink::put;
  Outcome put(const char* data, size_t size) override {
    if (bytes.size() + size > limit_) return Outcome::SOURCE_UNWRITABLE;
    bytes.append(data, size);
    return Outcome::OK;
  }
  std::string bytes;

 private:
  size_t limit_;
};

// Hands out the first `good` bytes, at most `chunk` a read, then fails
// instead of reporting the end.
class FailingReader final : public ByteReader {
 public:
  explicit FailingReader(std::string_view bytes = {}, size_t good = 0, size_t chunk = SIZE_MAX)
      : inner_(bytes.substr(0, std::min(good, bytes.size())), chunk) {}
  long read(char* buffer, size_t capacity) override {
    long n = inner_.read(buffer, capacity);
    return n == 0 ? -1 : n;
  }

 private:
  MemoryReader inner_;
};

}  // namespace klammerer
