// The writer of the new page: a buffered sink on an open file it does not
// own. Small pieces are gathered in a buffer; large pieces that are lent
// are written from where they stand, together with the buffered ones in one
// gathered write, and large pieces that are put go straight out. Every
// write is checked; after the first failure all further puts fail alike.
//
// Given the old page as `source` (the file the page reader maps), bytes
// handed on unchanged from it (lend_unchanged, with their offset there)
// whose offset in the new page is the same as in the old one modulo the
// file system's block size are not written where whole blocks of them can
// be shared with the old page instead: an unbroken run of them is
// gathered, its whole blocks cloned in one call when the run ends, and
// only the partial blocks at its ends are written. A run shorter than
// SHARE_THRESHOLD is written. Where the first clone is not supported, the
// writer writes everything from then on, as without a source; a later
// clone that fails fails the writer.
#pragma once

#include <memory>

#include "patch/streams.h"
#include "platform/platform.h"

namespace klammerer {

class PageWriter final : public ByteSink {
 public:
  static constexpr size_t DEFAULT_BUFFER_SIZE = 256 * 1024;

  explicit PageWriter(platform::File& file, size_t buffer_size = DEFAULT_BUFFER_SIZE,
                      const platform::File* source = nullptr);

  using ByteSink::put;
  Outcome put(const char* data, size_t size) override;
  Outcome lend(const char* data, size_t size) override;
  Outcome lend_unchanged(const char* data, size_t size, uint64_t offset) override;
  bool keeps_lent() const override { return true; }
  Outcome release() override;
  // Everything handed over so far goes to the file; call it once at the end.
  Outcome flush();

  // Whole blocks a run must hold before they are cloned: below it one call
  // costs more than the write (bench/clone_cost measures both).
  static constexpr uint64_t SHARE_THRESHOLD = 64 * 1024;

 private:
  // Lent pieces shorter than this are copied: a reference costs more.
  static constexpr size_t MIN_LENT = 4096;
  static constexpr int MAX_PIECES = 64;

  enum class Sharing { UNKNOWN, ON, OFF };

  void add_piece(const char* data, size_t size);
  Outcome write_pieces();
  // Writes the first `size` bytes of the pieces, or drops them.
  Outcome write_front(uint64_t size);
  void drop_front(uint64_t size);
  bool sharing_possible(uint64_t source_offset);
  Outcome share_whole_blocks();
  Outcome clone_pending();
  // Whether the old page still holds its bytes up to `end`.
  bool source_reaches(uint64_t end) const;
  Outcome end_run();
  // The pieces written, or kept in carry_ while a run shares, so that no
  // lent memory is referenced any more; the run goes on.
  Outcome let_go_of_lent();
  bool carry_tail();
  void restart_run();

  platform::File& file_;
  const platform::File* source_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  size_t used_ = 0;     // bytes of buffer_ in pieces_
  size_t pending_ = 0;  // bytes in pieces_
  int pieces_used_ = 0;
  platform::Piece pieces_[MAX_PIECES];
  Outcome failed_ = Outcome::OK;

  // The new page: [0, written_) is in the file, [written_, clone_end_) is
  // to be cloned from the source, and the pieces follow up to end_.
  uint64_t written_ = 0;
  uint64_t clone_end_ = 0;
  uint64_t end_ = 0;

  Sharing sharing_ = Sharing::UNKNOWN;
  size_t block_ = 0;
  // The run of unchanged bytes that ends at end_: from run_start_, which is
  // source offset run_source_ of the source. run_shares_: blocks of it are
  // cloned or to be cloned, up to clone_end_.
  bool run_open_ = false;
  bool run_shares_ = false;
  uint64_t run_start_ = 0;
  uint64_t run_source_ = 0;
  // The partial block after clone_end_, kept over a release().
  std::unique_ptr<char[]> carry_;
};

}  // namespace klammerer
