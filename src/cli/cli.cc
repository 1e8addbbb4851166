#include "cli/cli.h"

#include <cstring>
#include <string>

#include "patch/patcher.h"
#include "patch/platform.h"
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

const CommandEntry* find_command(const char* word) {
  for (const CommandEntry& entry : COMMANDS) {
    if (strcmp(entry.word, word) == 0) return &entry;
  }
  return nullptr;
}

std::string file_message(const std::string& name, const char* what) {
  return "Die Datei " + name + " " + what + " !\n\n";
}

// Everything that went wrong inside the patcher; a message that follows
// dots starts on a line of its own.
int report_patch_failure(const PatchRequest& request, const PatchResult& result, Console& console) {
  std::string message;
  switch (result.status) {
    case PatchStatus::OK:
      return 0;
    case PatchStatus::BACKUP_IS_SOURCE:
      message = "Die Sicherungsdatei " + result.backup_name + " ist die Datei selbst !\n\n";
      break;
    case PatchStatus::SOURCE_UNREADABLE:
      message = file_message(request.source_name, "kann nicht gelesen werden");
      break;
    case PatchStatus::SOURCE_UNWRITABLE:
      message = file_message(request.source_name, "kann nicht geschrieben werden");
      break;
    case PatchStatus::BACKUP_FAILED:
      message = "Die Sicherungsdatei " + result.backup_name + " kann nicht angelegt werden !\n\n";
      break;
    case PatchStatus::UNCLOSED_SECTION:
      message = "Die Datei " + request.source_name + " enthaelt " + result.markers.start +
                " ohne " + result.markers.end + " !\n\n";
      break;
    case PatchStatus::REPLACE_UNREADABLE:
      message = file_message(request.replacement, "existiert nicht");
      break;
    case PatchStatus::SPILL_FAILED:
      message = "Die Hilfsdatei kann nicht angelegt werden !\n\n";
      break;
    case PatchStatus::TIME_NOT_SET:
      message = "Die Dateizeit von " + request.source_name + " kann nicht gesetzt werden !\n\n";
      break;
  }
  if (console.dots_shown()) message = "\n" + message;
  console.print(message);
  return 1;
}

int run_patch(const PatchRequest& request, Console& console) {
  PatchResult result = patch_file(request, console);
  return report_patch_failure(request, result, console);
}

int run_stamp(const char* source, StampKind kind, Console& console) {
  StampResult result = stamp_file(source, kind, console);
  switch (result.status) {
    case StampStatus::OK:
      return 0;
    case StampStatus::NO_FILE_STATUS:
      console.print(std::string("File ") + source + " nicht gefunden !\n");
      return 1;
    case StampStatus::NOT_REPRESENTABLE:
      console.print(std::string("Das Dateidatum von ") + source +
                    " kann nicht dargestellt werden !\n\n");
      return 1;
    case StampStatus::PATCH_FAILED:
      break;
  }
  PatchRequest request;
  request.source_name = source;
  return report_patch_failure(request, result.patch, console);
}

int missing_file(const char* name, Console& console) {
  console.print(file_message(name, "existiert nicht"));
  return 1;
}

}  // namespace

int file_present(const char* name) { return platform::can_open_for_update(name) ? 1 : 0; }

void print_usage(Console& console) {
  const std::string same_as_3 = "          Ersetzen des Textes zwischen zwei Kommentaren\n";
  const std::string date_tag = FILEDATE_TAG;
  const std::string time_tag = FILETIME_TAG;
  console.print(
      "KLAMMERER - Patcher fuer HTML-Dateien\n\n"
      "Aufruf 1: KLAMMERER.EXE /r <Sourcefile> <Tag> <Replacefile>\n" +
      same_as_3 +
      "          <!--Tag--> und <!--/Tag--> in der Sourcedatei\n"
      "          durch den Inhalt von Replacefile\n"
      "Aufruf 2: KLAMMERER.EXE /t <Sourcefile> <Tag> <Text>\n" +
      same_as_3 +
      "          <!--Tag--> und <!--/Tag--> durch den Text <Text>\n"
      "Aufruf 3: KLAMMERER.EXE /fd <Sourcefile>\n" +
      same_as_3 + "          <!--" + date_tag + "--> und <!--/" + date_tag + "--> durch das\n" +
      "          aktuelle Dateidatum\n"
      "Aufruf 4: KLAMMERER.EXE /ft <Sourcefile>\n" +
      same_as_3 + "          <!--" + time_tag + "--> und <!--/" + time_tag + "--> durch die\n" +
      "          aktuelle Dateizeit\n"
      "Statt /r bzw. /t kann /nr bzw. /nt angegeben werden, damit werden\n"
      "dann keine Kommentare, sondern HTML-Tags gesucht und ersetzt.\n"
      "Mit dem Token <!--ORIGINALTEXT--> im Replacefile kann der Originaltext\n"
      "bei der Ersetzung mit eingebunden werden.\n");
}

int run_command_line(int argc, char** argv, Console& console) {
  if (argc <= 2 || strcmp(argv[1], "/?") == 0) {
    print_usage(console);
    return 1;
  }
  const CommandEntry* entry = find_command(argv[1]);
  if (entry == nullptr) {
    console.print("Bitte geben Sie ein Kommando mit /... an.\n\n");
    return 1;
  }
  // The source is looked at before the number of further arguments.
  if (!file_present(argv[2])) return missing_file(argv[2], console);

  PatchRequest request;
  request.source_name = argv[2];
  request.kind = entry->kind;
  switch (entry->command) {
    case CMD_REPLACE_FILE:
      if (argc != 5) {
        console.print("Bitte geben Sie 4 Parameter an\n");
        return 1;
      }
      if (!file_present(argv[4])) return missing_file(argv[4], console);
      request.tag = argv[3];
      request.replacement = argv[4];
      request.replacement_source = SOURCE_FILE;
      return run_patch(request, console);
    case CMD_REPLACE_TEXT:
      if (argc < 5) {
        console.print("Bitte geben Sie mindestens 3 Parameter an\n");
        return 1;
      }
      request.tag = argv[3];
      request.replacement = argv[4];
      for (int i = 5; i < argc; ++i) request.replacement.append(" ").append(argv[i]);
      request.replacement_source = SOURCE_TEXT;
      return run_patch(request, console);
    case CMD_FILEDATE:
    case CMD_FILETIME:
      if (argc != 3) {
        console.print("Bitte geben Sie 1 Parameter an\n");
        return 1;
      }
      return run_stamp(argv[2], entry->command == CMD_FILEDATE ? StampKind::DATE : StampKind::TIME,
                       console);
  }
  return 1;
}

}  // namespace klammerer
