// The writer of the new page: a buffered sink on an open file it does not
// own. Small pieces are gathered in a buffer; large pieces that are lent
// are written from where they stand, together with the buffered ones in one
// gathered write, and large pieces that are put go straight out. Every
// write is checked; after the first failure all further puts fail alike.
#pragma once

#include <memory>

#include "patch/streams.h"
#include "platform/platform.h"

namespace klammerer {

class PageWriter final : public ByteSink {
 public:
  explicit PageWriter(platform::File& file, size_t buffer_size = 256 * 1024);

  using ByteSink::put;
  Outcome put(const char* data, size_t size) override;
  Outcome lend(const char* data, size_t size) override;
  bool keeps_lent() const override { return true; }
  Outcome release() override { return flush(); }
  Outcome flush();

 private:
  // Lent pieces shorter than this are copied: a reference costs more.
  static constexpr size_t MIN_LENT = 4096;
  static constexpr int MAX_PIECES = 64;

  void add_piece(const char* data, size_t size);

  platform::File& file_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  size_t used_ = 0;     // bytes of buffer_ in pieces_
  size_t pending_ = 0;  // bytes in pieces_
  int pieces_used_ = 0;
  platform::Piece pieces_[MAX_PIECES];
  Outcome failed_ = Outcome::OK;
};

}  // namespace klammerer
