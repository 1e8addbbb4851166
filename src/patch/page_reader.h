// Reads a page in large blocks and hands out its bytes in the pieces the
// patcher asks for: up to the next marker, or up to the end of the line.
// Nothing but one block (and a marker's length of carry-over) is held, so
// memory stays flat whatever the size of the file or of a line.
//
// A regular file of some size is mapped instead of read: the rest of the
// file at once where the address space allows, else a window at a time.
// The bytes are searched where they stand and lent to the sinks, so that
// they are copied once, into the output, as a plain copy of the file would.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "patch/line_count.h"
#include "patch/streams.h"
#include "platform/platform.h"

namespace klammerer {

// How a scan ended: OK with the pattern found (and consumed) or with the
// stream at its end (everything went to the sink), or a failure.
struct Scan {
  Outcome outcome;
  bool found;
};

class PageReader {
 public:
  static constexpr size_t DEFAULT_BLOCK_SIZE = 256 * 1024;
  // Files up to this size are read: a mapping costs more than it saves.
  static constexpr uint64_t MAP_THRESHOLD = 256 * 1024;

  // Dots go to `progress` as lines are read: one per line, and one more when
  // the end is reached, as a reader that reads line by line to the end shows.
  // A failed read answers `read_failure`. The bytes are handed out a
  // `map_window` at a time when mapped (rounded up to pages); 0 means the
  // default, and SIZE_MAX never maps.
  PageReader(ByteReader& in, Progress& progress, Outcome read_failure = Outcome::SOURCE_UNREADABLE,
             size_t block_size = DEFAULT_BLOCK_SIZE, size_t map_window = 0);
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // Passes the bytes before the first occurrence of `pattern` to `sink` and
  // consumes the pattern itself. Markers live within one line, so a pattern
  // that holds a newline never matches.
  Scan scan_to(std::string_view pattern, ByteSink& sink);

  // Passes the rest of the current line, its newline included, to `sink`.
  Scan copy_line_rest(ByteSink& sink);

  // Whether the bytes come from a mapping (for the tests).
  bool mapped() const { return mapping_.is_mapped(); }

 private:
  static constexpr size_t DEFAULT_MAP_WINDOW = 1024 * 1024;
  // How far the visible end of the whole mapping moves at a time: what the
  // search, the line count and the write pass over in turn stays in the
  // cache.
  static constexpr size_t VISIBLE_STEP = 256 * 1024;
  static constexpr int MAX_BORROWERS = 4;

  size_t available() const { return end_ - begin_; }
  // Makes more bytes available behind those still held; false at the end or
  // on failure.
  bool refill(size_t keep_room);
  bool refill_read(size_t keep_room);
  bool refill_mapped(size_t keep_room);
  size_t visible_step(size_t keep_room) const;
  bool map_from(uint64_t consumed, uint64_t visible, size_t keep_room);
  bool read_from(uint64_t consumed, uint64_t visible, size_t keep_room);
  void start_mapping();
  bool fail_read();
  bool fail_memory();
  // Counts the lines of the bytes up to `upto` not counted yet.
  void count_lines_upto(size_t upto);
  void reach_end();
  Scan finish(ByteSink& sink);
  Outcome hand_out(ByteSink& sink, const char* data, size_t size);
  // Takes back all lent bytes: the sinks that hold any must let go.
  Outcome release_all();

  ByteReader& in_;
  Progress& progress_;
  Outcome read_failure_;
  const char* data_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
  size_t block_size_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t counted_ = 0;  // bytes of data_ whose lines are counted
  bool started_ = false;
  bool at_end_ = false;
  Outcome failed_ = Outcome::OK;
  LineCounter lines_;

  // The mapping: bytes [map_offset_, map_offset_ + map_length_) of the file,
  // of which the first end_ are handed out so far.
  const platform::File* map_file_ = nullptr;
  platform::Mapping mapping_;
  size_t map_window_;
  size_t map_length_ = 0;
  uint64_t map_offset_ = 0;
  uint64_t file_size_ = 0;

  ByteSink* borrowers_[MAX_BORROWERS] = {};
  int borrower_count_ = 0;
};

}  // namespace klammerer
