#include "site/page_list.h"

#include <cstring>

namespace klammerer {

PageList::PageList(platform::File file, ListSeparator separator)
    : file_(std::move(file)),
      separator_(separator == ListSeparator::NUL ? '\0' : '\n'),
      drop_cr_(separator == ListSeparator::NEWLINE && platform::list_lines_end_in_cr_lf()),
      buffer_(new char[BLOCK_SIZE]) {}

Outcome PageList::open(const std::string& path, ListSeparator separator,
                       std::unique_ptr<PageList>& list) {
  platform::File file = path == "-" ? platform::standard_input() : platform::open_for_reading(path);
  if (!file.is_open()) return Outcome::LIST_UNREADABLE;
  list = std::make_unique<PageList>(std::move(file), separator);
  return Outcome::OK;
}

bool PageList::fill() {
  long n = file_.read(buffer_.get(), BLOCK_SIZE);
  if (n < 0) return false;
  begin_ = 0;
  end_ = static_cast<size_t>(n);
  at_end_ = n == 0;
  // A byte order mark, where the system reads one, says how the names are
  // written; a pipe may hand it over a byte at a time, so the first bytes
  // are read until they tell.
  while (!encoding_known_) {
    encoding_known_ =
        platform::list_encoding(buffer_.get(), end_, at_end_, separator_, encoding_, begin_);
    if (encoding_known_) break;
    n = file_.read(buffer_.get() + end_, BLOCK_SIZE - end_);
    if (n < 0) return false;
    end_ += static_cast<size_t>(n);
    at_end_ = n == 0;
  }
  return true;
}

Outcome PageList::next(platform::Argument& page, bool& more) {
  // After a failed allocation the call is made again and goes on where
  // it stopped: the bytes taken stay in name_, and a name that was whole
  // already is not read again.
  if (state_ == NameState::GIVEN) {
    name_.clear();
    state_ = NameState::TAKING;
  }
  if (state_ == NameState::TAKING) {
    Outcome o = next_bytes(name_, more_);
    if (!ok(o)) return o;
    state_ = NameState::WHOLE;
  }
  more = more_;
  if (more) page = platform::list_name(name_, encoding_);
  state_ = NameState::GIVEN;
  return Outcome::OK;
}

bool PageList::take_wide(std::string& name) {
  while (begin_ < end_) {
    name += buffer_[begin_];
    ++begin_;
    size_t n = name.size();
    if (n % 2 != 0 || name[n - 1] != '\0' || name[n - 2] != separator_) continue;
    name.resize(n - 2);
    n -= 2;
    if (drop_cr_ && n >= 2 && name[n - 2] == '\r' && name[n - 1] == '\0') name.resize(n - 2);
    return true;
  }
  return false;
}

Outcome PageList::next_bytes(std::string& name, bool& more) {
  for (;;) {
    if (begin_ == end_) {
      if (at_end_) break;
      if (!fill()) return Outcome::LIST_UNREADABLE;
      continue;
    }
    if (encoding_ == platform::ListEncoding::UTF16LE) {
      if (!take_wide(name)) continue;
      more = true;
      return Outcome::OK;
    }
    const char* from = buffer_.get() + begin_;
    size_t size = end_ - begin_;
    const void* hit = memchr(from, separator_, size);
    if (hit == nullptr) {
      name.append(from, size);
      begin_ = end_;
      continue;
    }
    size_t length = static_cast<size_t>(static_cast<const char*>(hit) - from);
    name.append(from, length);
    begin_ += length + 1;
    if (drop_cr_ && !name.empty() && name.back() == '\r') name.pop_back();
    more = true;
    return Outcome::OK;
  }
  // The end: a last name without its separator still counts.
  more = !name.empty();
  return Outcome::OK;
}

}  // namespace klammerer
