#include "cli/cli.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "cli/messages.h"
#include "patch/charset_rule.h"
#include "patch/check.h"
#include "patch/commit.h"
#include "patch/patcher.h"
#include "platform/text_charset.h"
#include "platform/utf8.h"
#include "site/site_run.h"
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
  bool jobs_given = false;
  unsigned jobs = 0;
  std::optional<platform::Argument> list;  // the list of pages, "-" for standard input
  ListSeparator separator = ListSeparator::NUL;
  std::optional<std::string> charset;  // "--charset=LABEL" as given
  CharsetOptions charsets;
  bool backup_given = false;  // "--backup-dir=DIR" or "--no-backup"
  BackupRule backup;
  bool backup_folder_checked = false;  // a list's, once before its pages
};

struct OptionEntry {
  const char* word;
  bool Options::*flag;
};

constexpr OptionEntry OPTIONS[] = {
    {"--check", &Options::check}, {"--diff", &Options::diff},       {"-q", &Options::quiet},
    {"--quiet", &Options::quiet}, {"--version", &Options::version}, {"--help", &Options::help},
};

// A number of workers: decimal digits only, 1 or more. Beyond what any
// run starts, it is as good as the largest.
bool parse_jobs(const std::string& text, unsigned& jobs) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 1000000) value = 1000000;
  }
  if (value == 0) return false;
  jobs = static_cast<unsigned>(value);
  return true;
}

// The options with a value: "-j N", "--jobs=N", "--files0-from=FILE",
// "--files-from=FILE", "--backup-dir=DIR", and "--no-backup", which is
// one option with "--backup-dir=" (never both). Answers false when `args[at]` is none of them;
// `bad` is then set for one that is given wrong or twice.
bool take_valued_option(const std::vector<platform::Argument>& args, size_t& at, Options& options,
                        bool& bad) {
  const std::string& word = args[at].text;
  auto value_of = [&](std::string_view prefix, std::string& value) {
    if (word.compare(0, prefix.size(), prefix) != 0) return false;
    value = word.substr(prefix.size());
    return true;
  };
  std::string value;
  if (word == "-j" || value_of("--jobs=", value)) {
    if (word == "-j") {
      if (at + 1 >= args.size()) return bad = true;
      value = args[++at].text;
    }
    bad = options.jobs_given || !parse_jobs(value, options.jobs);
    options.jobs_given = true;
    return true;
  }
  if (value_of("--charset=", value)) {
    bad = options.charset.has_value();
    options.charset = value;
    return true;
  }
  if (word == "--no-backup" || value_of("--backup-dir=", value)) {
    // One of the two, once; a folder needs a name.
    bad = options.backup_given || (word != "--no-backup" && value.empty());
    options.backup_given = true;
    if (word == "--no-backup") {
      options.backup.where = BackupRule::Where::NONE;
    } else {
      options.backup.where = BackupRule::Where::FOLDER;
      // The prefix is plain ASCII in the text and in the path alike.
      options.backup.folder = args[at].path.substr(word.size() - value.size());
    }
    return true;
  }
  bool nul = value_of("--files0-from=", value);
  if (nul || value_of("--files-from=", value)) {
    bad = options.list.has_value();
    // The prefix is plain ASCII in the text and in the path alike.
    size_t prefix = word.size() - value.size();
    options.list = platform::Argument{value, args[at].path.substr(prefix)};
    options.separator = nul ? ListSeparator::NUL : ListSeparator::NEWLINE;
    return true;
  }
  return false;
}

// Takes the options from the front of the command line, up to the first
// word that is none; `first` is then that word's index. False for an
// option given twice ("-q" and "--quiet" are one option) or given wrong.
bool take_options(const std::vector<platform::Argument>& args, Options& options, size_t& first) {
  for (first = 1; first < args.size(); ++first) {
    bool bad = false;
    if (take_valued_option(args, first, options, bad)) {
      if (bad) return false;
      continue;
    }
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

// Whether the charset the user types in must be known before any thread
// starts: for a text or tag beyond ASCII, and for a list's replace file,
// which may carry a byte order mark. Elsewhere it is found when needed
// (its set-up costs time and memory).
bool needs_typed_charset(const std::vector<platform::Argument>& args, const Options& options) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!is_ascii(args[i].text) || !is_ascii(args[i].path)) return true;
  }
  bool replace_file = args.size() > 1 && (args[1].text == "/r" || args[1].text == "/nr");
  return options.list.has_value() && replace_file;
}

// "--charset=none" turns every conversion off; any other value is a label
// of the web's table, for the pages that declare no charset.
Outcome take_charset(Options& options) {
  if (*options.charset == "none") {
    options.charsets.convert = false;
    return Outcome::OK;
  }
  options.charsets.assumed = encoding_for_label(*options.charset);
  if (options.charsets.assumed == nullptr) return Outcome::UNKNOWN_CHARSET;
  options.charsets.assumed_label = *options.charset;
  return Outcome::OK;
}

// The number of arguments a command takes, counted with the page:
// `argc` counts the program's name and the command word too.
Outcome check_argument_count(Command command, size_t argc) {
  switch (command) {
    case CMD_REPLACE_FILE:
      return argc == 5 ? Outcome::OK : Outcome::NEED_FOUR_PARAMETERS;
    case CMD_REPLACE_TEXT:
      return argc >= 5 ? Outcome::OK : Outcome::NEED_THREE_PARAMETERS;
    case CMD_FILEDATE:
    case CMD_FILETIME:
      return argc == 3 ? Outcome::OK : Outcome::NEED_ONE_PARAMETER;
  }
  return Outcome::OK;
}

// Whether the file of `path` is present: `missing` when it is not, or
// `unopenable` when it could not be opened for want of descriptors or
// memory, which says nothing of the file (it exists as far as anyone
// knows, and cannot be read now).
Outcome check_present(const std::string& path, Outcome missing, Outcome unopenable) {
  uint64_t shortages = platform::shortages_here();
  if (file_present(path)) return Outcome::OK;
  return platform::shortages_here() != shortages ? unopenable : missing;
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

// A backup folder must be there for the user to write in, before any page
// is touched; a check reports it as the run would.
bool backup_folder_usable(const Options& options) {
  return options.backup.where != BackupRule::Where::FOLDER || options.backup_folder_checked ||
         platform::writable_folder(options.backup.folder);
}

// Runs the command of a command line whose first two checks passed, and
// fills in what its messages name. Given `check`, the command is checked
// instead of run, and given `diff` too, the diff goes there.
Outcome run_command(const std::vector<platform::Argument>& args, const CommandEntry& entry,
                    const Options& options, MessageSubject& subject, Progress& progress,
                    CheckResult* check, ByteSink* diff) {
  size_t argc = args.size();
  // The page is looked at before the number of further arguments.
  if (Outcome o = check_present(args[2].path, Outcome::SOURCE_MISSING, Outcome::SOURCE_UNREADABLE);
      !ok(o)) {
    return o;
  }
  PatchRequest request;
  request.source_name = args[2].path;
  request.kind = entry.kind;
  request.charsets = options.charsets;
  request.charset_label = &subject.charset;
  if (argc > 3) request.tag_utf8 = typed_text(args[3]).utf8;
  request.backup = options.backup;
  if (Outcome o = check_argument_count(entry.command, argc); !ok(o)) return o;
  switch (entry.command) {
    case CMD_REPLACE_FILE:
      if (Outcome o = check_present(args[4].path, Outcome::REPLACE_FILE_MISSING,
                                    Outcome::REPLACE_FILE_UNREADABLE);
          !ok(o)) {
        return o;
      }
      request.tag = args[3].text;
      request.replacement = args[4].path;
      request.replacement_source = SOURCE_FILE;
      break;
    case CMD_REPLACE_TEXT:
      request.tag = args[3].text;
      {
        TypedText text = typed_text(args[4]);
        for (size_t i = 5; i < argc; ++i) append_word(text, args[i]);
        request.replacement = text.bytes;
        request.text_utf8 = text.utf8;
      }
      request.replacement_source = SOURCE_TEXT;
      break;
    case CMD_FILEDATE:
    case CMD_FILETIME:
      subject.markers = build_markers(entry.command == CMD_FILEDATE ? FILEDATE_TAG : FILETIME_TAG,
                                      MARKER_COMMENT);
      {
        StampKind kind = entry.command == CMD_FILEDATE ? StampKind::DATE : StampKind::TIME;
        if (!backup_folder_usable(options)) return Outcome::BACKUP_FAILED;
        if (check == nullptr) {
          return stamp_file(request.source_name, kind, progress, options.backup);
        }
        Outcome o = stamp_request(request.source_name, kind, request);
        return ok(o) ? check_file(request, *check, diff) : o;
      }
  }
  subject.markers = markers_of(request);
  if (!backup_folder_usable(options)) return Outcome::BACKUP_FAILED;
  return check == nullptr ? patch_file(request, progress) : check_file(request, *check, diff);
}

// One run of the command on the page in args[2], as a command line of its
// own: answers its exit status, and `text` gets what it prints after its
// dots; `dots_shown` tells whether it showed any. `failed` gets the
// outcome of a run that failed.
int run_page(const std::vector<platform::Argument>& args, const CommandEntry& entry,
             const Options& options, Progress& progress, const std::function<bool()>& dots_shown,
             DiffOutput* diff, std::string& text, Outcome* failed = nullptr) {
  CheckResult check;
  // "--diff" is a check that shows its diff instead of its line.
  bool checking = options.check || options.diff;
  MessageSubject subject;
  subject.page = args[2].text;
  // As typed beside the page; below a backup folder, the path it gets there.
  subject.backup = options.backup.where == BackupRule::Where::FOLDER
                       ? backup_path(args[2].path, options.backup)
                       : backup_name(args[2].text);
  if (args.size() > 4) subject.replace_file = args[4].text;
  Outcome outcome =
      run_command(args, entry, options, subject, progress, checking ? &check : nullptr, diff);
  if (ok(outcome) && checking) {
    if (!options.diff) text = check_text(subject.page, check);
    return check.changed ? 1 : 0;
  }
  if (ok(outcome)) return 0;
  if (failed != nullptr) *failed = outcome;
  text = message_text(outcome, subject);
  // A message that follows dots, or a diff cut short by a failed read,
  // starts on a line of its own.
  if (dots_shown() || (diff != nullptr && diff->line_open())) text = "\n" + text;
  // A check answers like cmp: 0 the same, 1 different, 2 trouble.
  return checking ? 2 : 1;
}

// The command with a list of pages: the command line is checked once,
// then every name in the list gets the run a command line with it as the
// page would give it.
int run_list(const std::vector<platform::Argument>& args, const Options& options,
             Console& console) {
  MessageSubject subject;
  subject.list = options.list->text;
  const CommandEntry* entry = nullptr;
  Outcome outcome;
  if (args.size() <= 1 || args[1].text == "/?") {
    outcome = Outcome::USAGE;
  } else if ((entry = find_command(args[1].text)) == nullptr) {
    outcome = Outcome::NO_COMMAND;
  } else {
    // Counted as if a page stood in its place.
    outcome = check_argument_count(entry->command, args.size() + 1);
  }
  int failure = options.check || options.diff ? 2 : 1;
  // Once for the whole list, before any page: named by the folder itself.
  if (ok(outcome) && !backup_folder_usable(options)) {
    outcome = Outcome::BACKUP_FAILED;
    subject.backup = options.backup.folder;
  }
  Options page_options = options;
  page_options.backup_folder_checked = true;
  if (!ok(outcome)) {
    console.print(message_text(outcome, subject));
    return failure;
  }
  SiteRequest request;
  request.list_path = options.list->path;
  request.separator = options.separator;
  request.workers = options.jobs_given ? options.jobs : platform::processor_count();
  // A diff streams out as it is made, so its pages run one after the other.
  if (options.diff) request.workers = 1;
  if (entry->command == CMD_REPLACE_FILE) {
    request.replace_file = args[3];
    subject.replace_file = args[3].text;
  }
  request.out_of_memory_text = out_of_memory_text();
  request.run_page = [&](const platform::Argument& page, PageDots& dots, std::string& text) {
    PageRun run;
    uint64_t shortages = platform::shortages_here();
    try {
      std::vector<platform::Argument> page_args = args;
      page_args.insert(page_args.begin() + 2, page);
      CountingProgress no_dots;
      Progress& progress = options.quiet ? static_cast<Progress&>(no_dots) : dots;
      auto shown = [&] { return dots.shown() > 0; };
      DiffOutput diff(console);
      Outcome outcome = Outcome::OK;
      run.status = run_page(page_args, *entry, page_options, progress, shown,
                            options.diff ? &diff : nullptr, text, &outcome);
      run.short_of_resources = outcome == Outcome::OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
      // As a run of its own would end, with the message that needs no
      // memory: the next page goes on.
      run.status = failure;
      run.short_of_resources = true;
      run.text_lost = true;
    }
    // A failure after a call that lacked a descriptor or memory.
    if (run.status == failure && platform::shortages_here() != shortages) {
      run.short_of_resources = true;
    }
    return run;
  };
  SiteResult result = run_site(request, console);
  if (ok(result.outcome)) return result.status;
  std::string text = message_text(result.outcome, subject);
  if (console.ends_with_dots()) text = "\n" + text;
  console.print(text);
  return result.status > failure ? result.status : failure;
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
  if (!repeated && options.charset) {
    // An unknown charset is told before any page is looked at.
    if (Outcome o = take_charset(options); !ok(o)) {
      MessageSubject subject;
      subject.charset = *options.charset;
      console.print(message_text(o, subject));
      return options.check || options.diff ? 2 : 1;
    }
  }
  if (!repeated && needs_typed_charset(args, options)) platform::set_up_typed_charset();
  if (!repeated && options.list) return run_list(args, options, console);
  CountingProgress no_dots;
  Progress& progress = options.quiet ? static_cast<Progress&>(no_dots) : console;
  DiffOutput diff(console);
  Outcome outcome;
  const CommandEntry* entry = nullptr;
  if (repeated) {
    outcome = Outcome::NO_COMMAND;
  } else if (args.size() <= 2 || args[1].text == "/?") {
    outcome = Outcome::USAGE;
  } else if ((entry = find_command(args[1].text)) == nullptr) {
    outcome = Outcome::NO_COMMAND;
  } else {
    std::string text;
    int status = run_page(
        args, *entry, options, progress, [&] { return console.dots_shown(); },
        options.diff ? &diff : nullptr, text);
    console.print(text);
    return status;
  }
  MessageSubject subject;
  console.print(message_text(outcome, subject));
  return options.check || options.diff ? 2 : 1;
}

int run_main(int argc, char** argv, Console& console) {
  // The one place where a failed allocation ends up: everything has
  // unwound by now, and the destructors removed the temporary. The message
  // itself needs no memory.
  try {
    return run_command_line(platform::command_line(argc, argv), console);
  } catch (const std::bad_alloc&) {
    if (console.ends_with_dots()) console.print("\n");
    console.print(out_of_memory_text());
    return 1;
  }
}

}  // namespace klammerer
