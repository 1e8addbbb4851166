// Reads a stream in large blocks and hands out its bytes in the pieces the
// patcher asks for: up to the next marker, or up to the end of the line.
// Nothing but one block (and a marker's length of carry-over) is held, so
// memory stays flat whatever the size of the file or of a line.
//
// A regular file of some size is mapped a window at a time instead of read:
// the bytes are searched where they stand and lent to the sinks, so that
// they are copied once, into the output, as a plain copy of the file would.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "patch/io.h"

namespace klammerer {

enum class ScanResult {
  FOUND,        // the pattern was found and consumed
  AT_END,       // the stream ended first; everything went to the sink
  READ_FAILED,  // the stream could not be read
  SINK_FAILED,  // the sink refused bytes
};

class LineReader {
 public:
  static constexpr size_t DEFAULT_BLOCK_SIZE = 256 * 1024;
  // Files up to this size are read: a mapping costs more than it saves.
  static constexpr uint64_t MAP_THRESHOLD = 256 * 1024;

  // Dots go to `progress` as lines are read: one per line, and one more when
  // the end is reached, as a reader that reads line by line to the end shows.
  // A mapped window is `map_window` bytes (rounded up to pages); 0 means the
  // default, and SIZE_MAX never maps.
  LineReader(ByteReader& in, Progress& progress, size_t block_size = DEFAULT_BLOCK_SIZE,
             size_t map_window = 0);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Passes the bytes before the first occurrence of `pattern` to `sink` and
  // consumes the pattern itself. Markers live within one line, so a pattern
  // that holds a newline never matches.
  ScanResult scan_to(std::string_view pattern, ByteSink& sink);

  // Passes the rest of the current line, its newline included, to `sink`.
  ScanResult copy_line_rest(ByteSink& sink);

  // errno of the failed read, after READ_FAILED.
  int read_error() const { return read_error_; }

  // Whether the bytes come from a mapping (for the tests).
  bool mapped() const { return map_base_ != nullptr; }

 private:
  static constexpr size_t DEFAULT_MAP_WINDOW = 1024 * 1024;
  static constexpr int MAX_BORROWERS = 4;

  size_t available() const { return end_ - begin_; }
  // Makes more bytes available behind those still held; false at the end or
  // on failure.
  bool refill(size_t keep_room);
  bool refill_read(size_t keep_room);
  bool refill_mapped(size_t keep_room);
  void start_mapping();
  void unmap();
  // Counts the lines of the bytes up to `upto` not counted yet.
  void settle(size_t upto);
  void at_end();
  ScanResult finish(ByteSink& sink);
  bool give(ByteSink& sink, const char* data, size_t size);
  // Takes back all lent bytes: the sinks that hold any must let go.
  bool release_all();

  ByteReader& in_;
  Progress& progress_;
  const char* data_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
  size_t block_size_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t counted_ = 0;  // bytes of data_ whose lines are counted
  bool started_ = false;
  bool at_end_ = false;
  bool failed_ = false;
  bool sink_failed_ = false;
  int read_error_ = 0;
  LineCounter lines_;

  // The mapping: the window [map_offset_, map_offset_ + map_size_) of the
  // file, of which the first end_ bytes are the file's.
  int map_fd_ = -1;
  size_t map_window_;
  char* map_base_ = nullptr;
  size_t map_size_ = 0;
  uint64_t map_offset_ = 0;
  uint64_t file_size_ = 0;
  int guard_slot_ = -1;

  ByteSink* borrowers_[MAX_BORROWERS] = {};
  int borrower_count_ = 0;
};

}  // namespace klammerer
