#include "patch/page_charset.h"

#include <gtest/gtest.h>

#include <string>

#include "patch/marked_text.h"

namespace klammerer {
namespace {

struct Sniffed {
  const char* what;
  std::string head;
  PageCharset::Found found;
  const char* encoding;  // its name, or nullptr
  const char* label;
};

std::string after_1024(const std::string& declaration) {
  return std::string(1024 - 10, ' ') + declaration;
}

TEST(PageCharset, FoundAsTheBrowserFindsIt) {
  using F = PageCharset::Found;
  const Sniffed cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF<meta charset=latin1>", F::MARK, "UTF-8", "UTF-8"},
      {"UTF-16LE mark", "\xFF\xFE<meta charset=latin1>", F::UTF16_MARK, nullptr, ""},
      {"UTF-16BE mark", "\xFE\xFF<meta charset=latin1>", F::UTF16_MARK, nullptr, ""},
      {"meta charset", "<html><head><meta charset=\"utf-8\">", F::META, "UTF-8", "utf-8"},
      {"label as spelt", "<META CHARSET=' ISO-8859-1 '>", F::META, "windows-1252", "ISO-8859-1"},
      {"unquoted", "<meta charset=koi8-r>", F::META, "KOI8-R", "koi8-r"},
      {"slash after meta", "<meta/charset=latin1>", F::META, "windows-1252", "latin1"},
      {"us-ascii", "<meta charset=us-ascii>", F::META, "windows-1252", "us-ascii"},
      {"http-equiv",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-15\">", F::META,
       "ISO-8859-15", "ISO-8859-15"},
      {"content before http-equiv",
       "<meta content='text/html;charset=\"euc-jp\"' http-equiv=content-type>", F::META, "EUC-JP",
       "euc-jp"},
      {"content without the pragma", "<meta content=\"text/html; charset=koi8-r\">", F::NONE,
       nullptr, ""},
      {"charset wins over content",
       "<meta http-equiv=content-type content=\"charset=koi8-r\" charset=latin2>", F::META,
       "ISO-8859-2", "latin2"},
      {"repeated attribute ignored", "<meta charset=latin2 charset=koi8-r>", F::META, "ISO-8859-2",
       "latin2"},
      {"unknown label", "<meta charset=klingon><meta charset=latin2>", F::META, "ISO-8859-2",
       "latin2"},
      {"only unknown labels", "<meta charset=klingon>", F::NONE, nullptr, ""},
      {"in a comment", "<!-- a > b <meta charset=koi8-r> --><meta charset=latin2>", F::META,
       "ISO-8859-2", "latin2"},
      {"only in a comment", "<!-- a > b <meta charset=koi8-r> -->", F::NONE, nullptr, ""},
      {"comment of <!-->", "<!--><meta charset=koi8-r>", F::META, "KOI8-R", "koi8-r"},
      {"comment never closed", "<!-- <meta charset=koi8-r>", F::NONE, nullptr, ""},
      {"in an attribute", "<p title=\"<meta charset=koi8-r>\"><meta charset=latin2>", F::META,
       "ISO-8859-2", "latin2"},
      {"in a doctype", "<!DOCTYPE <meta charset=koi8-r>><meta charset=latin2>", F::META,
       "ISO-8859-2", "latin2"},
      {"metal is no meta", "<metal charset=koi8-r>", F::NONE, nullptr, ""},
      {"UTF-16 declared is UTF-8", "<meta charset=utf-16le>", F::META, "UTF-8", "utf-16le"},
      {"x-user-defined declared", "<meta charset=x-user-defined>", F::META, "windows-1252",
       "x-user-defined"},
      {"replacement", "<meta charset=iso-2022-kr>", F::META, "replacement", "iso-2022-kr"},
      {"after 1024 bytes", after_1024("<meta charset=koi8-r>"), F::NONE, nullptr, ""},
      {"cut at 1024 bytes", std::string(1024 - 16, ' ') + "<meta charset=koi8-r>", F::NONE, nullptr,
       ""},
      {"XML declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<html>", F::XML,
       "windows-1252", "ISO-8859-1"},
      {"meta before XML", "<?xml version='1.0' encoding='koi8-r'?><meta charset=latin2>", F::META,
       "ISO-8859-2", "latin2"},
      {"XML declaration not at the start", " <?xml version='1.0' encoding='koi8-r'?>", F::NONE,
       nullptr, ""},
      {"nothing", "<html><p>Hallo</p>", F::NONE, nullptr, ""},
      {"empty", "", F::NONE, nullptr, ""},
  };
  for (const Sniffed& c : cases) {
    SCOPED_TRACE(c.what);
    PageCharset found = sniff_page_charset(c.head);
    EXPECT_EQ(found.found, c.found);
    if (c.encoding == nullptr) {
      EXPECT_EQ(found.encoding, nullptr);
    } else {
      ASSERT_NE(found.encoding, nullptr);
      EXPECT_EQ(found.encoding->name, c.encoding);
    }
    EXPECT_EQ(found.label, c.label);
  }
}

TEST(PageCharset, LabelsOfTheTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"latin1", "windows-1252"},
      {"ascii", "windows-1252"},
      {"utf8", "UTF-8"},
      {"\tUTF-8\n", "UTF-8"},
      {"sjis", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"big5-hkscs", "Big5"},
      {"gb2312", "GBK"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"koi8-ru", "KOI8-U"},
      {"hz-gb-2312", "replacement"},
      {"unicode", "UTF-16LE"},
      {"x-user-defined", "x-user-defined"},
      {"l9", "ISO-8859-15"},
      {"logical", "ISO-8859-8-I"},
  };
  for (const auto& [label, name] : cases) {
    SCOPED_TRACE(label);
    const Encoding* encoding = encoding_for_label(label);
    ASSERT_NE(encoding, nullptr);
    EXPECT_EQ(encoding->name, name);
  }
  for (const char* unknown : {"", "latin-1", "utf_8", "iso8859_1", "none", "utf-8 x"}) {
    EXPECT_EQ(encoding_for_label(unknown), nullptr) << unknown;
  }
}

TEST(PageCharset, ConvertersOfTheTable) {
  EXPECT_STREQ(encoding_for_label("shift_jis")->iconv, "WINDOWS-31J");
  EXPECT_STREQ(encoding_for_label("euc-kr")->iconv, "CP949");
  EXPECT_STREQ(encoding_for_label("big5")->iconv, "BIG5-HKSCS");
  EXPECT_EQ(encoding_for_label("latin1")->code_page, 1252u);
  EXPECT_EQ(encoding_for_label("iso-8859-15")->code_page, 28605u);
  EXPECT_EQ(output_encoding(*encoding_for_label("replacement")).name, "UTF-8");
  EXPECT_EQ(output_encoding(*encoding_for_label("utf-16be")).name, "UTF-8");
  EXPECT_EQ(output_encoding(*encoding_for_label("koi8-r")).name, "KOI8-R");
}

// The decoder of marked text, fed in pieces of every size.
std::string decode(TextMark mark, const std::string& bytes, size_t piece, bool& valid) {
  MarkDecoder decoder(mark);
  std::string utf8;
  valid = true;
  for (size_t at = 0; at < bytes.size() && valid; at += piece) {
    valid = decoder.feed(bytes.data() + at, std::min(piece, bytes.size() - at), utf8);
  }
  valid = valid && decoder.finish();
  return utf8;
}

TEST(MarkDecoder, DecodesInAnyPieces) {
  struct Case {
    TextMark mark;
    std::string bytes;
    bool valid;
    std::string utf8;
  };
  const Case cases[] = {
      {TextMark::UTF8,
       "\xC3\x9C"
       "ber \xE2\x82\xAC \xF0\x9F\x98\x80",
       true,
       "\xC3\x9C"
       "ber \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {TextMark::UTF8, "a\xC3", false, ""},
      {TextMark::UTF8, "a\xC0\x80", false, ""},
      {TextMark::UTF8, "\xED\xA0\x80", false, ""},
      {TextMark::UTF8, "\xFF", false, ""},
      {TextMark::UTF16LE, std::string("\xDC\0b\0\0\0", 6), true,
       std::string("\xC3\x9C"
                   "b\0",
                   4)},
      {TextMark::UTF16BE, std::string("\0\xDC\xD8\x3D\xDE\x00", 6), true,
       "\xC3\x9C\xF0\x9F\x98\x80"},
      {TextMark::UTF16LE, std::string("a\0b", 3), false, ""},
      {TextMark::UTF16LE, std::string("\x3D\xD8", 2), false, ""},
      {TextMark::UTF16LE, std::string("\x00\xDC", 2), false, ""},
      {TextMark::UTF16LE,
       std::string("\x3D\xD8"
                   "a\0",
                   4),
       false, ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1, 2, 3, 100}) {
      SCOPED_TRACE(c.utf8 + " in pieces of " + std::to_string(piece));
      bool valid;
      std::string utf8 = decode(c.mark, c.bytes, piece, valid);
      EXPECT_EQ(valid, c.valid);
      if (c.valid) {
        EXPECT_EQ(utf8, c.utf8);
      }
    }
  }
}

TEST(MarkDecoder, MarksOfTheFirstBytes) {
  EXPECT_EQ(text_mark("\xEF\xBB\xBFx"), TextMark::UTF8);
  EXPECT_EQ(text_mark("\xFF\xFEx"), TextMark::UTF16LE);
  EXPECT_EQ(text_mark("\xFE\xFFx"), TextMark::UTF16BE);
  EXPECT_EQ(text_mark("\xEF\xBB"), TextMark::NONE);
  EXPECT_EQ(text_mark("<p>"), TextMark::NONE);
}

}  // namespace
}  // namespace klammerer
