#include "cli/messages.h"

#include "stamp/stamp.h"

namespace klammerer {

namespace {

std::string file_message(const std::string& name, const char* what) {
  return "Die Datei " + name + " " + what + " !\n\n";
}

}  // namespace

std::string usage_text() {
  const std::string same_as_3 = "          Ersetzen des Textes zwischen zwei Kommentaren\n";
  const std::string date_tag = FILEDATE_TAG;
  const std::string time_tag = FILETIME_TAG;
  return "KLAMMERER - Patcher fuer HTML-Dateien\n\n"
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
         "bei der Ersetzung mit eingebunden werden.\n";
}

std::string help_text() {
  return usage_text() +
         "\n"
         "--check      vor dem Kommando: pruefen, ob sich die Datei aendern wuerde\n"
         "--diff       vor dem Kommando: wie --check, zeigt die Aenderung als Patch\n"
         "-q, --quiet  vor dem Kommando: keine Fortschrittspunkte\n"
         "--files0-from=LISTE  vor dem Kommando: jede Seite aus LISTE (Namen durch NUL\n"
         "             getrennt, \"-\" ist die Standardeingabe); das Kommando dann ohne\n"
         "             <Sourcefile>\n"
         "--files-from=LISTE   ebenso, ein Name je Zeile\n"
         "-j N, --jobs=N       vor dem Kommando, mit einer Liste: bis zu N Seiten zugleich\n"
         "             (ohne Angabe so viele, wie Prozessoren zur Verfuegung stehen)\n"
         "--charset=NAME       vor dem Kommando: der Zeichensatz der Seiten, die keinen\n"
         "             angeben; \"none\": Texte und Ersetzungsdateien unveraendert\n"
         "--backup-dir=DIR     vor dem Kommando: die Sicherungsdatei unter DIR, im\n"
         "             wirklichen Pfad des Ordners der Seite\n"
         "--no-backup  vor dem Kommando: keine Sicherungsdatei\n"
         "--version    die Version ausgeben\n"
         "--help       diesen Hilfetext ausgeben\n";
}

std::string version_text() { return std::string("klammerer ") + KLAMMERER_VERSION + "\n"; }

std::string check_text(const std::string& page, const CheckResult& result) {
  return "Die Datei " + page + (result.changed ? " wuerde geaendert (" : " bleibt unveraendert (") +
         std::to_string(result.sections) + " Abschnitte).\n";
}

std::string_view out_of_memory_text() { return "Nicht genug Speicher !\n\n"; }

std::string message_text(Outcome outcome, const MessageSubject& subject) {
  switch (outcome) {
    case Outcome::OK:
      return "";
    case Outcome::USAGE:
      return usage_text();
    case Outcome::NO_COMMAND:
      return "Bitte geben Sie ein Kommando mit /... an.\n\n";
    case Outcome::SOURCE_MISSING:
      return file_message(subject.page, "existiert nicht");
    case Outcome::REPLACE_FILE_MISSING:
      return file_message(subject.replace_file, "existiert nicht");
    case Outcome::NEED_FOUR_PARAMETERS:
      return "Bitte geben Sie 4 Parameter an\n";
    case Outcome::NEED_THREE_PARAMETERS:
      return "Bitte geben Sie mindestens 3 Parameter an\n";
    case Outcome::NEED_ONE_PARAMETER:
      return "Bitte geben Sie 1 Parameter an\n";
    case Outcome::BACKUP_IS_SOURCE:
      return "Die Sicherungsdatei " + subject.backup + " ist die Datei selbst !\n\n";
    case Outcome::UNCLOSED_SECTION:
      return "Die Datei " + subject.page + " enthaelt " + subject.markers.start + " ohne " +
             subject.markers.end + " !\n\n";
    case Outcome::SOURCE_UNREADABLE:
      return file_message(subject.page, "kann nicht gelesen werden");
    case Outcome::SOURCE_UNWRITABLE:
      return file_message(subject.page, "kann nicht geschrieben werden");
    case Outcome::BACKUP_FAILED:
      return "Die Sicherungsdatei " + subject.backup + " kann nicht angelegt werden !\n\n";
    case Outcome::SCRATCH_FAILED:
      return "Die Hilfsdatei kann nicht angelegt werden !\n\n";
    case Outcome::NO_FILE_STATUS:
      return "File " + subject.page + " nicht gefunden !\n";
    case Outcome::DATE_NOT_REPRESENTABLE:
      return "Das Dateidatum von " + subject.page + " kann nicht dargestellt werden !\n\n";
    case Outcome::TIME_NOT_SET:
      return "Die Dateizeit von " + subject.page + " kann nicht gesetzt werden !\n\n";
    case Outcome::CHANGED_DURING_RUN:
      return file_message(subject.page, "wurde waehrend des Laufs geaendert");
    case Outcome::REPLACE_FILE_UNREADABLE:
      return file_message(subject.replace_file, "kann nicht gelesen werden");
    case Outcome::OUT_OF_MEMORY:
      return std::string(out_of_memory_text());
    case Outcome::LIST_UNREADABLE:
      return file_message(subject.list, "kann nicht gelesen werden");
    case Outcome::TEXT_NOT_REPRESENTABLE:
      return "Die Datei " + subject.page + " kann den Text in ihrem Zeichensatz " +
             subject.charset + " nicht darstellen !\n\n";
    case Outcome::REPLACE_FILE_INVALID:
      return file_message(subject.replace_file, "enthaelt ungueltige Zeichen");
    case Outcome::UNKNOWN_CHARSET:
      return "Der Zeichensatz " + subject.charset + " ist unbekannt !\n\n";
  }
  return "";
}

}  // namespace klammerer
