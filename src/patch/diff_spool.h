// A diff as it is made, kept until the run knows that it gets printed: a
// list of records, in memory while it is small and then in a nameless
// scratch file, so that memory stays bounded whatever the diff. Lines that
// stand in the page are kept as offsets and printed from the page itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "patch/page_view.h"
#include "patch/streams.h"
#include "platform/platform.h"

namespace klammerer {

// The line numbers of a hunk: first line and count, on each side.
struct HunkLines {
  uint64_t old_start = 0;
  uint64_t old_count = 0;
  uint64_t new_start = 0;
  uint64_t new_count = 0;
};

// "@@ -1,3 +1,4 @@" as diff -u writes it: a count of 1 is left out, and an
// empty side names the line before it.
std::string hunk_header(const HunkLines& lines);

class DiffSpool {
 public:
  static constexpr size_t DEFAULT_MEMORY_LIMIT = 1024 * 1024;

  explicit DiffSpool(size_t memory_limit = DEFAULT_MEMORY_LIMIT) : memory_limit_(memory_limit) {}

  bool empty() const { return size_ == 0; }

  // What the following lines begin with: ' ', '-' or '+', or 0 for text
  // printed as it is. A line of the side before that ends without a
  // newline is followed by "\ No newline at end of file".
  Outcome prefix(char prefix);
  // Bytes in the diff, each line under the current prefix.
  Outcome text(std::string_view bytes);
  Outcome text(const char* data, size_t size) { return text(std::string_view(data, size)); }
  // Bytes [from, to) of the page, each line under the current prefix.
  // `to_at`, if given, is where `to` is kept, for set_to().
  Outcome page(uint64_t from, uint64_t to, uint64_t* to_at = nullptr);
  Outcome set_to(uint64_t to_at, uint64_t to);
  // A hunk's header, its lines given later by set_header(); `at` is
  // where they are kept.
  Outcome header(uint64_t& at);
  Outcome set_header(uint64_t at, const HunkLines& lines);

  // Appends everything `other` holds (with no header or end to be set
  // later), and empties it.
  Outcome take(DiffSpool& other);

  // Prints the diff to `out`, the page's lines from `page`.
  Outcome replay(PageView& page, ByteSink& out);

 private:
  Outcome append(const void* data, size_t size);
  Outcome overwrite(uint64_t at, const void* data, size_t size);
  Outcome read(uint64_t at, void* data, size_t size);

  size_t memory_limit_;
  std::string memory_;
  platform::File scratch_;
  bool spilled_ = false;
  uint64_t size_ = 0;
  uint64_t open_text_ = UINT64_MAX;  // where the length of the last text record is
  Outcome failed_ = Outcome::OK;
};

}  // namespace klammerer
