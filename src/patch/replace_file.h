// The replace file of "/r" and "/nr": read once, then written out for every
// section with the section's old content where the first token line holds
// the token. The output and the dots are those of reading the file anew for
// each section line by line. Nothing is kept per token: a small file is kept
// without its tokens, a large one is read again by the same rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "patch/capture.h"
#include "patch/charset_rule.h"
#include "patch/marked_text.h"
#include "patch/streams.h"
#include "platform/platform.h"

namespace klammerer {

inline constexpr std::string_view ORIGINAL_TEXT_TOKEN = "<!--ORIGINALTEXT-->";

class ReplaceFile {
 public:
  // Files up to this size are kept in memory; larger ones are read again
  // for every section (pipes: from a scratch file), so that memory does not
  // grow with the file.
  static constexpr uint64_t MEMORY_LIMIT = 1024 * 1024;

  // Given `target`, a file that starts with a byte order mark is text in
  // the mark's encoding, written in the page's charset; without, or
  // without a mark, the file is written byte for byte.
  explicit ReplaceFile(std::string path, PageTarget* target = nullptr)
      : path_(std::move(path)), target_(target) {}

  bool loaded() const { return loaded_; }
  bool has_token() const { return tokens_ > 0; }

  // Whether the file is one that can be a replace file at all (a regular
  // file, a pipe, /dev/null): REPLACE_FILE_UNREADABLE for a device or the
  // like. Looks, opens nothing.
  static Outcome check_kind(const std::string& path);

  // Reads the file once; REPLACE_FILE_MISSING when it cannot be opened or
  // read, SCRATCH_FAILED when a large pipe's content cannot be put aside;
  // for a marked file REPLACE_FILE_INVALID or TEXT_NOT_REPRESENTABLE.
  Outcome load();
  // The same with the content given directly (tests, fuzzing).
  Outcome load_bytes(std::string bytes);

  // Writes one section's replacement; load() must have succeeded.
  Outcome write_replacement(Capture& capture, ByteSink& out, Progress& progress);

 private:
  void forget();
  Outcome read_once(platform::File& file);
  Outcome count_file();
  Outcome decode(std::string& bytes);
  Outcome find_mark();

  std::string path_;
  PageTarget* target_;
  TextMark mark_ = TextMark::NONE;  // of the file_ read again for each section
  platform::File file_;  // the file, or the scratch file, when the content is not in memory
  uint64_t file_size_ = 0;
  // The content without its tokens, when it is in memory, and where the
  // first token stood in it.
  std::string text_;
  size_t first_token_at_ = 0;
  uint64_t lines_ = 0;
  uint64_t tokens_ = 0;  // the lines that hold one
  bool loaded_ = false;
};

}  // namespace klammerer
