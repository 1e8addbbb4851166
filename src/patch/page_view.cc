#include "patch/page_view.h"

#include <cstring>

#include "patch/line_count.h"

namespace klammerer {

PageView::PageView(PositionedReader& page, size_t block_size)
    : page_(page), block_size_(block_size < 16 ? 16 : block_size), block_(new char[block_size_]) {}

Outcome PageView::load(uint64_t offset) {
  // Blocks on fixed boundaries, so that a walk backwards reads each once.
  block_offset_ = offset / block_size_ * block_size_;
  filled_ = 0;
  loaded_ = false;
  while (filled_ < block_size_) {
    long got =
        page_.read_at(block_offset_ + filled_, block_.get() + filled_, block_size_ - filled_);
    if (got < 0) return Outcome::SOURCE_UNREADABLE;
    if (got == 0) break;
    filled_ += static_cast<size_t>(got);
  }
  loaded_ = true;
  if (filled_ < block_size_ && block_offset_ + filled_ < seen_end_) {
    seen_end_ = block_offset_ + filled_;
  }
  return same_as_before();
}

namespace {

uint64_t fingerprint(const char* data, size_t size) {
  // Fletcher's sums over words of eight bytes, in four lanes that the
  // compiler keeps apart: the second sum weighs each word by its place,
  // so that bytes moved differ as well as bytes changed. The size too, so
  // that a block cut short or grown differs.
  uint64_t sum[4] = {}, weighed[4] = {};
  size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    uint64_t words[4];
    memcpy(words, data + i, 32);
    for (int lane = 0; lane < 4; ++lane) {
      sum[lane] += words[lane];
      weighed[lane] += sum[lane];
    }
  }
  uint64_t tail = 0;
  for (; i < size; ++i) tail = tail * 257 + static_cast<unsigned char>(data[i]) + 1;
  constexpr uint64_t K = 0x9e3779b97f4a7c15u;
  uint64_t h = size * K ^ tail;
  for (int lane = 0; lane < 4; ++lane) {
    h = (h ^ sum[lane]) * K;
    h = (h ^ weighed[lane]) * K;
    h ^= h >> 29;
  }
  return h | 1;
}

}  // namespace

Outcome PageView::same_as_before() {
  uint64_t index = block_offset_ / block_size_;
  uint64_t print = fingerprint(block_.get(), filled_);
  if (index < fingerprints_.size() && fingerprints_[index] != 0) {
    return fingerprints_[index] == print ? Outcome::OK : Outcome::CHANGED_DURING_RUN;
  }
  if (index >= fingerprints_.size()) fingerprints_.resize(static_cast<size_t>(index) + 1, 0);
  fingerprints_[index] = print;
  return Outcome::OK;
}

Outcome PageView::end_unchanged() {
  if (seen_end_ == UINT64_MAX) return Outcome::OK;
  char byte;
  long got = page_.read_at(seen_end_, &byte, 1);
  if (got < 0) return Outcome::SOURCE_UNREADABLE;
  return got == 0 ? Outcome::OK : Outcome::CHANGED_DURING_RUN;
}

Outcome PageView::bytes_at(uint64_t offset, const char*& data, size_t& size) {
  if (!loaded_ || offset < block_offset_ || offset >= block_offset_ + filled_) {
    // A block that ends short is the end of the page: nothing to read again.
    bool past_end = loaded_ && filled_ < block_size_ && offset >= block_offset_ + filled_ &&
                    offset < block_offset_ + block_size_;
    if (!past_end) {
      if (Outcome o = load(offset); !ok(o)) return o;
    }
  }
  size_t inside = static_cast<size_t>(offset - block_offset_);
  if (offset < block_offset_ || inside >= filled_) {
    data = nullptr;
    size = 0;
    return Outcome::OK;
  }
  data = block_.get() + inside;
  size = filled_ - inside;
  return Outcome::OK;
}

Outcome PageView::agreeing(uint64_t offset, const char* data, size_t size, size_t& same) {
  same = 0;
  while (same < size) {
    const char* page;
    size_t n;
    if (Outcome o = bytes_at(offset + same, page, n); !ok(o)) return o;
    if (n == 0) break;
    if (n > size - same) n = size - same;
    size_t i = 0;
    if (memcmp(page, data + same, n) == 0) {
      i = n;
    } else {
      while (page[i] == data[same + i]) ++i;
    }
    same += i;
    if (i < n) break;
  }
  return Outcome::OK;
}

Outcome PageView::newlines(uint64_t from, uint64_t to, uint64_t& count) {
  count = 0;
  while (from < to) {
    const char* data;
    size_t n;
    if (Outcome o = bytes_at(from, data, n); !ok(o)) return o;
    if (n == 0) return Outcome::SOURCE_UNREADABLE;  // shorter than the patcher read it
    if (n > to - from) n = static_cast<size_t>(to - from);
    count += count_newlines(data, n);
    from += n;
  }
  return Outcome::OK;
}

Outcome PageView::line_end(uint64_t offset, uint64_t& end) {
  for (;;) {
    const char* data;
    size_t n;
    if (Outcome o = bytes_at(offset, data, n); !ok(o)) return o;
    if (n == 0) break;
    const void* newline = memchr(data, '\n', n);
    if (newline != nullptr) {
      offset += static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
      break;
    }
    offset += n;
  }
  end = offset;
  return Outcome::OK;
}

Outcome PageView::line_start(uint64_t offset, uint64_t floor, uint64_t& start) {
  // Backwards a block at a time: the start of the block holding the byte
  // before `offset`, then that block searched from its end.
  while (offset > floor) {
    const char* data;
    size_t n;
    uint64_t block = (offset - 1) / block_size_ * block_size_;
    if (block < floor) block = floor;
    if (Outcome o = bytes_at(block, data, n); !ok(o)) return o;
    size_t upto = static_cast<size_t>(offset - block);
    if (n < upto) return Outcome::SOURCE_UNREADABLE;
    while (upto > 0 && data[upto - 1] != '\n') --upto;
    if (upto > 0) {
      start = block + upto;
      return Outcome::OK;
    }
    offset = block;
  }
  start = floor;
  return Outcome::OK;
}

Outcome PageView::lines_after(uint64_t from, unsigned count, uint64_t& end, unsigned& got) {
  got = 0;
  end = from;
  while (got < count) {
    uint64_t next;
    if (Outcome o = line_end(end, next); !ok(o)) return o;
    if (next == end) break;
    end = next;
    ++got;
  }
  return Outcome::OK;
}

Outcome PageView::lines_before(uint64_t to, uint64_t floor, unsigned count, uint64_t& start,
                               unsigned& got) {
  got = 0;
  start = to;
  // `start` is a line start: the line before it ends with the byte before.
  while (got < count && start > floor) {
    if (Outcome o = line_start(start - 1, floor, start); !ok(o)) return o;
    ++got;
  }
  return Outcome::OK;
}

Outcome PageView::copy(uint64_t from, uint64_t to, ByteSink& out) {
  while (from < to) {
    const char* data;
    size_t n;
    if (Outcome o = bytes_at(from, data, n); !ok(o)) return o;
    if (n == 0) return Outcome::SOURCE_UNREADABLE;
    if (n > to - from) n = static_cast<size_t>(to - from);
    if (Outcome o = out.put(data, n); !ok(o)) return o;
    from += n;
  }
  return Outcome::OK;
}

}  // namespace klammerer
