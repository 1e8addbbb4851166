#include "patch/markers.h"

namespace klammerer {

std::string raise_tag(std::string_view tag) {
  std::string raised(tag);
  // Not toupper(): the locale must not touch umlauts or other bytes.
  for (char& c : raised) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return raised;
}

Markers build_markers(std::string_view tag, MarkerKind kind) {
  std::string name(tag);
  if (kind == MARKER_TAG) return {"<" + name + ">", "</" + name + ">"};
  return {"<!--" + name + "-->", "<!--/" + name + "-->"};
}

}  // namespace klammerer
