// patch_file: patches one file in place and keeps the old one as backup.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "patch/io.h"
#include "patch/markers.h"
#include "patch/section_patcher.h"

namespace klammerer {

// The backup name: the file's own name up to its first ".", then "bak"
// ("index.html" -> "index.bak", "readme" -> "readme.bak"); directories in
// the path are left alone.
std::string backup_name(const std::string& source_name);

struct PatchRequest {
  std::string source_name;
  std::string tag;          // as typed; raised to upper case
  std::string replacement;  // the text, or the replace file's name
  MarkerKind kind = MARKER_COMMENT;
  ReplacementSource replacement_source = SOURCE_TEXT;
  // Given, the new file gets this access and modification time before it
  // is put in place.
  std::optional<struct timespec> file_time;
};

enum class PatchStatus {
  OK,
  BACKUP_IS_SOURCE,  // the backup name names the source itself
  SOURCE_UNREADABLE,
  SOURCE_UNWRITABLE,  // the temporary could not be made, written or put in place
  BACKUP_FAILED,      // the old backup could not be replaced
  UNCLOSED_SECTION,
  REPLACE_UNREADABLE,
  SPILL_FAILED,  // the scratch file for a large section failed
  TIME_NOT_SET,
};

struct PatchResult {
  PatchStatus status = PatchStatus::OK;
  std::string backup_name;
  Markers markers;
};

// On any status but OK nothing has changed on disk.
PatchResult patch_file(const PatchRequest& request, Progress& progress);

}  // namespace klammerer
