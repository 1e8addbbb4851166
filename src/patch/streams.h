// Byte streams the patcher reads from and writes to. The engine only sees
// these interfaces, so the same code runs over files and over memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/outcome.h"
#include "platform/platform.h"

namespace klammerer {

// A source of bytes. read() returns the number of bytes stored, 0 at the
// end, or -1 on failure.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual long read(char* buffer, size_t capacity) = 0;
  // A file that may be mapped instead of read, from its current position,
  // or nullptr. Reading through the mapping then bypasses read().
  virtual const platform::File* mappable() const { return nullptr; }
};

// A consumer of bytes. put() answers OK, or why the bytes were not taken.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Outcome put(const char* data, size_t size) = 0;
  Outcome put(std::string_view bytes) { return put(bytes.data(), bytes.size()); }
  // Like put(), but the bytes stay readable where they are until the next
  // release(), so a sink may keep a reference instead of a copy.
  virtual Outcome lend(const char* data, size_t size) { return put(data, size); }
  // Like lend(), for bytes that stand unchanged at `offset` of the file the
  // reader maps: a sink that writes a copy of that file may share them.
  virtual Outcome lend_unchanged(const char* data, size_t size, uint64_t offset) {
    (void)offset;
    return lend(data, size);
  }
  // Whether lend() may keep references; only such a sink is ever lent to,
  // and it must outlive the lender.
  virtual bool keeps_lent() const { return false; }
  // The memory lent so far is about to be reused; answers why not when
  // bytes held until now could not be taken after all.
  virtual Outcome release() { return Outcome::OK; }
  // Everything put is a copy of the input, except what is put between
  // these two calls: that stands in place of the next `old_size` bytes of
  // the input (a section's old content). Only a sink that compares the
  // output with the input needs to know.
  virtual Outcome begin_replacement(uint64_t old_size) {
    (void)old_size;
    return Outcome::OK;
  }
  virtual Outcome end_replacement() { return Outcome::OK; }
};

// Bytes read at any offset, as a page is read a second time beside the
// patcher's own reading. read_at() returns the number of bytes stored, 0 at
// the end, or -1 on failure.
class PositionedReader {
 public:
  virtual ~PositionedReader() = default;
  virtual long read_at(uint64_t offset, char* buffer, size_t capacity) = 0;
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
  Outcome put(const char*, size_t) override { return Outcome::OK; }
};

class CountingProgress final : public Progress {
 public:
  void dots(uint64_t count) override { total += count; }
  uint64_t total = 0;
};

// Reads bytes held in memory, at most `max_chunk` a call.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes, size_t max_chunk = SIZE_MAX)
      : bytes_(bytes), max_chunk_(max_chunk) {}
  long read(char* buffer, size_t capacity) override;

 private:
  std::string_view bytes_;
  size_t max_chunk_;
};

// Reads an open file it does not own.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}
  long read(char* buffer, size_t capacity) override { return file_.read(buffer, capacity); }
  const platform::File* mappable() const override { return &file_; }

 private:
  platform::File& file_;
};

// An open file it does not own, read at offsets; its position is left alone.
class FilePositionedReader final : public PositionedReader {
 public:
  explicit FilePositionedReader(platform::File& file) : file_(file) {}
  long read_at(uint64_t offset, char* buffer, size_t capacity) override {
    return file_.read_at(offset, buffer, capacity);
  }

 private:
  platform::File& file_;
};

// Bytes held in memory, read at offsets, at most `max_chunk` a call.
class MemoryPositionedReader final : public PositionedReader {
 public:
  explicit MemoryPositionedReader(std::string_view bytes, size_t max_chunk = SIZE_MAX)
      : bytes_(bytes), max_chunk_(max_chunk) {}
  long read_at(uint64_t offset, char* buffer, size_t capacity) override;

 private:
  std::string_view bytes_;
  size_t max_chunk_;
};

}  // namespace klammerer
