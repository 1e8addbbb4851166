#include "patch/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace klammerer {

long MemoryReader::read(char* buffer, size_t capacity) {
  size_t n = std::min({capacity, bytes_.size(), max_chunk_});
  if (n > 0) memcpy(buffer, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return static_cast<long>(n);
}

long FdReader::read(char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0 || errno != EINTR) return n;
  }
}

FdWriter::FdWriter(int fd, size_t buffer_size)
    : fd_(fd), buffer_(static_cast<char*>(malloc(buffer_size))), capacity_(buffer_size) {
  if (buffer_ == nullptr) error_ = ENOMEM;
}

FdWriter::~FdWriter() { free(buffer_); }

bool FdWriter::write_all(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (n == 0) {
      error_ = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool FdWriter::flush() {
  if (error_ != 0) return false;
  bool ok = write_all(buffer_, used_);
  used_ = 0;
  return ok;
}

bool FdWriter::put(const char* data, size_t size) {
  if (error_ != 0) return false;
  if (size == 0) return true;
  if (size <= capacity_ - used_) {
    memcpy(buffer_ + used_, data, size);
    used_ += size;
    return true;
  }
  if (!flush()) return false;
  if (size >= capacity_) return write_all(data, size);
  memcpy(buffer_, data, size);
  used_ = size;
  return true;
}

uint64_t count_newlines(const char* data, size_t size) {
  // A plain loop that the compiler vectorises; memchr per line is slower on
  // pages with short lines.
  uint64_t count = 0;
  for (size_t i = 0; i < size; ++i) count += (data[i] == '\n');
  return count;
}

void LineCounter::add(const char* data, size_t size) {
  if (size == 0) return;
  newlines_ += count_newlines(data, size);
  open_line_ = data[size - 1] != '\n';
}

}  // namespace klammerer
