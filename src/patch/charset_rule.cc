#include "patch/charset_rule.h"

#include "platform/utf8.h"

namespace klammerer {

bool TypedText::is_ascii() const {
  return klammerer::is_ascii(bytes) && (!utf8 || klammerer::is_ascii(*utf8));
}

TypedText typed_text(const platform::Argument& argument) {
  TypedText text;
  text.bytes = argument.text;
  std::string utf8;
  if (platform::typed_text_utf8(argument, utf8)) text.utf8 = std::move(utf8);
  return text;
}

void append_word(TypedText& text, const platform::Argument& word) {
  TypedText next = typed_text(word);
  text.bytes.append(" ").append(next.bytes);
  // Words typed in one charset: one that is not valid text makes the
  // whole text bytes.
  if (text.utf8 && next.utf8) {
    text.utf8->append(" ").append(*next.utf8);
  } else {
    text.utf8.reset();
  }
}

PageTarget::PageTarget(const CharsetOptions& options, Head head)
    : options_(options), head_(std::move(head)) {}

namespace {

// The name of a Windows code page in the web's table, for the message.
std::string code_page_name(unsigned code_page) { return "CP" + std::to_string(code_page); }

// The one encoder no system has: ASCII, and U+F780 to U+F7FF as the bytes
// 0x80 to 0xFF.
bool encode_user_defined(std::string_view utf8, std::string& out) {
  std::string bytes;
  uint32_t c;
  for (size_t at = 0; at < utf8.size();) {
    if (!next_utf8(utf8, at, c)) return false;
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (c >= 0xF780 && c <= 0xF7FF) {
      bytes += static_cast<char>(c - 0xF780 + 0x80);
    } else {
      return false;
    }
  }
  out = std::move(bytes);
  return true;
}

}  // namespace

Outcome PageTarget::find() {
  if (found_) return found_outcome_;
  found_ = true;
  if (!options_.convert) return Outcome::OK;
  std::string head;
  found_outcome_ = head_(head);
  if (!ok(found_outcome_)) return found_outcome_;
  PageCharset page = sniff_page_charset(head);
  switch (page.found) {
    case PageCharset::Found::MARK:
    case PageCharset::Found::META:
    case PageCharset::Found::XML:
      encoding_ = page.encoding;
      label_ = page.label;
      break;
    case PageCharset::Found::NONE:
      if (options_.assumed != nullptr) {
        encoding_ = options_.assumed;
        label_ = options_.assumed_label;
      }
      break;
    case PageCharset::Found::UTF16_MARK:
      break;
  }
  if (encoding_ != nullptr) {
    encoding_ = &output_encoding(*encoding_);
    converter_.iconv = encoding_->iconv;
    converter_.code_page = encoding_->code_page;
    bytes_ = false;
    return Outcome::OK;
  }
  // Unknown: Windows writes its ANSI code page, as it always did.
  if (platform::unknown_page_converter(converter_)) {
    bytes_ = false;
    label_ = code_page_name(converter_.code_page);
  }
  return Outcome::OK;
}

const std::string& PageTarget::label() {
  (void)find();
  return label_;
}

Outcome PageTarget::encode_utf8(std::string_view utf8, std::string& out) {
  // Every charset of the table writes ASCII as ASCII.
  if (is_ascii(utf8)) {
    out = utf8;
    return Outcome::OK;
  }
  if (Outcome o = find(); !ok(o)) return o;
  platform::Converter to = converter_;
  if (bytes_) {
    // A page of unknown charset gets a marked replace file in the charset
    // the user's texts are typed in: the message names that one.
    to = platform::replace_file_fallback();
    label_ = to.iconv != nullptr ? to.iconv : code_page_name(to.code_page);
  }
  if (encoding_ != nullptr && is_user_defined(*encoding_)) {
    return encode_user_defined(utf8, out) ? Outcome::OK : Outcome::TEXT_NOT_REPRESENTABLE;
  }
  platform::Conversion c = platform::encode_utf8(utf8, to, out);
  return c == platform::Conversion::DONE ? Outcome::OK : Outcome::TEXT_NOT_REPRESENTABLE;
}

Outcome PageTarget::encode(const TypedText& text, std::string& out) {
  // ASCII is the same in every charset of the table: the page need not
  // even be looked at.
  if (!options_.convert || !text.utf8 || text.is_ascii()) {
    out = text.bytes;
    return Outcome::OK;
  }
  if (Outcome o = find(); !ok(o)) return o;
  if (bytes_) {
    out = text.bytes;
    return Outcome::OK;
  }
  return encode_utf8(*text.utf8, out);
}

}  // namespace klammerer
