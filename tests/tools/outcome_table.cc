// Prints every message the program can give, one a line, with the names
// it mentions as placeholders: DATEI for the page, the replace file and the list,
// SICHERUNG for the backup, TAG in the markers, Label for a charset. Newlines show as \n. The
// packaging tests compare the manual page with this list.
#include <cstdio>
#include <string>

#include "cli/messages.h"

int main() {
  using klammerer::Outcome;
  klammerer::MessageSubject subject{"DATEI", "DATEI", "SICHERUNG", {"<!--TAG-->", "<!--/TAG-->"},
                                    "DATEI", "Label"};
  // The values run without gaps from OK; past the last one the text is empty.
  for (int i = static_cast<int>(Outcome::OK) + 1;; ++i) {
    auto outcome = static_cast<Outcome>(i);
    if (outcome == Outcome::USAGE) continue;
    std::string text = klammerer::message_text(outcome, subject);
    if (text.empty()) break;
    std::string line;
    for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
