// The one place that turns an outcome into the text the user sees.
#pragma once

#include <string>
#include <string_view>

#include "patch/check.h"
#include "patch/markers.h"
#include "platform/outcome.h"

namespace klammerer {

// What the messages name: the page and the replace file as typed, the
// page's backup name, the markers looked for, the list of pages, and a
// charset as the page or the command line spells it.
struct MessageSubject {
  std::string page;
  std::string replace_file;
  std::string backup;
  Markers markers;
  std::string list;
  std::string charset;
};

// The German text of `outcome`: the usage text, a message, or "" for OK.
std::string message_text(Outcome outcome, const MessageSubject& subject);

std::string usage_text();

// "--help": the usage text, a blank line, and a line for each option.
std::string help_text();

// "--version": the program's name and version.
std::string version_text();

// The one line a check prints when its outcome is OK.
std::string check_text(const std::string& page, const CheckResult& result);

// The text of OUT_OF_MEMORY, given without allocating.
std::string_view out_of_memory_text();

}  // namespace klammerer
