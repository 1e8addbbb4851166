#include "patch/diff_names.h"

namespace klammerer {

namespace {

bool needs_quotes(const std::string& name) {
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') return true;
  }
  return false;
}

std::string quoted(const std::string& name) {
  static const char OCTAL[] = "01234567";
  std::string out = "\"";
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += '\\';
          out += OCTAL[byte >> 6];
          out += OCTAL[(byte >> 3) & 7];
          out += OCTAL[byte & 7];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string file_line(const char* sign, const std::string& name) {
  std::string path = name;
  if (needs_quotes(path)) return std::string(sign) + " " + quoted(path) + "\n";
  bool blank = path.find(' ') != std::string::npos;
  return std::string(sign) + " " + path + (blank ? "\t\n" : "\n");
}

}  // namespace

std::string diff_file_lines(const std::string& name) {
  size_t start = 0;
  while (name.compare(start, 2, "./") == 0) {
    start += 2;
    while (start < name.size() && name[start] == '/') ++start;
  }
  std::string rest = name.substr(start);
  return file_line("---", "a/" + rest) + file_line("+++", "b/" + rest);
}

}  // namespace klammerer
