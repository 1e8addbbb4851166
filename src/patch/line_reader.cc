#include "patch/line_reader.h"

#include <cerrno>
#include <cstring>

namespace klammerer {

LineReader::LineReader(ByteReader& in, Progress& progress, size_t block_size)
    : in_(in), progress_(progress), block_size_(block_size < 16 ? 16 : block_size) {
  buffer_.resize(block_size_);
}

bool LineReader::refill(size_t pattern_size) {
  if (at_end_ || failed_) return false;
  // Keep the unread tail at the front, and room for a whole block after it.
  if (begin_ > 0) {
    memmove(buffer_.data(), buffer_.data() + begin_, available());
    end_ -= begin_;
    begin_ = 0;
  }
  size_t wanted = end_ + std::max(block_size_, pattern_size);
  if (buffer_.size() < wanted) buffer_.resize(wanted);
  long n = in_.read(buffer_.data() + end_, buffer_.size() - end_);
  if (n < 0) {
    failed_ = true;
    read_error_ = errno;
    return false;
  }
  if (n == 0) {
    at_end_ = true;
    // The last line without a newline is one more line, and the read that
    // finds the end shows its own dot.
    progress_.dots((lines_.open_line() ? 1 : 0) + 1);
    return false;
  }
  uint64_t before = lines_.newlines();
  lines_.add(buffer_.data() + end_, static_cast<size_t>(n));
  progress_.dots(lines_.newlines() - before);
  end_ += static_cast<size_t>(n);
  return true;
}

ScanResult LineReader::finish(ByteSink& sink) {
  if (failed_) return ScanResult::READ_FAILED;
  if (!sink.put(buffer_.data() + begin_, available())) return ScanResult::SINK_FAILED;
  begin_ = end_;
  return ScanResult::AT_END;
}

ScanResult LineReader::scan_to(std::string_view pattern, ByteSink& sink) {
  bool can_match = !pattern.empty() && pattern.find('\n') == std::string_view::npos;
  size_t keep = can_match ? pattern.size() - 1 : 0;
  for (;;) {
    const char* base = buffer_.data() + begin_;
    if (can_match && available() >= pattern.size()) {
      const void* hit = memmem(base, available(), pattern.data(), pattern.size());
      if (hit != nullptr) {
        size_t before = static_cast<const char*>(hit) - base;
        if (!sink.put(base, before)) return ScanResult::SINK_FAILED;
        begin_ += before + pattern.size();
        return ScanResult::FOUND;
      }
    }
    // Everything but a possible beginning of the pattern is done with.
    if (available() > keep) {
      size_t done = available() - keep;
      if (!sink.put(base, done)) return ScanResult::SINK_FAILED;
      begin_ += done;
    }
    if (!refill(pattern.size())) return finish(sink);
  }
}

ScanResult LineReader::copy_line_rest(ByteSink& sink) {
  for (;;) {
    const char* base = buffer_.data() + begin_;
    const void* newline = available() > 0 ? memchr(base, '\n', available()) : nullptr;
    if (newline != nullptr) {
      size_t through = static_cast<const char*>(newline) - base + 1;
      if (!sink.put(base, through)) return ScanResult::SINK_FAILED;
      begin_ += through;
      return ScanResult::FOUND;
    }
    if (!sink.put(base, available())) return ScanResult::SINK_FAILED;
    begin_ = end_;
    if (!refill(0)) return finish(sink);
  }
}

}  // namespace klammerer
