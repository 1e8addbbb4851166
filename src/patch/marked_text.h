// A replace file that starts with a byte order mark is text in the mark's
// encoding: it is read without the mark, decoded, and written in the
// page's charset, piece by piece, so that its size does not matter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "patch/charset_rule.h"
#include "patch/streams.h"

namespace klammerer {

enum class TextMark { NONE, UTF8, UTF16LE, UTF16BE };

// The mark the first bytes show (at least three of them, where the file
// has them).
TextMark text_mark(std::string_view first_bytes);
size_t mark_size(TextMark mark);

// Decodes the text after a mark into UTF-8, as it comes in pieces.
class MarkDecoder {
 public:
  explicit MarkDecoder(TextMark mark) : mark_(mark) {}
  // False for a sequence the encoding does not have.
  bool feed(const char* data, size_t size, std::string& utf8);
  // False when the text ends inside a sequence.
  bool finish() const { return pending_.empty() && high_ == 0; }

 private:
  bool feed_utf8(const char* data, size_t size, std::string& utf8);
  bool feed_utf16(const char* data, size_t size, std::string& utf8);

  TextMark mark_;
  std::string pending_;  // the start of a sequence cut at a piece's end
  uint32_t high_ = 0;    // a UTF-16 high surrogate waiting for its partner
};

// Reads a marked text from its start, mark included, and gives it without
// the mark in the page's charset. A read that fails answers -1 with
// failure() telling why: REPLACE_FILE_INVALID for an invalid sequence,
// TEXT_NOT_REPRESENTABLE for a character the page's charset lacks, OK for
// a failed read of the file itself.
class MarkedReader final : public ByteReader {
 public:
  MarkedReader(ByteReader& raw, TextMark mark, PageTarget& target);
  long read(char* buffer, size_t capacity) override;
  Outcome failure() const { return failure_; }
  // The bytes of the file read so far, mark included.
  uint64_t raw_size() const { return raw_size_; }

 private:
  bool refill();

  ByteReader& raw_;
  size_t mark_left_;
  MarkDecoder decoder_;
  PageTarget& target_;
  std::string out_;
  size_t out_at_ = 0;
  uint64_t raw_size_ = 0;
  bool ended_ = false;
  Outcome failure_ = Outcome::OK;
};

}  // namespace klammerer
