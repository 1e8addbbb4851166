#include "patch/marked_text.h"

#include <cstring>
#include <memory>

#include "platform/utf8.h"

namespace klammerer {

TextMark text_mark(std::string_view first) {
  if (first.substr(0, 3) == "\xEF\xBB\xBF") return TextMark::UTF8;
  if (first.substr(0, 2) == "\xFF\xFE") return TextMark::UTF16LE;
  if (first.substr(0, 2) == "\xFE\xFF") return TextMark::UTF16BE;
  return TextMark::NONE;
}

size_t mark_size(TextMark mark) {
  switch (mark) {
    case TextMark::NONE:
      return 0;
    case TextMark::UTF8:
      return 3;
    case TextMark::UTF16LE:
    case TextMark::UTF16BE:
      return 2;
  }
  return 0;
}

bool MarkDecoder::feed(const char* data, size_t size, std::string& utf8) {
  return mark_ == TextMark::UTF8 ? feed_utf8(data, size, utf8) : feed_utf16(data, size, utf8);
}

namespace {

// The length of the sequence a lead byte starts, 0 for none.
size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

}  // namespace

bool MarkDecoder::feed_utf8(const char* data, size_t size, std::string& utf8) {
  std::string joined;
  std::string_view text(data, size);
  if (!pending_.empty()) {
    joined.swap(pending_);
    joined.append(text);
    text = joined;
  }
  size_t at = 0;
  size_t valid_from = 0;
  uint32_t c;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    size_t start = at;
    if (next_utf8(text, at, c)) continue;
    // A sequence cut by the end of the piece waits for the next one.
    size_t length = sequence_length(static_cast<unsigned char>(text[start]));
    if (length == 0 || text.size() - start >= length) return false;
    for (size_t i = start + 1; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return false;
    }
    utf8.append(text.substr(valid_from, start - valid_from));
    pending_ = std::string(text.substr(start));
    return true;
  }
  utf8.append(text.substr(valid_from));
  return true;
}

bool MarkDecoder::feed_utf16(const char* data, size_t size, std::string& utf8) {
  size_t at = 0;
  auto unit_at = [&](unsigned char a, unsigned char b) -> uint32_t {
    return mark_ == TextMark::UTF16LE ? (a | (b << 8)) : ((a << 8) | b);
  };
  while (at < size) {
    uint32_t unit;
    if (!pending_.empty()) {
      unit = unit_at(static_cast<unsigned char>(pending_[0]), static_cast<unsigned char>(data[at]));
      pending_.clear();
      at += 1;
    } else if (size - at >= 2) {
      unit =
          unit_at(static_cast<unsigned char>(data[at]), static_cast<unsigned char>(data[at + 1]));
      at += 2;
    } else {
      pending_.assign(1, data[at]);
      break;
    }
    if (high_ != 0) {
      if (unit < 0xDC00 || unit > 0xDFFF) return false;
      append_utf8(utf8, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
      high_ = 0;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    } else {
      append_utf8(utf8, unit);
    }
  }
  return true;
}

MarkedReader::MarkedReader(ByteReader& raw, TextMark mark, PageTarget& target)
    : raw_(raw), mark_left_(mark_size(mark)), decoder_(mark), target_(target) {}

bool MarkedReader::refill() {
  constexpr size_t PIECE = 64 * 1024;
  std::unique_ptr<char[]> piece(new char[PIECE]);
  std::string utf8;
  while (utf8.empty() && !ended_) {
    long n = raw_.read(piece.get(), PIECE);
    if (n < 0) return false;
    raw_size_ += static_cast<uint64_t>(n);
    if (n == 0) {
      ended_ = true;
      if (!decoder_.finish()) {
        failure_ = Outcome::REPLACE_FILE_INVALID;
        return false;
      }
      break;
    }
    const char* data = piece.get();
    size_t size = static_cast<size_t>(n);
    size_t skip = mark_left_ < size ? mark_left_ : size;
    mark_left_ -= skip;
    if (!decoder_.feed(data + skip, size - skip, utf8)) {
      failure_ = Outcome::REPLACE_FILE_INVALID;
      return false;
    }
  }
  out_.clear();
  out_at_ = 0;
  if (utf8.empty()) return true;
  if (Outcome o = target_.encode_utf8(utf8, out_); !ok(o)) {
    failure_ = o;
    return false;
  }
  return true;
}

long MarkedReader::read(char* buffer, size_t capacity) {
  if (!ok(failure_)) return -1;
  if (out_at_ == out_.size()) {
    if (!refill()) return -1;
    if (out_.empty()) return 0;
  }
  size_t n = out_.size() - out_at_ < capacity ? out_.size() - out_at_ : capacity;
  std::memcpy(buffer, out_.data() + out_at_, n);
  out_at_ += n;
  return static_cast<long>(n);
}

}  // namespace klammerer
