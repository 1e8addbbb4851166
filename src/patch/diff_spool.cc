#include "patch/diff_spool.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace klammerer {

namespace {

enum Record : char { PREFIX = 'M', TEXT = 'T', PAGE = 'P', HEADER = 'H' };

std::string side(char sign, uint64_t start, uint64_t count) {
  // An empty side names the line before it.
  std::string s(1, sign);
  s += std::to_string(count == 0 && start > 0 ? start - 1 : start);
  if (count != 1) s.append(",").append(std::to_string(count));
  return s;
}

// Writes the lines of the diff under their prefix, gathered in a buffer:
// the prefix at the start of every line, and the note of a missing
// newline after the last line of a side that has none.
class LineWriter {
 public:
  static constexpr size_t BUFFER_SIZE = 64 * 1024;

  explicit LineWriter(ByteSink& out) : out_(out), buffer_(new char[BUFFER_SIZE]) {}

  Outcome set_prefix(char prefix) {
    if (prefix_ != 0 && line_open_) {
      if (Outcome o = raw("\n\\ No newline at end of file\n"); !ok(o)) return o;
    }
    line_open_ = false;
    prefix_ = prefix;
    return Outcome::OK;
  }

  Outcome lines(const char* data, size_t size) {
    if (prefix_ == 0) return raw(std::string_view(data, size));
    while (size > 0) {
      if (!line_open_) {
        if (Outcome o = raw(std::string_view(&prefix_, 1)); !ok(o)) return o;
        line_open_ = true;
      }
      const void* newline = memchr(data, '\n', size);
      size_t n = newline == nullptr
                     ? size
                     : static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
      if (Outcome o = raw(std::string_view(data, n)); !ok(o)) return o;
      if (newline != nullptr) line_open_ = false;
      data += n;
      size -= n;
    }
    return Outcome::OK;
  }

  Outcome raw(std::string_view bytes) {
    if (used_ + bytes.size() > BUFFER_SIZE) {
      if (Outcome o = flush(); !ok(o)) return o;
      if (bytes.size() >= BUFFER_SIZE) return out_.put(bytes);
    }
    memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return Outcome::OK;
  }

  Outcome flush() {
    Outcome o = used_ > 0 ? out_.put(buffer_.get(), used_) : Outcome::OK;
    used_ = 0;
    return o;
  }

 private:
  ByteSink& out_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  char prefix_ = 0;
  bool line_open_ = false;
};

// Passes the page's bytes on as lines of the diff.
class LinesSink final : public ByteSink {
 public:
  explicit LinesSink(LineWriter& writer) : writer_(writer) {}
  using ByteSink::put;
  Outcome put(const char* data, size_t size) override { return writer_.lines(data, size); }

 private:
  LineWriter& writer_;
};

}  // namespace

std::string hunk_header(const HunkLines& lines) {
  return "@@ " + side('-', lines.old_start, lines.old_count) + " " +
         side('+', lines.new_start, lines.new_count) + " @@\n";
}

Outcome DiffSpool::append(const void* data, size_t size) {
  if (!ok(failed_)) return failed_;
  if (!spilled_ && memory_.size() + size <= memory_limit_) {
    memory_.append(static_cast<const char*>(data), size);
    size_ += size;
    return Outcome::OK;
  }
  if (!spilled_) {
    // Past the limit everything goes to the scratch file, the memory part
    // first, and the memory is given back.
    scratch_ = platform::create_scratch_file();
    failed_ = scratch_.is_open() ? scratch_.write_all_at(0, memory_.data(), memory_.size(),
                                                         Outcome::SCRATCH_FAILED)
                                 : Outcome::SCRATCH_FAILED;
    if (!ok(failed_)) return failed_;
    std::string().swap(memory_);
    spilled_ = true;
  }
  failed_ =
      scratch_.write_all_at(size_, static_cast<const char*>(data), size, Outcome::SCRATCH_FAILED);
  if (ok(failed_)) size_ += size;
  return failed_;
}

Outcome DiffSpool::overwrite(uint64_t at, const void* data, size_t size) {
  if (!ok(failed_)) return failed_;
  if (!spilled_) {
    memcpy(memory_.data() + at, data, size);
    return Outcome::OK;
  }
  failed_ =
      scratch_.write_all_at(at, static_cast<const char*>(data), size, Outcome::SCRATCH_FAILED);
  return failed_;
}

Outcome DiffSpool::read(uint64_t at, void* data, size_t size) {
  if (!spilled_) {
    if (at + size > memory_.size()) return Outcome::SCRATCH_FAILED;
    memcpy(data, memory_.data() + at, size);
    return Outcome::OK;
  }
  char* to = static_cast<char*>(data);
  while (size > 0) {
    long got = scratch_.read_at(at, to, size);
    if (got <= 0) return Outcome::SCRATCH_FAILED;
    at += static_cast<uint64_t>(got);
    to += got;
    size -= static_cast<size_t>(got);
  }
  return Outcome::OK;
}

Outcome DiffSpool::prefix(char prefix) {
  open_text_ = UINT64_MAX;
  char record[2] = {PREFIX, prefix};
  return append(record, sizeof record);
}

Outcome DiffSpool::text(std::string_view bytes) {
  if (bytes.empty()) return Outcome::OK;
  uint64_t length = bytes.size();
  if (open_text_ != UINT64_MAX) {
    // Pieces put one after the other make one record.
    uint64_t before;
    if (Outcome o = read(open_text_, &before, sizeof before); !ok(o)) return o;
    length += before;
    if (Outcome o = overwrite(open_text_, &length, sizeof length); !ok(o)) return o;
    return append(bytes.data(), bytes.size());
  }
  char tag = TEXT;
  if (Outcome o = append(&tag, 1); !ok(o)) return o;
  open_text_ = size_;
  if (Outcome o = append(&length, sizeof length); !ok(o)) return o;
  return append(bytes.data(), bytes.size());
}

Outcome DiffSpool::page(uint64_t from, uint64_t to, uint64_t* to_at) {
  open_text_ = UINT64_MAX;
  char tag = PAGE;
  if (Outcome o = append(&tag, 1); !ok(o)) return o;
  if (Outcome o = append(&from, sizeof from); !ok(o)) return o;
  if (to_at != nullptr) *to_at = size_;
  return append(&to, sizeof to);
}

Outcome DiffSpool::set_to(uint64_t to_at, uint64_t to) { return overwrite(to_at, &to, sizeof to); }

Outcome DiffSpool::header(uint64_t& at) {
  open_text_ = UINT64_MAX;
  char tag = HEADER;
  if (Outcome o = append(&tag, 1); !ok(o)) return o;
  at = size_;
  HunkLines none;
  return append(&none, sizeof none);
}

Outcome DiffSpool::set_header(uint64_t at, const HunkLines& lines) {
  return overwrite(at, &lines, sizeof lines);
}

Outcome DiffSpool::take(DiffSpool& other) {
  if (!ok(other.failed_)) return other.failed_;
  open_text_ = UINT64_MAX;
  if (!other.spilled_) {
    if (Outcome o = append(other.memory_.data(), other.memory_.size()); !ok(o)) return o;
  } else {
    std::vector<char> block(256 * 1024);
    for (uint64_t at = 0; at < other.size_;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), other.size_ - at));
      if (Outcome o = other.read(at, block.data(), n); !ok(o)) return o;
      if (Outcome o = append(block.data(), n); !ok(o)) return o;
      at += n;
    }
    // The scratch file stays open for the next time, its space given back.
    if (!other.scratch_.truncate(0)) return Outcome::SCRATCH_FAILED;
  }
  other.memory_.clear();
  other.size_ = 0;
  other.open_text_ = UINT64_MAX;
  return Outcome::OK;
}

Outcome DiffSpool::replay(PageView& page, ByteSink& out) {
  if (!ok(failed_)) return failed_;
  LineWriter writer(out);
  LinesSink lines(writer);
  std::vector<char> block;
  uint64_t at = 0;
  while (at < size_) {
    char tag;
    if (Outcome o = read(at++, &tag, 1); !ok(o)) return o;
    Outcome o = Outcome::OK;
    switch (tag) {
      case PREFIX: {
        char prefix;
        o = read(at++, &prefix, 1);
        if (ok(o)) o = writer.set_prefix(prefix);
        break;
      }
      case HEADER: {
        HunkLines hunk;
        o = read(at, &hunk, sizeof hunk);
        at += sizeof hunk;
        if (ok(o)) o = writer.set_prefix(0);
        if (ok(o)) o = writer.raw(hunk_header(hunk));
        break;
      }
      case PAGE: {
        uint64_t range[2];
        o = read(at, range, sizeof range);
        at += sizeof range;
        if (ok(o)) o = page.copy(range[0], range[1], lines);
        break;
      }
      case TEXT: {
        uint64_t length;
        o = read(at, &length, sizeof length);
        at += sizeof length;
        if (!spilled_ && ok(o)) {
          o = writer.lines(memory_.data() + at, static_cast<size_t>(length));
          at += length;
          break;
        }
        block.resize(256 * 1024);
        while (ok(o) && length > 0) {
          size_t n = length < block.size() ? static_cast<size_t>(length) : block.size();
          o = read(at, block.data(), n);
          if (ok(o)) o = writer.lines(block.data(), n);
          at += n;
          length -= n;
        }
        break;
      }
      default:
        o = Outcome::SCRATCH_FAILED;
    }
    if (!ok(o)) return o;
  }
  if (Outcome o = writer.set_prefix(0); !ok(o)) return o;
  return writer.flush();
}

}  // namespace klammerer
