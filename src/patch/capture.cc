/*
 * Gathers bytes in memory until a put would pass the limit, then moves them to a scratch file,
 * where later puts follow until reset(). A nonzero in_scratch_ marks that state and is also the
 * next write offset.
 */
#include "patch/capture.h"

#include <vector>

namespace klammerer {

void Capture::reset() {
  memory_.clear();
  // Give the disk space of a large section back at once.
  if (in_scratch_ > 0) (void)scratch_.truncate(0);
  in_scratch_ = 0;
  failed_ = Outcome::OK;
  lines_.reset();
}

Outcome Capture::put(const char* data, size_t size) {
  // A failure sticks: later puts return it, uncounted, until reset().
  if (!ok(failed_)) return failed_;
  lines_.add(data, size);
  // With a limit of 10 and 8 bytes held, a put of 2 stays here; one of 3 sends all 11 to scratch.
  if (in_scratch_ == 0 && memory_.size() + size <= memory_limit_) {
    memory_.append(data, size);
    return Outcome::OK;
  }
  // Past the limit everything goes to the scratch file, the memory part first.
  if (in_scratch_ == 0 && !memory_.empty()) {
    if (Outcome o = write_to_scratch(memory_.data(), memory_.size()); !ok(o)) return o;
    memory_.clear();
  }
  return write_to_scratch(data, size);
}

Outcome Capture::write_to_scratch(const char* data, size_t size) {
  if (!scratch_.is_open()) scratch_ = platform::create_scratch_file();
  failed_ = scratch_.is_open()
                ? scratch_.write_all_at(in_scratch_, data, size, Outcome::SCRATCH_FAILED)
                : Outcome::SCRATCH_FAILED;
  if (ok(failed_)) in_scratch_ += size;
  return failed_;
}

Outcome Capture::replay(ByteSink& sink) {
  if (in_scratch_ == 0) return sink.put(memory_);
  std::vector<char> block(256 * 1024);
  for (uint64_t offset = 0; offset < in_scratch_;) {
    // Bounded by in_scratch_, since a failed truncate in reset() may leave older bytes beyond it.
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), in_scratch_ - offset));
    long n = scratch_.read_at(offset, block.data(), want);
    // Zero fails too: the loop would never advance.
    if (n <= 0) return Outcome::SCRATCH_FAILED;
    if (Outcome o = sink.put(block.data(), static_cast<size_t>(n)); !ok(o)) return o;
    offset += static_cast<uint64_t>(n);
  }
  return Outcome::OK;
}

}  // namespace klammerer
