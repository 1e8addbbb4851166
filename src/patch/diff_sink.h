// Makes a unified diff of the page against the patched page as the patcher
// streams it. The patched page is the page itself but for the sections'
// replacements, so only those are compared, each with the old content in
// the page; lines and context are found in the page, read a second time,
// and go into the diff as offsets. Nothing grows with the page or a line.
#pragma once

#include <cstdint>
#include <string>

#include "patch/diff_spool.h"
#include "patch/page_view.h"
#include "patch/streams.h"

namespace klammerer {

class DiffSink final : public ByteSink {
 public:
  // Unchanged lines around each change, as diff -u shows them; changes
  // with at most twice as many between them share a hunk.
  static constexpr unsigned CONTEXT = 3;

  // `file_lines` opens the diff ("--- a/... +++ b/..."); `memory_limit`
  // is that of the new lines held back (small ones let the tests reach
  // the scratch file).
  DiffSink(PageView& page, DiffSpool& spool, std::string file_lines,
           size_t memory_limit = DiffSpool::DEFAULT_MEMORY_LIMIT)
      : page_(page), spool_(spool), new_lines_(memory_limit), file_lines_(std::move(file_lines)) {}

  using ByteSink::put;
  Outcome put(const char* data, size_t size) override;
  Outcome begin_replacement(uint64_t old_size) override;
  Outcome end_replacement() override;
  // After the last put: the last hunk gets its context after it.
  Outcome finish();

  bool changed() const { return changed_; }

 private:
  // The first byte at which a replacement differs from the old content.
  Outcome diverge(uint64_t at);
  Outcome open_hunk(uint64_t change_start, uint64_t change_line);
  Outcome close_hunk();
  Outcome flush_new_lines();
  Outcome line_number(uint64_t line_start, uint64_t& line);
  Outcome last_byte(uint64_t from, uint64_t to, int& byte);

  PageView& page_;
  DiffSpool& spool_;
  // The new lines of the changes since the last unchanged line: diff -u
  // shows all old lines of adjacent changes before all their new ones.
  DiffSpool new_lines_;
  std::string file_lines_;
  bool changed_ = false;

  uint64_t position_ = 0;  // in the page, of the next byte put outside a replacement
  // The replacement under way: the old content [section_start_,
  // section_end_), of which the first `agreeing_` bytes were put again.
  bool replacing_ = false;
  uint64_t section_start_ = 0;
  uint64_t section_end_ = 0;
  uint64_t agreeing_ = 0;
  // Once it differs: from `change_start_` (a line start) on, the old lines
  // are replaced; the new ones are the page up to `diverged_at_`, then the
  // rest of the replacement (`new_size_` bytes, `new_newlines_` of them
  // newlines, the last `new_last_`), then the page from section_end_ on.
  bool diverged_ = false;
  uint64_t change_start_ = 0;
  uint64_t change_line_ = 0;  // its number, from 0
  uint64_t diverged_at_ = 0;
  uint64_t new_size_ = 0;
  uint64_t new_newlines_ = 0;
  char new_last_ = 0;
  uint64_t old_to_at_ = 0;  // where the end of the old lines is kept in the spool

  // The hunk under way, and the end of its last change (a line start, or
  // the end of the page) with that line's number.
  bool hunk_open_ = false;
  uint64_t header_at_ = 0;
  HunkLines hunk_;
  uint64_t last_end_ = 0;
  uint64_t last_end_line_ = 0;
  int64_t added_lines_ = 0;  // new minus old lines of all changes so far

  // Newlines counted in the page up to counted_to_.
  uint64_t counted_to_ = 0;
  uint64_t counted_newlines_ = 0;
};

}  // namespace klammerer
