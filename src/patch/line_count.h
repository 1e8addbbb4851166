// Counting lines the way a line-by-line reader sees them, for the dots.
#pragma once

#include <cstddef>
#include <cstdint>

namespace klammerer {

uint64_t count_newlines(const char* data, size_t size);

// Every newline ends a line, and bytes after the last newline make one more.
class LineCounter {
 public:
  void add(const char* data, size_t size);
  uint64_t lines() const { return newlines_ + (open_line_ ? 1 : 0); }
  uint64_t newlines() const { return newlines_; }
  bool open_line() const { return open_line_; }
  void reset() { newlines_ = 0, open_line_ = false; }

 private:
  uint64_t newlines_ = 0;
  bool open_line_ = false;
};

}  // namespace klammerer
