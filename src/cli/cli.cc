#include "cli/cli.h"

#include <cstring>
#include <new>
#include <string>

#include "cli/messages.h"
#include "patch/check.h"
#include "patch/commit.h"
#include "patch/patcher.h"
#include "stamp/stamp.h"

namespace klammerer {

namespace {

struct CommandEntry {
  const char* word;
  Command command;
  MarkerKind kind;
};

// "/?" is looked at before the table.
constexpr CommandEntry COMMANDS[] = {
    {"/t", CMD_REPLACE_TEXT, MARKER_COMMENT}, {"/nt", CMD_REPLACE_TEXT, MARKER_TAG},
    {"/fd", CMD_FILEDATE, MARKER_COMMENT},    {"/ft", CMD_FILETIME, MARKER_COMMENT},
    {"/nr", CMD_REPLACE_FILE, MARKER_TAG},    {"/r", CMD_REPLACE_FILE, MARKER_COMMENT},
};

const CommandEntry* find_command(const std::string& word) {
  for (const CommandEntry& entry : COMMANDS) {
    if (word == entry.word) return &entry;
  }
  return nullptr;
}

// The options that may stand before the command word, each at most once.
struct Options {
  bool check = false;
  bool diff = false;
  bool quiet = false;
  bool version = false;
  bool help = false;
};

struct OptionEntry {
  const char* word;
  bool Options::*flag;
};

constexpr OptionEntry OPTIONS[] = {
    {"--check", &Options::check}, {"--diff", &Options::diff},       {"-q", &Options::quiet},
    {"--quiet", &Options::quiet}, {"--version", &Options::version}, {"--help", &Options::help},
};

// Takes the options from the front of the command line, up to the first
// word that is none; `first` is then that word's index. False for an
// option given twice ("-q" and "--quiet" are one option).
bool take_options(const std::vector<platform::Argument>& args, Options& options, size_t& first) {
  for (first = 1; first < args.size(); ++first) {
    const OptionEntry* option = nullptr;
    for (const OptionEntry& entry : OPTIONS) {
      if (args[first].text == entry.word) option = &entry;
    }
    if (option == nullptr) return true;
    if (options.*(option->flag)) return false;
    options.*(option->flag) = true;
  }
  return true;
}

// A diff goes to standard output byte for byte, unlike the messages.
class DiffOutput final : public ByteSink {
 public:
  explicit DiffOutput(Console& console) : console_(console) {}
  using ByteSink::put;
  Outcome put(const char* data, size_t size) override {
    console_.write_bytes(data, size);
    if (size > 0) line_open_ = data[size - 1] != '\n';
    return Outcome::OK;
  }
  // Whether the last line written lacks its newline.
  bool line_open() const { return line_open_; }

 private:
  Console& console_;
  bool line_open_ = false;
};

// Runs the command of a command line whose first two checks passed, and
// fills in what its messages name. Given `check`, the command is checked
// instead of run, and given `diff` too, the diff goes there.
Outcome run_command(const std::vector<platform::Argument>& args, const CommandEntry& entry,
                    MessageSubject& subject, Progress& progress, CheckResult* check,
                    ByteSink* diff) {
  size_t argc = args.size();
  // The page is looked at before the number of further arguments.
  if (!file_present(args[2].path)) return Outcome::SOURCE_MISSING;
  PatchRequest request;
  request.source_name = args[2].path;
  request.kind = entry.kind;
  switch (entry.command) {
    case CMD_REPLACE_FILE:
      if (argc != 5) return Outcome::NEED_FOUR_PARAMETERS;
      if (!file_present(args[4].path)) return Outcome::REPLACE_FILE_MISSING;
      request.tag = args[3].text;
      request.replacement = args[4].path;
      request.replacement_source = SOURCE_FILE;
      break;
    case CMD_REPLACE_TEXT:
      if (argc < 5) return Outcome::NEED_THREE_PARAMETERS;
      request.tag = args[3].text;
      request.replacement = args[4].text;
      for (size_t i = 5; i < argc; ++i) request.replacement.append(" ").append(args[i].text);
      request.replacement_source = SOURCE_TEXT;
      break;
    case CMD_FILEDATE:
    case CMD_FILETIME:
      if (argc != 3) return Outcome::NEED_ONE_PARAMETER;
      subject.markers = build_markers(entry.command == CMD_FILEDATE ? FILEDATE_TAG : FILETIME_TAG,
                                      MARKER_COMMENT);
      {
        StampKind kind = entry.command == CMD_FILEDATE ? StampKind::DATE : StampKind::TIME;
        if (check == nullptr) return stamp_file(request.source_name, kind, progress);
        Outcome o = stamp_request(request.source_name, kind, request);
        return ok(o) ? check_file(request, *check, diff) : o;
      }
  }
  subject.markers = markers_of(request);
  return check == nullptr ? patch_file(request, progress) : check_file(request, *check, diff);
}

}  // namespace

int file_present(const std::string& path) { return platform::can_open_for_update(path) ? 1 : 0; }

int run_command_line(const std::vector<platform::Argument>& command_line, Console& console) {
  Options options;
  size_t first = 1;
  bool repeated = !take_options(command_line, options, first);
  // Without its options the command line follows the rules it always did:
  // the usage text for fewer than two further words, then the command word.
  std::vector<platform::Argument> args = command_line;
  if (first > 1) args.erase(args.begin() + 1, args.begin() + static_cast<long>(first));
  if (!repeated && options.help) {
    console.print(help_text());
    return 0;
  }
  if (!repeated && options.version) {
    console.print(version_text());
    return 0;
  }
  CountingProgress no_dots;
  Progress& progress = options.quiet ? static_cast<Progress&>(no_dots) : console;
  CheckResult check;
  DiffOutput diff(console);
  // "--diff" is a check that shows its diff instead of its line.
  bool checking = options.check || options.diff;
  MessageSubject subject;
  Outcome outcome;
  const CommandEntry* entry = nullptr;
  if (repeated) {
    outcome = Outcome::NO_COMMAND;
  } else if (args.size() <= 2 || args[1].text == "/?") {
    outcome = Outcome::USAGE;
  } else if ((entry = find_command(args[1].text)) == nullptr) {
    outcome = Outcome::NO_COMMAND;
  } else {
    subject.page = args[2].text;
    subject.backup = backup_name(args[2].text);
    if (args.size() > 4) subject.replace_file = args[4].text;
    outcome = run_command(args, *entry, subject, progress, checking ? &check : nullptr,
                          options.diff ? &diff : nullptr);
  }
  if (ok(outcome) && checking) {
    if (!options.diff) console.print(check_text(subject.page, check));
    return check.changed ? 1 : 0;
  }
  if (ok(outcome)) return 0;
  std::string text = message_text(outcome, subject);
  // A message that follows dots, or a diff cut short by a failed read,
  // starts on a line of its own.
  if (console.dots_shown() || diff.line_open()) text = "\n" + text;
  console.print(text);
  // A check answers like cmp: 0 the same, 1 different, 2 trouble.
  return checking ? 2 : 1;
}

int run_main(int argc, char** argv, Console& console) {
  // The one place where a failed allocation ends up: everything has
  // unwound by now, and the destructors removed the temporary. The message
  // itself needs no memory.
  try {
    return run_command_line(platform::command_line(argc, argv), console);
  } catch (const std::bad_alloc&) {
    if (console.dots_shown()) console.print("\n");
    console.print(out_of_memory_text());
    return 1;
  }
}

}  // namespace klammerer
