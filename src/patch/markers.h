// The marker syntax: what opens and closes a section.
#pragma once

#include <string>
#include <string_view>

namespace klammerer {

enum MarkerKind { MARKER_COMMENT = 1, MARKER_TAG = 2 };

struct Markers {
  std::string start;
  std::string end;
};

// Letters a to z become A to Z; every other byte stays as it is.
std::string raise_tag(std::string_view tag);

// Builds the pair from a tag that is used exactly as given.
Markers build_markers(std::string_view tag, MarkerKind kind);

}  // namespace klammerer
