// Byte streams the patcher reads from and writes to. The engine only sees
// these interfaces, so the same code runs over files and over memory.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace klammerer {

// A source of bytes. read() returns the number of bytes stored, 0 at the end,
// or -1 on failure (errno tells why).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual long read(char* buffer, size_t capacity) = 0;
  // A descriptor whose file may be mapped instead of read, at its current
  // offset, or -1. Reading through the mapping then bypasses read().
  virtual int mappable_fd() const { return -1; }
};

// A consumer of bytes. put() returns false when the bytes could not be taken.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool put(const char* data, size_t size) = 0;
  bool put(std::string_view bytes) { return put(bytes.data(), bytes.size()); }
  // Like put(), but the bytes stay readable where they are until the next
  // release(), so a sink may keep a reference instead of a copy.
  virtual bool lend(const char* data, size_t size) { return put(data, size); }
  // Whether lend() may keep references; only such a sink is ever lent to,
  // and it must outlive the lender.
  virtual bool keeps_lent() const { return false; }
  // The memory lent so far is about to be reused; false if bytes held until
  // now could not be taken after all.
  virtual bool release() { return true; }
};

// Receives the progress dots: one for every line the classic line-by-line
// reading would have read, plus one for each read that found the end.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void dots(uint64_t count) = 0;
};

class DiscardSink final : public ByteSink {
 public:
  bool put(const char*, size_t) override { return true; }
};

class StringSink final : public ByteSink {
 public:
  bool put(const char* data, size_t size) override {
    bytes.append(data, size);
    return true;
  }
  std::string bytes;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes, size_t max_chunk = SIZE_MAX)
      : bytes_(bytes), max_chunk_(max_chunk) {}
  long read(char* buffer, size_t capacity) override;

 private:
  std::string_view bytes_;
  size_t max_chunk_;
};

class CountingProgress final : public Progress {
 public:
  void dots(uint64_t count) override { total += count; }
  uint64_t total = 0;
};

// Reads a file descriptor it does not own; retries on EINTR.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  long read(char* buffer, size_t capacity) override;
  int mappable_fd() const override { return fd_; }

 private:
  int fd_;
};

// Buffered writer on a file descriptor it does not own. Small pieces are
// gathered in a buffer; large pieces that are lent are written from where
// they stand, together with the buffered ones in one writev(2), and large
// pieces that are put go straight to write(2). Every write is checked; after
// the first failure all further puts fail and error() keeps the errno.
class FdWriter final : public ByteSink {
 public:
  explicit FdWriter(int fd, size_t buffer_size = 256 * 1024);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  using ByteSink::put;
  bool put(const char* data, size_t size) override;
  bool lend(const char* data, size_t size) override;
  bool keeps_lent() const override { return true; }
  bool release() override { return flush(); }
  bool flush();
  int error() const { return error_; }

 private:
  // Lent pieces shorter than this are copied: a reference costs more.
  static constexpr size_t MIN_LENT = 4096;
  static constexpr int MAX_PIECES = 64;

  bool write_pieces();
  void add_piece(const char* data, size_t size);

  int fd_;
  char* buffer_;
  size_t capacity_;
  size_t used_ = 0;     // bytes of buffer_ in pieces_
  size_t pending_ = 0;  // bytes in pieces_
  int pieces_used_ = 0;
  struct iovec pieces_[MAX_PIECES];
  int error_ = 0;
};

// Counts the lines of a byte stream the way a line-by-line reader sees them:
// every newline ends one, and bytes after the last newline make one more.
class LineCounter {
 public:
  void add(const char* data, size_t size);
  uint64_t lines() const { return newlines_ + (open_line_ ? 1 : 0); }
  uint64_t newlines() const { return newlines_; }
  bool open_line() const { return open_line_; }
  void reset() { newlines_ = 0, open_line_ = false; }

 private:
  uint64_t newlines_ = 0;
  bool open_line_ = false;
};

uint64_t count_newlines(const char* data, size_t size);

// The first occurrence of `needle` in `haystack`, or nullptr; as memmem,
// but it filters candidates on the needle's two rarest bytes, 16 or 32
// positions at a time, which suits markers in markup full of '<' and '-'.
const char* find_bytes(const char* haystack, size_t size, const char* needle, size_t needle_size);

}  // namespace klammerer
