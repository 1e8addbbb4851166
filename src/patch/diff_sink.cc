#include "patch/diff_sink.h"

#include "patch/line_count.h"

namespace klammerer {

Outcome DiffSink::put(const char* data, size_t size) {
  if (size == 0) return Outcome::OK;
  if (!replacing_) {
    position_ += size;
    return Outcome::OK;
  }
  if (!diverged_) {
    // A replacement that starts as the old content did changes nothing yet.
    uint64_t left = section_end_ - section_start_ - agreeing_;
    size_t comparable = left < size ? static_cast<size_t>(left) : size;
    size_t same;
    if (Outcome o = page_.agreeing(section_start_ + agreeing_, data, comparable, same); !ok(o)) {
      return o;
    }
    agreeing_ += same;
    if (same == size) return Outcome::OK;
    if (Outcome o = diverge(section_start_ + agreeing_); !ok(o)) return o;
    data += same;
    size -= same;
  }
  new_size_ += size;
  new_newlines_ += count_newlines(data, size);
  new_last_ = data[size - 1];
  return new_lines_.text(data, size);
}

Outcome DiffSink::begin_replacement(uint64_t old_size) {
  replacing_ = true;
  diverged_ = false;
  section_start_ = position_;
  section_end_ = position_ + old_size;
  agreeing_ = 0;
  new_size_ = 0;
  new_newlines_ = 0;
  return Outcome::OK;
}

Outcome DiffSink::line_number(uint64_t line_start, uint64_t& line) {
  uint64_t more;
  if (Outcome o = page_.newlines(counted_to_, line_start, more); !ok(o)) return o;
  counted_newlines_ += more;
  counted_to_ = line_start;
  line = counted_newlines_;
  return Outcome::OK;
}

Outcome DiffSink::last_byte(uint64_t from, uint64_t to, int& byte) {
  byte = -1;
  if (to <= from) return Outcome::OK;
  const char* data;
  size_t n;
  if (Outcome o = page_.bytes_at(to - 1, data, n); !ok(o)) return o;
  if (n == 0) return Outcome::SOURCE_UNREADABLE;
  byte = static_cast<unsigned char>(data[0]);
  return Outcome::OK;
}

Outcome DiffSink::open_hunk(uint64_t change_start, uint64_t change_line) {
  if (!changed_) {
    changed_ = true;
    if (Outcome o = spool_.prefix(0); !ok(o)) return o;
    if (Outcome o = spool_.text(file_lines_); !ok(o)) return o;
  }
  // The context before never reaches back into the hunk before: more than
  // twice the context lies between them.
  uint64_t context_start;
  unsigned got;
  if (Outcome o = page_.lines_before(change_start, last_end_, CONTEXT, context_start, got);
      !ok(o)) {
    return o;
  }
  if (Outcome o = spool_.header(header_at_); !ok(o)) return o;
  hunk_open_ = true;
  hunk_.old_start = change_line - got + 1;
  hunk_.new_start = static_cast<uint64_t>(static_cast<int64_t>(hunk_.old_start) + added_lines_);
  hunk_.old_count = hunk_.new_count = got;
  if (Outcome o = spool_.prefix(' '); !ok(o)) return o;
  return spool_.page(context_start, change_start);
}

Outcome DiffSink::flush_new_lines() {
  if (new_lines_.empty()) return Outcome::OK;
  if (Outcome o = spool_.prefix('+'); !ok(o)) return o;
  return spool_.take(new_lines_);
}

Outcome DiffSink::close_hunk() {
  if (Outcome o = flush_new_lines(); !ok(o)) return o;
  uint64_t context_end;
  unsigned got;
  if (Outcome o = page_.lines_after(last_end_, CONTEXT, context_end, got); !ok(o)) return o;
  if (Outcome o = spool_.prefix(' '); !ok(o)) return o;
  if (Outcome o = spool_.page(last_end_, context_end); !ok(o)) return o;
  hunk_.old_count += got;
  hunk_.new_count += got;
  hunk_open_ = false;
  return spool_.set_header(header_at_, hunk_);
}

Outcome DiffSink::diverge(uint64_t at) {
  diverged_ = true;
  diverged_at_ = at;
  // The change takes whole lines: from the start of the line it begins in.
  if (Outcome o = page_.line_start(at, last_end_, change_start_); !ok(o)) return o;
  if (Outcome o = line_number(change_start_, change_line_); !ok(o)) return o;
  uint64_t between = change_line_ - last_end_line_;
  if (hunk_open_ && between == 0) {
    // Right after the change before: its new lines wait for these.
  } else if (hunk_open_ && between <= 2 * CONTEXT) {
    if (Outcome o = flush_new_lines(); !ok(o)) return o;
    if (Outcome o = spool_.prefix(' '); !ok(o)) return o;
    if (Outcome o = spool_.page(last_end_, change_start_); !ok(o)) return o;
    hunk_.old_count += between;
    hunk_.new_count += between;
  } else {
    if (hunk_open_) {
      if (Outcome o = close_hunk(); !ok(o)) return o;
    }
    if (Outcome o = open_hunk(change_start_, change_line_); !ok(o)) return o;
  }
  // The old lines' end is known at the end of the replacement.
  if (Outcome o = spool_.prefix('-'); !ok(o)) return o;
  if (Outcome o = spool_.page(change_start_, change_start_, &old_to_at_); !ok(o)) return o;
  return new_lines_.page(change_start_, at);
}

Outcome DiffSink::end_replacement() {
  replacing_ = false;
  position_ = section_end_;
  if (!diverged_) {
    if (agreeing_ == section_end_ - section_start_) return Outcome::OK;
    // The replacement is the old content cut short.
    if (Outcome o = diverge(section_start_ + agreeing_); !ok(o)) return o;
  }
  diverged_ = false;
  // The change ends where both sides end a line: at the section's end when
  // the old content and the new one end with a newline there, else where
  // the page's line goes on after the section.
  int old_last;
  if (Outcome o = last_byte(change_start_, section_end_, old_last); !ok(o)) return o;
  bool old_at_line_start = change_start_ == section_end_ || old_last == '\n';
  bool new_at_line_start = new_size_ > 0 ? new_last_ == '\n' : change_start_ == diverged_at_;
  uint64_t end = section_end_;
  if (!old_at_line_start || !new_at_line_start) {
    if (Outcome o = page_.line_end(section_end_, end); !ok(o)) return o;
  }
  uint64_t old_newlines, tail_newlines;
  if (Outcome o = page_.newlines(change_start_, end, old_newlines); !ok(o)) return o;
  if (Outcome o = page_.newlines(section_end_, end, tail_newlines); !ok(o)) return o;
  // A last line without a newline is a line too.
  int last;
  if (Outcome o = last_byte(change_start_, end, last); !ok(o)) return o;
  uint64_t old_lines = old_newlines + (last != -1 && last != '\n' ? 1 : 0);
  int new_last = last;
  if (end == section_end_) {
    if (new_size_ > 0) {
      new_last = static_cast<unsigned char>(new_last_);
    } else if (Outcome o = last_byte(change_start_, diverged_at_, new_last); !ok(o)) {
      return o;
    }
  }
  uint64_t new_lines = new_newlines_ + tail_newlines + (new_last != -1 && new_last != '\n' ? 1 : 0);
  if (Outcome o = spool_.set_to(old_to_at_, end); !ok(o)) return o;
  if (Outcome o = new_lines_.page(section_end_, end); !ok(o)) return o;
  hunk_.old_count += old_lines;
  hunk_.new_count += new_lines;
  added_lines_ += static_cast<int64_t>(new_lines) - static_cast<int64_t>(old_lines);
  last_end_ = end;
  last_end_line_ = change_line_ + old_newlines;
  counted_to_ = end;
  counted_newlines_ = last_end_line_;
  return Outcome::OK;
}

Outcome DiffSink::finish() { return hunk_open_ ? close_hunk() : Outcome::OK; }

}  // namespace klammerer
