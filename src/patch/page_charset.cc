#include "patch/page_charset.h"

#include <optional>

namespace klammerer {

namespace {

// Every encoding of the web's table, in its order.
enum E {
  UTF_8,
  IBM866,
  ISO_8859_2,
  ISO_8859_3,
  ISO_8859_4,
  ISO_8859_5,
  ISO_8859_6,
  ISO_8859_7,
  ISO_8859_8,
  ISO_8859_8_I,
  ISO_8859_10,
  ISO_8859_13,
  ISO_8859_14,
  ISO_8859_15,
  ISO_8859_16,
  KOI8_R,
  KOI8_U,
  MACINTOSH,
  WINDOWS_874,
  WINDOWS_1250,
  WINDOWS_1251,
  WINDOWS_1252,
  WINDOWS_1253,
  WINDOWS_1254,
  WINDOWS_1255,
  WINDOWS_1256,
  WINDOWS_1257,
  WINDOWS_1258,
  X_MAC_CYRILLIC,
  GBK,
  GB18030,
  BIG5,
  EUC_JP,
  ISO_2022_JP,
  SHIFT_JIS,
  EUC_KR,
  REPLACEMENT,
  UTF_16BE,
  UTF_16LE,
  X_USER_DEFINED,
};

// glibc's plain SHIFT_JIS takes 0x5C for the yen sign and EUC-KR lacks the
// extension browsers use: their Windows forms are what the web means.
constexpr Encoding ENCODINGS[] = {
    {"UTF-8", "UTF-8", 65001},
    {"IBM866", "IBM866", 866},
    {"ISO-8859-2", "ISO-8859-2", 28592},
    {"ISO-8859-3", "ISO-8859-3", 28593},
    {"ISO-8859-4", "ISO-8859-4", 28594},
    {"ISO-8859-5", "ISO-8859-5", 28595},
    {"ISO-8859-6", "ISO-8859-6", 28596},
    {"ISO-8859-7", "ISO-8859-7", 28597},
    {"ISO-8859-8", "ISO-8859-8", 28598},
    {"ISO-8859-8-I", "ISO-8859-8", 38598},
    {"ISO-8859-10", "ISO-8859-10", 28600},
    {"ISO-8859-13", "ISO-8859-13", 28603},
    {"ISO-8859-14", "ISO-8859-14", 28604},
    {"ISO-8859-15", "ISO-8859-15", 28605},
    {"ISO-8859-16", "ISO-8859-16", 28606},
    {"KOI8-R", "KOI8-R", 20866},
    {"KOI8-U", "KOI8-RU", 21866},
    {"macintosh", "MACINTOSH", 10000},
    {"windows-874", "WINDOWS-874", 874},
    {"windows-1250", "CP1250", 1250},
    {"windows-1251", "CP1251", 1251},
    {"windows-1252", "CP1252", 1252},
    {"windows-1253", "CP1253", 1253},
    {"windows-1254", "CP1254", 1254},
    {"windows-1255", "CP1255", 1255},
    {"windows-1256", "CP1256", 1256},
    {"windows-1257", "CP1257", 1257},
    {"windows-1258", "CP1258", 1258},
    {"x-mac-cyrillic", "MAC-CYRILLIC", 10017},
    {"GBK", "GBK", 936},
    {"gb18030", "GB18030", 54936},
    {"Big5", "BIG5-HKSCS", 950},
    {"EUC-JP", "EUC-JP", 20932},
    {"ISO-2022-JP", "ISO-2022-JP", 50220},
    {"Shift_JIS", "WINDOWS-31J", 932},
    {"EUC-KR", "CP949", 949},
    {"replacement", nullptr, 0},
    {"UTF-16BE", "UTF-16BE", 1201},
    {"UTF-16LE", "UTF-16LE", 1200},
    {"x-user-defined", nullptr, 0},
};

struct Label {
  std::string_view label;
  E encoding;
};

// The web's labels, each in lower case.
constexpr Label LABELS[] = {
    {"unicode-1-1-utf-8", UTF_8},
    {"unicode11utf8", UTF_8},
    {"unicode20utf8", UTF_8},
    {"utf-8", UTF_8},
    {"utf8", UTF_8},
    {"x-unicode20utf8", UTF_8},
    {"866", IBM866},
    {"cp866", IBM866},
    {"csibm866", IBM866},
    {"ibm866", IBM866},
    {"csisolatin2", ISO_8859_2},
    {"iso-8859-2", ISO_8859_2},
    {"iso-ir-101", ISO_8859_2},
    {"iso8859-2", ISO_8859_2},
    {"iso88592", ISO_8859_2},
    {"iso_8859-2", ISO_8859_2},
    {"iso_8859-2:1987", ISO_8859_2},
    {"l2", ISO_8859_2},
    {"latin2", ISO_8859_2},
    {"csisolatin3", ISO_8859_3},
    {"iso-8859-3", ISO_8859_3},
    {"iso-ir-109", ISO_8859_3},
    {"iso8859-3", ISO_8859_3},
    {"iso88593", ISO_8859_3},
    {"iso_8859-3", ISO_8859_3},
    {"iso_8859-3:1988", ISO_8859_3},
    {"l3", ISO_8859_3},
    {"latin3", ISO_8859_3},
    {"csisolatin4", ISO_8859_4},
    {"iso-8859-4", ISO_8859_4},
    {"iso-ir-110", ISO_8859_4},
    {"iso8859-4", ISO_8859_4},
    {"iso88594", ISO_8859_4},
    {"iso_8859-4", ISO_8859_4},
    {"iso_8859-4:1988", ISO_8859_4},
    {"l4", ISO_8859_4},
    {"latin4", ISO_8859_4},
    {"csisolatincyrillic", ISO_8859_5},
    {"cyrillic", ISO_8859_5},
    {"iso-8859-5", ISO_8859_5},
    {"iso-ir-144", ISO_8859_5},
    {"iso8859-5", ISO_8859_5},
    {"iso88595", ISO_8859_5},
    {"iso_8859-5", ISO_8859_5},
    {"iso_8859-5:1988", ISO_8859_5},
    {"arabic", ISO_8859_6},
    {"asmo-708", ISO_8859_6},
    {"csiso88596e", ISO_8859_6},
    {"csiso88596i", ISO_8859_6},
    {"csisolatinarabic", ISO_8859_6},
    {"ecma-114", ISO_8859_6},
    {"iso-8859-6", ISO_8859_6},
    {"iso-8859-6-e", ISO_8859_6},
    {"iso-8859-6-i", ISO_8859_6},
    {"iso-ir-127", ISO_8859_6},
    {"iso8859-6", ISO_8859_6},
    {"iso88596", ISO_8859_6},
    {"iso_8859-6", ISO_8859_6},
    {"iso_8859-6:1987", ISO_8859_6},
    {"csisolatingreek", ISO_8859_7},
    {"ecma-118", ISO_8859_7},
    {"elot_928", ISO_8859_7},
    {"greek", ISO_8859_7},
    {"greek8", ISO_8859_7},
    {"iso-8859-7", ISO_8859_7},
    {"iso-ir-126", ISO_8859_7},
    {"iso8859-7", ISO_8859_7},
    {"iso88597", ISO_8859_7},
    {"iso_8859-7", ISO_8859_7},
    {"iso_8859-7:1987", ISO_8859_7},
    {"sun_eu_greek", ISO_8859_7},
    {"csiso88598e", ISO_8859_8},
    {"csisolatinhebrew", ISO_8859_8},
    {"hebrew", ISO_8859_8},
    {"iso-8859-8", ISO_8859_8},
    {"iso-8859-8-e", ISO_8859_8},
    {"iso-ir-138", ISO_8859_8},
    {"iso8859-8", ISO_8859_8},
    {"iso88598", ISO_8859_8},
    {"iso_8859-8", ISO_8859_8},
    {"iso_8859-8:1988", ISO_8859_8},
    {"visual", ISO_8859_8},
    {"csiso88598i", ISO_8859_8_I},
    {"iso-8859-8-i", ISO_8859_8_I},
    {"logical", ISO_8859_8_I},
    {"csisolatin6", ISO_8859_10},
    {"iso-8859-10", ISO_8859_10},
    {"iso-ir-157", ISO_8859_10},
    {"iso8859-10", ISO_8859_10},
    {"iso885910", ISO_8859_10},
    {"l6", ISO_8859_10},
    {"latin6", ISO_8859_10},
    {"iso-8859-13", ISO_8859_13},
    {"iso8859-13", ISO_8859_13},
    {"iso885913", ISO_8859_13},
    {"iso-8859-14", ISO_8859_14},
    {"iso8859-14", ISO_8859_14},
    {"iso885914", ISO_8859_14},
    {"csisolatin9", ISO_8859_15},
    {"iso-8859-15", ISO_8859_15},
    {"iso8859-15", ISO_8859_15},
    {"iso885915", ISO_8859_15},
    {"iso_8859-15", ISO_8859_15},
    {"l9", ISO_8859_15},
    {"iso-8859-16", ISO_8859_16},
    {"cskoi8r", KOI8_R},
    {"koi", KOI8_R},
    {"koi8", KOI8_R},
    {"koi8-r", KOI8_R},
    {"koi8_r", KOI8_R},
    {"koi8-ru", KOI8_U},
    {"koi8-u", KOI8_U},
    {"csmacintosh", MACINTOSH},
    {"mac", MACINTOSH},
    {"macintosh", MACINTOSH},
    {"x-mac-roman", MACINTOSH},
    {"dos-874", WINDOWS_874},
    {"iso-8859-11", WINDOWS_874},
    {"iso8859-11", WINDOWS_874},
    {"iso885911", WINDOWS_874},
    {"tis-620", WINDOWS_874},
    {"windows-874", WINDOWS_874},
    {"cp1250", WINDOWS_1250},
    {"windows-1250", WINDOWS_1250},
    {"x-cp1250", WINDOWS_1250},
    {"cp1251", WINDOWS_1251},
    {"windows-1251", WINDOWS_1251},
    {"x-cp1251", WINDOWS_1251},
    {"ansi_x3.4-1968", WINDOWS_1252},
    {"ascii", WINDOWS_1252},
    {"cp1252", WINDOWS_1252},
    {"cp819", WINDOWS_1252},
    {"csisolatin1", WINDOWS_1252},
    {"ibm819", WINDOWS_1252},
    {"iso-8859-1", WINDOWS_1252},
    {"iso-ir-100", WINDOWS_1252},
    {"iso8859-1", WINDOWS_1252},
    {"iso88591", WINDOWS_1252},
    {"iso_8859-1", WINDOWS_1252},
    {"iso_8859-1:1987", WINDOWS_1252},
    {"l1", WINDOWS_1252},
    {"latin1", WINDOWS_1252},
    {"us-ascii", WINDOWS_1252},
    {"windows-1252", WINDOWS_1252},
    {"x-cp1252", WINDOWS_1252},
    {"cp1253", WINDOWS_1253},
    {"windows-1253", WINDOWS_1253},
    {"x-cp1253", WINDOWS_1253},
    {"cp1254", WINDOWS_1254},
    {"csisolatin5", WINDOWS_1254},
    {"iso-8859-9", WINDOWS_1254},
    {"iso-ir-148", WINDOWS_1254},
    {"iso8859-9", WINDOWS_1254},
    {"iso88599", WINDOWS_1254},
    {"iso_8859-9", WINDOWS_1254},
    {"iso_8859-9:1989", WINDOWS_1254},
    {"l5", WINDOWS_1254},
    {"latin5", WINDOWS_1254},
    {"windows-1254", WINDOWS_1254},
    {"x-cp1254", WINDOWS_1254},
    {"cp1255", WINDOWS_1255},
    {"windows-1255", WINDOWS_1255},
    {"x-cp1255", WINDOWS_1255},
    {"cp1256", WINDOWS_1256},
    {"windows-1256", WINDOWS_1256},
    {"x-cp1256", WINDOWS_1256},
    {"cp1257", WINDOWS_1257},
    {"windows-1257", WINDOWS_1257},
    {"x-cp1257", WINDOWS_1257},
    {"cp1258", WINDOWS_1258},
    {"windows-1258", WINDOWS_1258},
    {"x-cp1258", WINDOWS_1258},
    {"x-mac-cyrillic", X_MAC_CYRILLIC},
    {"x-mac-ukrainian", X_MAC_CYRILLIC},
    {"chinese", GBK},
    {"csgb2312", GBK},
    {"csiso58gb231280", GBK},
    {"gb2312", GBK},
    {"gb_2312", GBK},
    {"gb_2312-80", GBK},
    {"gbk", GBK},
    {"iso-ir-58", GBK},
    {"x-gbk", GBK},
    {"gb18030", GB18030},
    {"big5", BIG5},
    {"big5-hkscs", BIG5},
    {"cn-big5", BIG5},
    {"csbig5", BIG5},
    {"x-x-big5", BIG5},
    {"cseucpkdfmtjapanese", EUC_JP},
    {"euc-jp", EUC_JP},
    {"x-euc-jp", EUC_JP},
    {"csiso2022jp", ISO_2022_JP},
    {"iso-2022-jp", ISO_2022_JP},
    {"csshiftjis", SHIFT_JIS},
    {"ms932", SHIFT_JIS},
    {"ms_kanji", SHIFT_JIS},
    {"shift-jis", SHIFT_JIS},
    {"shift_jis", SHIFT_JIS},
    {"sjis", SHIFT_JIS},
    {"windows-31j", SHIFT_JIS},
    {"x-sjis", SHIFT_JIS},
    {"cseuckr", EUC_KR},
    {"csksc56011987", EUC_KR},
    {"euc-kr", EUC_KR},
    {"iso-ir-149", EUC_KR},
    {"korean", EUC_KR},
    {"ks_c_5601-1987", EUC_KR},
    {"ks_c_5601-1989", EUC_KR},
    {"ksc5601", EUC_KR},
    {"ksc_5601", EUC_KR},
    {"windows-949", EUC_KR},
    {"csiso2022kr", REPLACEMENT},
    {"hz-gb-2312", REPLACEMENT},
    {"iso-2022-cn", REPLACEMENT},
    {"iso-2022-cn-ext", REPLACEMENT},
    {"iso-2022-kr", REPLACEMENT},
    {"replacement", REPLACEMENT},
    {"unicodefffe", UTF_16BE},
    {"utf-16be", UTF_16BE},
    {"csunicode", UTF_16LE},
    {"iso-10646-ucs-2", UTF_16LE},
    {"ucs-2", UTF_16LE},
    {"unicode", UTF_16LE},
    {"unicodefeff", UTF_16LE},
    {"utf-16", UTF_16LE},
    {"utf-16le", UTF_16LE},
    {"x-user-defined", X_USER_DEFINED},
};

// The blanks of HTML and of the label rule.
bool is_space(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// An attribute of a tag as the prescan takes it: the name in lower case,
// the value as the page spells it (the labels compare without case).
struct Attribute {
  std::string name;
  std::string value;
};

// The prescan of a byte stream, over the first PRESCAN_SIZE bytes. Any
// step that would read past them ends it with nothing found.
class Prescan {
 public:
  explicit Prescan(std::string_view bytes) : bytes_(bytes.substr(0, PRESCAN_SIZE)) {}

  // The label of the first declaration that names an encoding, and it.
  bool run(const Encoding*& encoding, std::string& label);

 private:
  bool at_end() const { return at_ >= bytes_.size(); }
  unsigned char byte() const { return static_cast<unsigned char>(bytes_[at_]); }
  bool starts(std::string_view what) const {
    return bytes_.size() - at_ >= what.size() &&
           equal_ignoring_case(bytes_.substr(at_, what.size()), what);
  }
  // nullopt: no further attribute; `ended` set when the input ran out.
  std::optional<Attribute> attribute();
  bool meta(const Encoding*& encoding, std::string& label);
  bool skip_to(char c);

  std::string_view bytes_;
  size_t at_ = 0;
  bool ended_ = false;
};

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool Prescan::skip_to(char c) {
  size_t found = bytes_.find(c, at_);
  if (found == std::string_view::npos) return false;
  at_ = found;
  return true;
}

std::optional<Attribute> Prescan::attribute() {
  while (!at_end() && (is_space(byte()) || byte() == '/')) ++at_;
  if (at_end()) return ended_ = true, std::nullopt;
  if (byte() == '>') return std::nullopt;
  Attribute a;
  // The name.
  for (;;) {
    if (at_end()) return ended_ = true, std::nullopt;
    unsigned char c = byte();
    if (c == '=' && !a.name.empty()) {
      ++at_;
      break;
    }
    if (is_space(c)) {
      while (!at_end() && is_space(byte())) ++at_;
      if (at_end()) return ended_ = true, std::nullopt;
      if (byte() != '=') return a;
      ++at_;
      break;
    }
    if (c == '/' || c == '>') return a;
    a.name += lower(static_cast<char>(c));
    ++at_;
  }
  // The value.
  while (!at_end() && is_space(byte())) ++at_;
  if (at_end()) return ended_ = true, std::nullopt;
  unsigned char c = byte();
  if (c == '"' || c == '\'') {
    size_t close = bytes_.find(static_cast<char>(c), at_ + 1);
    if (close == std::string_view::npos) return ended_ = true, std::nullopt;
    a.value = bytes_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    return a;
  }
  if (c == '>') return a;
  for (;;) {
    if (at_end()) return ended_ = true, std::nullopt;
    c = byte();
    if (is_space(c) || c == '>') return a;
    a.value += static_cast<char>(c);
    ++at_;
  }
}

// The charset of a content attribute: "text/html; charset=utf-8".
std::optional<std::string> charset_of_content(std::string_view content) {
  size_t at = 0;
  for (;;) {
    size_t found = std::string_view::npos;
    for (size_t i = at; i + 7 <= content.size(); ++i) {
      if (equal_ignoring_case(content.substr(i, 7), "charset")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) return std::nullopt;
    at = found + 7;
    while (at < content.size() && is_space(static_cast<unsigned char>(content[at]))) ++at;
    if (at >= content.size() || content[at] != '=') continue;
    ++at;
    while (at < content.size() && is_space(static_cast<unsigned char>(content[at]))) ++at;
    if (at >= content.size()) return std::nullopt;
    char c = content[at];
    if (c == '"' || c == '\'') {
      size_t close = content.find(c, at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(content.substr(at + 1, close - at - 1));
    }
    size_t end = at;
    while (end < content.size() && !is_space(static_cast<unsigned char>(content[end])) &&
           content[end] != ';') {
      ++end;
    }
    return std::string(content.substr(at, end - at));
  }
}

bool Prescan::meta(const Encoding*& encoding, std::string& label) {
  std::string seen[16];
  size_t seen_count = 0;
  bool got_pragma = false;
  int need_pragma = -1;  // -1: not yet known
  const Encoding* charset = nullptr;
  std::string charset_label;
  while (std::optional<Attribute> a = attribute()) {
    bool repeated = false;
    for (size_t i = 0; i < seen_count; ++i) repeated = repeated || seen[i] == a->name;
    if (repeated) continue;
    if (seen_count < 16) seen[seen_count++] = a->name;
    if (a->name == "http-equiv") {
      if (equal_ignoring_case(a->value, "content-type")) got_pragma = true;
    } else if (a->name == "content") {
      if (charset == nullptr && need_pragma != 0) {
        if (std::optional<std::string> c = charset_of_content(a->value)) {
          charset = encoding_for_label(*c);
          charset_label = std::string(trimmed(*c));
          need_pragma = 1;
        }
      }
    } else if (a->name == "charset") {
      charset = encoding_for_label(a->value);
      charset_label = std::string(trimmed(a->value));
      need_pragma = 0;
    }
  }
  if (ended_ || need_pragma == -1 || (need_pragma == 1 && !got_pragma) || charset == nullptr) {
    return false;
  }
  // What a declaration in the page itself may name.
  if (charset->name == "UTF-16BE" || charset->name == "UTF-16LE") charset = &ENCODINGS[UTF_8];
  if (charset->name == "x-user-defined") charset = &ENCODINGS[WINDOWS_1252];
  encoding = charset;
  label = charset_label;
  return true;
}

bool Prescan::run(const Encoding*& encoding, std::string& label) {
  while (!at_end() && !ended_) {
    if (starts("<!--")) {
      // The comment ends at the first "-->", whose dashes may be those of
      // its opener ("<!-->").
      size_t close = bytes_.find("-->", at_ + 2);
      if (close == std::string_view::npos) return false;
      at_ = close + 3;
      continue;
    }
    if (starts("<meta") && bytes_.size() - at_ > 5 &&
        (is_space(static_cast<unsigned char>(bytes_[at_ + 5])) || bytes_[at_ + 5] == '/')) {
      at_ += 6;
      if (meta(encoding, label)) return true;
      if (ended_) return false;
      ++at_;
      continue;
    }
    bool end_tag = starts("</");
    size_t letter = at_ + (end_tag ? 2 : 1);
    if (byte() == '<' && letter < bytes_.size() &&
        is_letter(static_cast<unsigned char>(bytes_[letter]))) {
      at_ = letter;
      while (!at_end() && !is_space(byte()) && byte() != '>') ++at_;
      while (attribute()) {
      }
      if (ended_) return false;
      ++at_;
      continue;
    }
    if (starts("<!") || starts("</") || starts("<?")) {
      if (!skip_to('>')) return false;
      ++at_;
      continue;
    }
    ++at_;
  }
  return false;
}

// <?xml version="1.0" encoding="ISO-8859-1"?> at the very start.
bool xml_declaration(std::string_view head, std::string& label) {
  head = head.substr(0, PRESCAN_SIZE);
  if (head.size() < 6 || head.substr(0, 5) != "<?xml" ||
      !is_space(static_cast<unsigned char>(head[5]))) {
    return false;
  }
  size_t end = head.find("?>");
  if (end == std::string_view::npos) return false;
  std::string_view inside = head.substr(5, end - 5);
  size_t at = inside.find("encoding");
  if (at == std::string_view::npos) return false;
  at += 8;
  while (at < inside.size() && is_space(static_cast<unsigned char>(inside[at]))) ++at;
  if (at >= inside.size() || inside[at] != '=') return false;
  ++at;
  while (at < inside.size() && is_space(static_cast<unsigned char>(inside[at]))) ++at;
  if (at >= inside.size() || (inside[at] != '"' && inside[at] != '\'')) return false;
  size_t close = inside.find(inside[at], at + 1);
  if (close == std::string_view::npos) return false;
  label = std::string(inside.substr(at + 1, close - at - 1));
  return true;
}

}  // namespace

const Encoding* encoding_for_label(std::string_view label) {
  label = trimmed(label);
  for (const Label& entry : LABELS) {
    if (equal_ignoring_case(entry.label, label)) return &ENCODINGS[entry.encoding];
  }
  return nullptr;
}

const Encoding& output_encoding(const Encoding& encoding) {
  if (&encoding == &ENCODINGS[REPLACEMENT] || &encoding == &ENCODINGS[UTF_16BE] ||
      &encoding == &ENCODINGS[UTF_16LE]) {
    return ENCODINGS[UTF_8];
  }
  return encoding;
}

bool is_user_defined(const Encoding& encoding) { return &encoding == &ENCODINGS[X_USER_DEFINED]; }

const Encoding& utf8_encoding() { return ENCODINGS[UTF_8]; }

PageCharset sniff_page_charset(std::string_view head) {
  PageCharset result;
  if (head.substr(0, 3) == "\xEF\xBB\xBF") {
    result.found = PageCharset::Found::MARK;
    result.encoding = &ENCODINGS[UTF_8];
    result.label = "UTF-8";
    return result;
  }
  if (head.substr(0, 2) == "\xFF\xFE" || head.substr(0, 2) == "\xFE\xFF") {
    result.found = PageCharset::Found::UTF16_MARK;
    return result;
  }
  Prescan prescan(head);
  if (prescan.run(result.encoding, result.label)) {
    result.found = PageCharset::Found::META;
    return result;
  }
  std::string label;
  if (xml_declaration(head, label)) {
    if (const Encoding* encoding = encoding_for_label(label)) {
      result.found = PageCharset::Found::XML;
      result.encoding = encoding;
      result.label = label;
    }
  }
  return result;
}

}  // namespace klammerer
