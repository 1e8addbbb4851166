// The page read a second time at any offset, through one block of memory:
// what a diff needs to find lines and print them from the page itself
// instead of keeping them.
#pragma once

#include <cstdint>
#include <memory>

#include "patch/streams.h"
#include "platform/outcome.h"

namespace klammerer {

class PageView {
 public:
  static constexpr size_t DEFAULT_BLOCK_SIZE = 256 * 1024;

  explicit PageView(PositionedReader& page, size_t block_size = DEFAULT_BLOCK_SIZE);

  // The bytes from `offset` on that the block holds: at least one, or none
  // at the end of the page. SOURCE_UNREADABLE when the read fails.
  Outcome bytes_at(uint64_t offset, const char*& data, size_t& size);

  // How many of `size` bytes from `data` on agree with the page at `offset`.
  Outcome agreeing(uint64_t offset, const char* data, size_t size, size_t& same);
  Outcome newlines(uint64_t from, uint64_t to, uint64_t& count);
  // Where the line that holds `offset` ends: after its newline, or at the
  // end of the page.
  Outcome line_end(uint64_t offset, uint64_t& end);
  // Where the line that holds `offset` starts, but not before `floor`.
  Outcome line_start(uint64_t offset, uint64_t floor, uint64_t& start);
  // Up to `count` lines from the line start `from` on: where they end, and
  // how many there were before the end of the page.
  Outcome lines_after(uint64_t from, unsigned count, uint64_t& end, unsigned& got);
  // Up to `count` lines before the line start `to`, not before `floor`:
  // where they start, and how many there were.
  Outcome lines_before(uint64_t to, uint64_t floor, unsigned count, uint64_t& start, unsigned& got);
  // Gives bytes [from, to) of the page to `out`.
  Outcome copy(uint64_t from, uint64_t to, ByteSink& out);

 private:
  Outcome load(uint64_t offset);

  PositionedReader& page_;
  size_t block_size_;
  std::unique_ptr<char[]> block_;
  uint64_t block_offset_ = 0;
  size_t filled_ = 0;
  bool loaded_ = false;
};

}  // namespace klammerer
