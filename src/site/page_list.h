// The list of pages a run patches: names separated by NUL bytes or by
// newlines, read as they arrive, one at a time, so that a list of any
// length costs one block of memory.
#pragma once

#include <memory>
#include <string>

#include "platform/outcome.h"
#include "platform/platform.h"

namespace klammerer {

enum class ListSeparator { NUL, NEWLINE };

class PageList {
 public:
  static constexpr size_t BLOCK_SIZE = 64 * 1024;

  PageList(platform::File file, ListSeparator separator);

  // "-" is standard input. LIST_UNREADABLE when the list cannot be opened.
  static Outcome open(const std::string& path, ListSeparator separator,
                      std::unique_ptr<PageList>& list);

  // The next name, verbatim, as the argument a command line would give
  // for it: `more` false at the end of the list. A last name without its
  // separator counts; an empty one is a name too. LIST_UNREADABLE when a
  // read fails.
  Outcome next(platform::Argument& page, bool& more);

 private:
  bool fill();
  // Appends the bytes of the next name to `name`, which may hold the
  // first ones already.
  Outcome next_bytes(std::string& name, bool& more);
  // Two bytes a character: the separator is a whole character.
  bool take_wide(std::string& name);

  // Where next() stands with name_: given out, being taken from the
  // list, or whole and not yet given out.
  enum class NameState { GIVEN, TAKING, WHOLE };

  platform::File file_;
  char separator_;
  bool drop_cr_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  bool encoding_known_ = false;
  platform::ListEncoding encoding_ = platform::ListEncoding::BYTES;
  std::string name_;
  NameState state_ = NameState::GIVEN;
  bool more_ = false;
};

}  // namespace klammerer
