#include "patch/capture.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "patch/platform.h"

namespace klammerer {

Capture::Capture(size_t memory_limit) : memory_limit_(memory_limit) {}

Capture::~Capture() {
  if (spill_fd_ >= 0) close(spill_fd_);
}

void Capture::reset() {
  memory_.clear();
  // Give the disk space of a large section back at once.
  if (spilled_ > 0) (void)!ftruncate(spill_fd_, 0);
  spilled_ = 0;
  spill_failed_ = false;
  lines_.reset();
}

bool Capture::put(const char* data, size_t size) {
  if (spill_failed_) return false;
  lines_.add(data, size);
  if (spilled_ == 0 && memory_.size() + size <= memory_limit_) {
    memory_.append(data, size);
    return true;
  }
  // Past the limit everything goes to the spill file, the memory part first.
  if (spilled_ == 0 && !memory_.empty()) {
    if (!spill(memory_.data(), memory_.size())) return false;
    memory_.clear();
  }
  return spill(data, size);
}

bool Capture::spill(const char* data, size_t size) {
  if (spill_fd_ < 0) {
    spill_fd_ = platform::create_anonymous_temp_file();
    if (spill_fd_ < 0) {
      spill_failed_ = true;
      return false;
    }
  }
  while (size > 0) {
    ssize_t n = pwrite(spill_fd_, data, size, static_cast<off_t>(spilled_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      spill_failed_ = true;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    spilled_ += static_cast<uint64_t>(n);
  }
  return true;
}

Capture::Replay Capture::replay(ByteSink& sink) {
  if (spilled_ == 0) return sink.put(memory_) ? Replay::OK : Replay::SINK_FAILED;
  std::vector<char> block(256 * 1024);
  for (uint64_t offset = 0; offset < spilled_;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), spilled_ - offset));
    ssize_t n = pread(spill_fd_, block.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Replay::SPILL_FAILED;
    if (!sink.put(block.data(), static_cast<size_t>(n))) return Replay::SINK_FAILED;
    offset += static_cast<uint64_t>(n);
  }
  return Replay::OK;
}

}  // namespace klammerer
