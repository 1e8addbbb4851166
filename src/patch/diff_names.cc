#include "patch/diff_names.h"

#include <string_view>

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

std::string file_line(const char* sign, const std::string& path) {
  // patch trims blanks from the end of a bare name even before a TAB, and
  // would patch the page of the trimmed name: such a name goes quoted.
  if (needs_quotes(path) || path.back() == ' ') {
    return std::string(sign) + " " + quoted(path) + "\n";
  }
  bool blank = path.find(' ') != std::string::npos;
  return std::string(sign) + " " + path + (blank ? "\t\n" : "\n");
}

// The name without its "." and empty steps, which name no other file but
// which git apply refuses; a leading '/' stays, as does "..", whose meaning
// depends on links.
std::string without_dot_steps(const std::string& name) {
  std::string out = !name.empty() && name[0] == '/' ? "/" : "";
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view step(name.data() + start, end - start);
    if (!step.empty() && step != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += step;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string diff_file_lines(const std::string& name) {
  std::string path = without_dot_steps(name);
  return file_line("---", "a/" + path) + file_line("+++", "b/" + path);
}

}  // namespace klammerer
