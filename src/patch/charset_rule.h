// Which bytes a typed text becomes in a page: the text converted from the
// charset it was typed in into the charset the page declares, and nothing
// replaced: a character the page's charset cannot hold fails the page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "patch/page_charset.h"
#include "platform/outcome.h"
#include "platform/text_charset.h"

namespace klammerer {

// The run's choice, from the command line.
struct CharsetOptions {
  bool convert = true;                // false: "--charset=none", bytes as before
  const Encoding* assumed = nullptr;  // "--charset=LABEL": for pages that declare none
  std::string assumed_label;
};

// A text as typed: its bytes, and UTF-8 where the system knows its charset
// and the bytes are valid in it.
struct TypedText {
  std::string bytes;
  std::optional<std::string> utf8;
  bool is_ascii() const;
};

TypedText typed_text(const platform::Argument& argument);
// Words joined with one blank, as the text of "/t".
void append_word(TypedText& text, const platform::Argument& word);

// What a page's texts are written in.
class PageTarget {
 public:
  // The page's charset as found, with the options; `head` is asked for the
  // page's first bytes only when a text needs converting, and its failure
  // (a read of the page that fails) is the answer of encode().
  using Head = std::function<Outcome(std::string& bytes)>;
  PageTarget(const CharsetOptions& options, Head head);

  // The text's bytes for the page; TEXT_NOT_REPRESENTABLE when its charset
  // cannot hold one of its characters.
  Outcome encode(const TypedText& text, std::string& out);
  // UTF-8 (a marked replace file's text) for the page.
  Outcome encode_utf8(std::string_view utf8, std::string& out);

  // The page's charset as the page spells it, for the message.
  const std::string& label();

 private:
  Outcome find();

  const CharsetOptions& options_;
  Head head_;
  bool found_ = false;
  Outcome found_outcome_ = Outcome::OK;
  bool bytes_ = true;                   // the page's charset is unknown: no conversion
  const Encoding* encoding_ = nullptr;  // else this, or the converter alone
  platform::Converter converter_;
  std::string label_;
};

}  // namespace klammerer
