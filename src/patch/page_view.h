// The page read a second time at any offset, through one block of memory:
// what a diff needs to find lines and print them from the page itself
// instead of keeping them. Each block's bytes are fingerprinted when it is
// first read; a block read again that differs (a page rewritten in place
// meanwhile, of any size) is CHANGED_DURING_RUN.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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
  // CHANGED_DURING_RUN when the page now goes on past the end it was seen
  // to have: a page made longer meanwhile.
  Outcome end_unchanged();

 private:
  Outcome load(uint64_t offset);
  Outcome same_as_before();

  PositionedReader& page_;
  size_t block_size_;
  std::unique_ptr<char[]> block_;
  uint64_t block_offset_ = 0;
  size_t filled_ = 0;
  bool loaded_ = false;
  // A fingerprint for each block read so far (0: not read), 8 bytes for
  // each block of the page.
  std::vector<uint64_t> fingerprints_;
  uint64_t seen_end_ = UINT64_MAX;
};

}  // namespace klammerer
