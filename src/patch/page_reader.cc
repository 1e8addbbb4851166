#include "patch/page_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "patch/byte_search.h"

namespace klammerer {

namespace {

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

PageReader::PageReader(ByteReader& in, Progress& progress, Outcome read_failure, size_t block_size,
                       size_t map_window)
    : in_(in),
      progress_(progress),
      read_failure_(read_failure),
      block_size_(block_size < 16 ? 16 : block_size),
      map_window_(map_window == 0 ? DEFAULT_MAP_WINDOW : map_window) {}

PageReader::~PageReader() {
  count_lines_upto(end_);
  // No sink may keep a reference into the mapping once it is gone.
  release_all();
}

Outcome PageReader::release_all() {
  Outcome result = Outcome::OK;
  for (int i = 0; i < borrower_count_; ++i) {
    Outcome o = borrowers_[i]->release();
    if (ok(result)) result = o;
  }
  borrower_count_ = 0;
  return result;
}

Outcome PageReader::hand_out(ByteSink& sink, const char* data, size_t size) {
  if (size == 0) return Outcome::OK;
  // Lines are counted as their bytes are handed out, while they are still
  // in the cache from the search.
  count_lines_upto(static_cast<size_t>(data - data_) + size);
  if (!sink.keeps_lent()) return sink.put(data, size);
  int i = 0;
  while (i < borrower_count_ && borrowers_[i] != &sink) ++i;
  if (i == borrower_count_) {
    if (borrower_count_ == MAX_BORROWERS) {
      if (Outcome o = release_all(); !ok(o)) return o;
    }
    borrowers_[borrower_count_++] = &sink;
  }
  // Mapped bytes are the file's own at a known offset.
  if (map_file_ != nullptr) {
    return sink.lend_unchanged(data, size, map_offset_ + static_cast<uint64_t>(data - data_));
  }
  return sink.lend(data, size);
}

void PageReader::count_lines_upto(size_t upto) {
  if (upto <= counted_) return;
  uint64_t before = lines_.newlines();
  lines_.add(data_ + counted_, upto - counted_);
  progress_.dots(lines_.newlines() - before);
  counted_ = upto;
}

void PageReader::reach_end() {
  at_end_ = true;
  // The last line without a newline is one more line, and the read that
  // finds the end shows its own dot.
  progress_.dots((lines_.open_line() ? 1 : 0) + 1);
}

bool PageReader::fail_read() {
  failed_ = read_failure_;
  return false;
}

bool PageReader::fail_memory() {
  failed_ = Outcome::OUT_OF_MEMORY;
  return false;
}

void PageReader::start_mapping() {
  if (map_window_ == SIZE_MAX) return;
  const platform::File* file = in_.mappable();
  if (file == nullptr) return;
  platform::FileStatus status;
  uint64_t position = 0;
  if (!file->status(status) || !status.regular) return;
  map_window_ = round_up(map_window_, platform::Mapping::granularity());
  // A small page is read whatever the position: no need to ask for it.
  uint64_t smallest = std::min<uint64_t>(MAP_THRESHOLD, map_window_);
  if (status.size <= smallest || !file->position(position)) return;
  if (status.size <= position || status.size - position <= smallest) return;
  map_file_ = file;
  file_size_ = status.size;
  map_offset_ = position;
  begin_ = end_ = 0;
}

bool PageReader::refill(size_t keep_room) {
  if (at_end_ || !ok(failed_)) return false;
  count_lines_upto(end_);
  // Whatever was lent from the current bytes is taken back before they move.
  if (Outcome o = release_all(); !ok(o)) {
    failed_ = o;
    return false;
  }
  if (!started_) {
    started_ = true;
    start_mapping();
  }
  return map_file_ != nullptr ? refill_mapped(keep_room) : refill_read(keep_room);
}

bool PageReader::refill_read(size_t keep_room) {
  // Keep the unread tail at the front, and room for a whole block after it.
  if (begin_ > 0) {
    memmove(buffer_.get(), buffer_.get() + begin_, available());
    end_ -= begin_;
    begin_ = 0;
  }
  counted_ = end_;
  size_t wanted = end_ + std::max(block_size_, keep_room);
  if (buffer_size_ < wanted) {
    // A little more than one block, so that the carry-over does not make
    // every refill grow it.
    size_t size = std::max(wanted, block_size_ + block_size_ / 8);
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[size]);
    if (!bigger) return fail_memory();
    if (end_ > 0) memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    buffer_size_ = size;
  }
  data_ = buffer_.get();
  long n = in_.read(buffer_.get() + end_, buffer_size_ - end_);
  if (n < 0) return fail_read();
  if (n == 0) {
    reach_end();
    return false;
  }
  end_ += static_cast<size_t>(n);
  return true;
}

bool PageReader::refill_mapped(size_t keep_room) {
  if (mapping_.lost()) return fail_read();
  uint64_t consumed = map_offset_ + begin_;
  uint64_t visible = map_offset_ + end_;
  if (end_ < map_length_) {
    // The mapping reaches further: only the visible end moves, and the
    // pages already written out go.
    mapping_.done_with(begin_);
    end_ = static_cast<size_t>(std::min<uint64_t>(map_length_, end_ + visible_step(keep_room)));
    return true;
  }
  if (visible >= file_size_) {
    platform::FileStatus status;
    if (!map_file_->status(status)) return fail_read();
    if (status.size <= visible) {
      reach_end();
      return false;
    }
    file_size_ = status.size;
  }
  return map_from(consumed, visible, keep_room) || read_from(consumed, visible, keep_room);
}

size_t PageReader::visible_step(size_t keep_room) const {
  return std::max(std::min(map_window_, VISIBLE_STEP), keep_room);
}

bool PageReader::map_from(uint64_t consumed, uint64_t visible, size_t keep_room) {
  size_t unit = platform::Mapping::granularity();
  uint64_t offset = consumed / unit * unit;
  size_t tail = static_cast<size_t>(visible - offset);
  size_t step = std::max(map_window_, keep_room);
  // The whole rest, touched page by page as it is read; where the address
  // space has no room for it, a window that is read in at once.
  uint64_t rest = file_size_ - offset;
  platform::Mapping next;
  size_t length = rest <= SIZE_MAX ? static_cast<size_t>(rest) : 0;
  bool whole = length > 0 && next.map(*map_file_, offset, length);
  if (!whole) {
    length = static_cast<size_t>(std::min<uint64_t>(round_up(tail + step, unit), rest));
    if (!next.map(*map_file_, offset, length)) return false;
  }
  mapping_ = std::move(next);
  // A window is read in only once the old one is gone, so that the two
  // never count together.
  if (!whole) mapping_.read_in();
  map_offset_ = offset;
  map_length_ = length;
  data_ = mapping_.data();
  begin_ = static_cast<size_t>(consumed - offset);
  // A window is visible at once; the whole rest a step at a time.
  end_ = std::min(length, tail + (whole ? visible_step(keep_room) : step));
  counted_ = tail;
  return true;
}

bool PageReader::read_from(uint64_t consumed, uint64_t visible, size_t keep_room) {
  // No mapping after all: the bytes held so far move to a buffer and the
  // rest is read from where the mapping stopped.
  size_t held = static_cast<size_t>(visible - consumed);
  buffer_size_ = std::max(held + std::max(block_size_, keep_room), block_size_ + block_size_ / 8);
  buffer_.reset(new (std::nothrow) char[buffer_size_]);
  if (!buffer_) return fail_memory();
  if (held > 0) memcpy(buffer_.get(), data_ + begin_, held);
  mapping_.unmap();
  begin_ = 0;
  end_ = held;
  counted_ = held;
  data_ = buffer_.get();
  platform::File* file = const_cast<platform::File*>(map_file_);
  map_file_ = nullptr;
  if (!file->seek(visible)) return fail_read();
  return refill_read(keep_room);
}

Scan PageReader::finish(ByteSink& sink) {
  count_lines_upto(end_);
  if (!ok(failed_)) return {failed_, false};
  if (Outcome o = hand_out(sink, data_ + begin_, available()); !ok(o)) return {o, false};
  begin_ = end_;
  if (Outcome o = release_all(); !ok(o)) return {o, false};
  // Zeros that stood in for a part lost under the mapping went out too.
  if (mapping_.lost()) {
    fail_read();
    return {failed_, false};
  }
  return {Outcome::OK, false};
}

Scan PageReader::scan_to(std::string_view pattern, ByteSink& sink) {
  bool can_match = !pattern.empty() && pattern.find('\n') == std::string_view::npos;
  size_t keep = can_match ? pattern.size() - 1 : 0;
  for (;;) {
    const char* base = data_ + begin_;
    if (can_match && available() >= pattern.size()) {
      const char* hit = find_bytes(base, available(), pattern.data(), pattern.size());
      if (hit != nullptr) {
        size_t before = static_cast<size_t>(hit - base);
        if (Outcome o = hand_out(sink, base, before); !ok(o)) return {o, false};
        begin_ += before + pattern.size();
        return {Outcome::OK, true};
      }
    }
    // Everything but a possible beginning of the pattern is done with.
    if (available() > keep) {
      size_t done = available() - keep;
      if (Outcome o = hand_out(sink, base, done); !ok(o)) return {o, false};
      begin_ += done;
    }
    if (!refill(pattern.size())) return finish(sink);
  }
}

Scan PageReader::copy_line_rest(ByteSink& sink) {
  for (;;) {
    const char* base = data_ + begin_;
    const void* newline = available() > 0 ? memchr(base, '\n', available()) : nullptr;
    if (newline != nullptr) {
      size_t through = static_cast<size_t>(static_cast<const char*>(newline) - base) + 1;
      if (Outcome o = hand_out(sink, base, through); !ok(o)) return {o, false};
      begin_ += through;
      return {Outcome::OK, true};
    }
    if (Outcome o = hand_out(sink, base, available()); !ok(o)) return {o, false};
    begin_ = end_;
    if (!refill(0)) return finish(sink);
  }
}

}  // namespace klammerer
