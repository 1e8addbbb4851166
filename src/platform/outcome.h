// What a run comes to: success, or the one message that tells why not.
// Every layer, from the platform calls up to the front end, answers with
// this type; src/cli/messages.cc alone turns it into text.
#pragma once

namespace klammerer {

enum class Outcome {
  OK,
  USAGE,                    // the usage text
  NO_COMMAND,               // the first argument is no command
  SOURCE_MISSING,           // the page cannot be opened for update
  REPLACE_FILE_MISSING,     // the replace file cannot be opened, or read when needed
  NEED_FOUR_PARAMETERS,     // "/r", "/nr"
  NEED_THREE_PARAMETERS,    // "/t", "/nt"
  NEED_ONE_PARAMETER,       // "/fd", "/ft"
  BACKUP_IS_SOURCE,         // the backup name is the page itself
  UNCLOSED_SECTION,         // a start marker without its end marker
  SOURCE_UNREADABLE,        // the page is no regular file, or a read failed
  SOURCE_UNWRITABLE,        // the new page cannot be written or put in place
  BACKUP_FAILED,            // the backup cannot be made
  SCRATCH_FAILED,           // the scratch file cannot be made or written
  NO_FILE_STATUS,           // "/fd", "/ft": the page's status cannot be read
  DATE_NOT_REPRESENTABLE,   // "/fd", "/ft": the time is no calendar date
  TIME_NOT_SET,             // "/fd", "/ft": the new page cannot get the time
  CHANGED_DURING_RUN,       // another program changed the page while it was read
  REPLACE_FILE_UNREADABLE,  // the replace file is a device or the like
  OUT_OF_MEMORY,            // an allocation failed
  LIST_UNREADABLE,          // the list of pages cannot be opened or read
  TEXT_NOT_REPRESENTABLE,   // the page's charset cannot hold a character of the text
  REPLACE_FILE_INVALID,     // a marked replace file holds a sequence its encoding lacks
  UNKNOWN_CHARSET,          // "--charset=" names no charset
};

inline bool ok(Outcome o) { return o == Outcome::OK; }

}  // namespace klammerer
