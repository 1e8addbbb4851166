#include "patch/page_writer.h"

#include <cstring>
#include <new>

namespace klammerer {

PageWriter::PageWriter(platform::File& file, size_t buffer_size)
    : file_(file), buffer_(new (std::nothrow) char[buffer_size]), capacity_(buffer_size) {
  if (!buffer_) failed_ = Outcome::OUT_OF_MEMORY;
}

Outcome PageWriter::flush() {
  if (!ok(failed_)) return failed_;
  if (pieces_used_ > 0)
    failed_ = file_.write_pieces(pieces_, pieces_used_, Outcome::SOURCE_UNWRITABLE);
  pieces_used_ = 0;
  pending_ = 0;
  used_ = 0;
  return failed_;
}

void PageWriter::add_piece(const char* data, size_t size) {
  if (pieces_used_ > 0) {
    platform::Piece& last = pieces_[pieces_used_ - 1];
    if (last.data + last.size == data) {
      last.size += size;
      pending_ += size;
      return;
    }
  }
  pieces_[pieces_used_++] = {data, size};
  pending_ += size;
}

Outcome PageWriter::put(const char* data, size_t size) {
  if (!ok(failed_)) return failed_;
  if (size == 0) return Outcome::OK;
  if (size > capacity_ - used_ || pieces_used_ == MAX_PIECES) {
    if (Outcome o = flush(); !ok(o)) return o;
    if (size >= capacity_) {
      // Too large to be worth a copy: written from where it stands.
      add_piece(data, size);
      return flush();
    }
  }
  memcpy(buffer_.get() + used_, data, size);
  add_piece(buffer_.get() + used_, size);
  used_ += size;
  return Outcome::OK;
}

Outcome PageWriter::lend(const char* data, size_t size) {
  if (size < MIN_LENT) return put(data, size);
  if (!ok(failed_)) return failed_;
  if (pieces_used_ == MAX_PIECES) {
    if (Outcome o = flush(); !ok(o)) return o;
  }
  add_piece(data, size);
  // Written while the bytes are still in the cache.
  if (pending_ >= capacity_) return flush();
  return Outcome::OK;
}

}  // namespace klammerer
