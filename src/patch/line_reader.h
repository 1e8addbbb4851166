// Reads a stream in large blocks and hands out its bytes in the pieces the
// patcher asks for: up to the next marker, or up to the end of the line.
// Nothing but one block (and a marker's length of carry-over) is held, so
// memory stays flat whatever the size of the file or of a line.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "patch/io.h"

namespace klammerer {

enum class ScanResult {
  FOUND,         // the pattern was found and consumed
  AT_END,        // the stream ended first; everything went to the sink
  READ_FAILED,   // the stream could not be read
  SINK_FAILED,   // the sink refused bytes
};

class LineReader {
 public:
  static constexpr size_t DEFAULT_BLOCK_SIZE = 256 * 1024;

  // Dots go to `progress` as lines are read: one per line, and one more when
  // the end is reached, as a reader that reads line by line to the end shows.
  LineReader(ByteReader& in, Progress& progress, size_t block_size = DEFAULT_BLOCK_SIZE);

  // Passes the bytes before the first occurrence of `pattern` to `sink` and
  // consumes the pattern itself. Markers live within one line, so a pattern
  // that holds a newline never matches.
  ScanResult scan_to(std::string_view pattern, ByteSink& sink);

  // Passes the rest of the current line, its newline included, to `sink`.
  ScanResult copy_line_rest(ByteSink& sink);

  // errno of the failed read, after READ_FAILED.
  int read_error() const { return read_error_; }

 private:
  size_t available() const { return end_ - begin_; }
  // Reads more bytes behind those still held; false at the end or on failure.
  bool refill(size_t keep_room);
  ScanResult finish(ByteSink& sink);

  ByteReader& in_;
  Progress& progress_;
  std::vector<char> buffer_;
  size_t block_size_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  int read_error_ = 0;
  LineCounter lines_;
};

}  // namespace klammerer
