#include "patch/page_writer.h"

#include <cstring>
#include <new>

namespace klammerer {

namespace {

// Beyond this a block size is no block the writer would share.
constexpr size_t LARGEST_BLOCK = 1024 * 1024;

uint64_t round_down(uint64_t n, uint64_t unit) { return n / unit * unit; }
uint64_t round_up(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

PageWriter::PageWriter(platform::File& file, size_t buffer_size, const platform::File* source)
    : file_(file),
      source_(source),
      buffer_(new (std::nothrow) char[buffer_size]),
      capacity_(buffer_size) {
  if (!buffer_) failed_ = Outcome::OUT_OF_MEMORY;
  if (source_ == nullptr) sharing_ = Sharing::OFF;
}

// --- the pieces ------------------------------------------------------------

void PageWriter::add_piece(const char* data, size_t size) {
  end_ += size;
  pending_ += size;
  if (pieces_used_ > 0) {
    platform::Piece& last = pieces_[pieces_used_ - 1];
    if (last.data + last.size == data) {
      last.size += size;
      return;
    }
  }
  pieces_[pieces_used_++] = {data, size};
}

Outcome PageWriter::write_pieces() {
  if (!ok(failed_)) return failed_;
  if (pieces_used_ > 0) {
    failed_ = file_.write_pieces(pieces_, pieces_used_, Outcome::SOURCE_UNWRITABLE);
  }
  written_ += pending_;
  clone_end_ = written_;
  pieces_used_ = 0;
  pending_ = 0;
  used_ = 0;
  return failed_;
}

void PageWriter::drop_front(uint64_t size) {
  int first = 0;
  while (first < pieces_used_ && pieces_[first].size <= size) {
    size -= pieces_[first].size;
    pending_ -= pieces_[first].size;
    ++first;
  }
  if (first < pieces_used_ && size > 0) {
    pieces_[first].data += size;
    pieces_[first].size -= static_cast<size_t>(size);
    pending_ -= static_cast<size_t>(size);
  }
  memmove(pieces_, pieces_ + first, sizeof pieces_[0] * static_cast<size_t>(pieces_used_ - first));
  pieces_used_ -= first;
  if (pieces_used_ == 0) used_ = 0;
}

Outcome PageWriter::write_front(uint64_t size) {
  if (size == 0) return failed_;
  platform::Piece front[MAX_PIECES];
  int count = 0;
  uint64_t left = size;
  while (count < pieces_used_ && left > 0) {
    size_t take = pieces_[count].size < left ? pieces_[count].size : static_cast<size_t>(left);
    front[count] = {pieces_[count].data, take};
    left -= take;
    ++count;
  }
  failed_ = file_.write_pieces(front, count, Outcome::SOURCE_UNWRITABLE);
  drop_front(size);
  written_ += size;
  clone_end_ = written_;
  return failed_;
}

// --- sharing ----------------------------------------------------------------

bool PageWriter::sharing_possible(uint64_t source_offset) {
  if (sharing_ == Sharing::OFF) return false;
  if (block_ == 0) {
    block_ = source_->block_size();
    if (block_ == 0 || block_ > LARGEST_BLOCK) {
      sharing_ = Sharing::OFF;
      return false;
    }
  }
  return source_offset % block_ == end_ % block_;
}

void PageWriter::restart_run() {
  // What was written of the run is out of reach; the rest may still share.
  run_source_ += end_ - run_start_;
  run_start_ = end_;
}

bool PageWriter::source_reaches(uint64_t end) const {
  platform::FileStatus status;
  return source_->status(status) && status.size >= end;
}

Outcome PageWriter::clone_pending() {
  uint64_t length = clone_end_ - written_;
  if (length == 0) return failed_;
  uint64_t from = run_source_ + (written_ - run_start_);
  switch (file_.clone_from(*source_, from, written_, length)) {
    case platform::CloneResult::DONE:
      written_ = clone_end_;
      return failed_;
    case platform::CloneResult::INVALID:
      // Cloning worked before, so the range is refused for what it
      // reaches: beyond the old page's end only where another program cut
      // it short; else the limit on the size of files, or a clone that
      // stopped part way, is a write that failed.
      failed_ =
          source_reaches(from + length) ? Outcome::SOURCE_UNWRITABLE : Outcome::CHANGED_DURING_RUN;
      return failed_;
    default:
      failed_ = Outcome::SOURCE_UNWRITABLE;
      return failed_;
  }
}

Outcome PageWriter::share_whole_blocks() {
  uint64_t whole_end = round_down(end_, block_);
  if (run_shares_) {
    if (whole_end > clone_end_) {
      drop_front(whole_end - clone_end_);
      clone_end_ = whole_end;
    }
    return failed_;
  }
  uint64_t whole_start = round_up(run_start_, block_);
  if (whole_end < whole_start || whole_end - whole_start < SHARE_THRESHOLD) {
    // Not yet worth a clone; written while the bytes are still in the cache.
    if (pending_ >= capacity_) {
      if (Outcome o = write_pieces(); !ok(o)) return o;
      restart_run();
    }
    return failed_;
  }
  // The partial block before the first whole one goes out as a write.
  if (Outcome o = write_front(whole_start - written_); !ok(o)) return o;
  if (sharing_ == Sharing::UNKNOWN) {
    // The first clone is tried while its bytes can still be written
    // instead.
    uint64_t from = run_source_ + (whole_start - run_start_);
    switch (file_.clone_from(*source_, from, whole_start, whole_end - whole_start)) {
      case platform::CloneResult::DONE:
        sharing_ = Sharing::ON;
        drop_front(whole_end - whole_start);
        written_ = clone_end_ = whole_end;
        run_shares_ = true;
        return failed_;
      case platform::CloneResult::UNSUPPORTED:
      case platform::CloneResult::INVALID:
        sharing_ = Sharing::OFF;
        run_open_ = false;
        return failed_;
      case platform::CloneResult::FAILED:
        failed_ = Outcome::SOURCE_UNWRITABLE;
        return failed_;
    }
  }
  drop_front(whole_end - whole_start);
  clone_end_ = whole_end;
  run_shares_ = true;
  return failed_;
}

Outcome PageWriter::end_run() {
  if (!run_open_) return failed_;
  run_open_ = false;
  run_shares_ = false;
  return clone_pending();
}

bool PageWriter::carry_tail() {
  // Less than a block: the run's bytes after its last whole block.
  if (!carry_) {
    carry_.reset(new (std::nothrow) char[block_]);
    if (!carry_) return false;
  }
  size_t n = 0;
  for (int i = 0; i < pieces_used_; ++i) {
    memmove(carry_.get() + n, pieces_[i].data, pieces_[i].size);
    n += pieces_[i].size;
  }
  pieces_used_ = 0;
  used_ = 0;
  if (n > 0) pieces_[pieces_used_++] = {carry_.get(), n};
  return true;
}

Outcome PageWriter::let_go_of_lent() {
  if (!ok(failed_)) return failed_;
  if (run_shares_) {
    if (carry_tail()) return failed_;
    // No room for the carry: the run ends here.
    if (Outcome o = end_run(); !ok(o)) return o;
    return write_pieces();
  }
  // A run that does not share has no clone pending.
  if (Outcome o = write_pieces(); !ok(o)) return o;
  if (run_open_) restart_run();
  return failed_;
}

// --- the sink -----------------------------------------------------------------

Outcome PageWriter::put(const char* data, size_t size) {
  if (!ok(failed_)) return failed_;
  if (size == 0) return Outcome::OK;
  if (Outcome o = end_run(); !ok(o)) return o;
  if (size > capacity_ - used_ || pieces_used_ == MAX_PIECES) {
    if (Outcome o = write_pieces(); !ok(o)) return o;
    if (size >= capacity_) {
      // Too large to be worth a copy: written from where it stands.
      add_piece(data, size);
      return write_pieces();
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
  if (Outcome o = end_run(); !ok(o)) return o;
  if (pieces_used_ == MAX_PIECES) {
    if (Outcome o = write_pieces(); !ok(o)) return o;
  }
  add_piece(data, size);
  // Written while the bytes are still in the cache.
  if (pending_ >= capacity_) return write_pieces();
  return Outcome::OK;
}

Outcome PageWriter::lend_unchanged(const char* data, size_t size, uint64_t offset) {
  if (!ok(failed_)) return failed_;
  if (size == 0) return Outcome::OK;
  if (sharing_ == Sharing::OFF) return lend(data, size);
  bool continues = run_open_ && offset == run_source_ + (end_ - run_start_);
  if (!continues) {
    if (Outcome o = end_run(); !ok(o)) return o;
    if (!sharing_possible(offset)) return lend(data, size);
    run_open_ = true;
    run_start_ = end_;
    run_source_ = offset;
  }
  if (pieces_used_ == MAX_PIECES) {
    if (Outcome o = let_go_of_lent(); !ok(o)) return o;
    if (!run_open_) return lend(data, size);
  }
  add_piece(data, size);
  return share_whole_blocks();
}

Outcome PageWriter::release() { return let_go_of_lent(); }

Outcome PageWriter::flush() {
  if (Outcome o = end_run(); !ok(o)) return o;
  return write_pieces();
}

}  // namespace klammerer
