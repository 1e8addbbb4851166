// patch_file: patches one page in place and keeps the old one as backup.
#pragma once

#include <optional>
#include <string>

#include "patch/calendar.h"
#include "patch/charset_rule.h"
#include "patch/commit.h"
#include "patch/markers.h"
#include "patch/section_patcher.h"
#include "patch/streams.h"
#include "platform/outcome.h"
#include "platform/platform.h"

namespace klammerer {

struct PatchRequest {
  std::string source_name;
  std::string tag;          // as typed; raised to upper case
  std::string replacement;  // the text, or the replace file's name
  MarkerKind kind = MARKER_COMMENT;
  ReplacementSource replacement_source = SOURCE_TEXT;
  // Given, the replacement is the page's own modification date or time,
  // and the new page gets that time as its access and modification time
  // before it is put in place. Both come from the page as it is once the
  // run holds its turn (take_stamp), never from a version before it.
  std::optional<StampKind> stamp;
  // The tag and the text as UTF-8, where the charset they were typed in is
  // known: they are then written in the page's charset.
  std::optional<std::string> tag_utf8;
  std::optional<std::string> text_utf8;
  CharsetOptions charsets;
  // Given, gets the page's charset as the page spells it when the page
  // fails with TEXT_NOT_REPRESENTABLE.
  std::string* charset_label = nullptr;
  BackupRule backup;
};

// Fills in the replacement of a stamp request from the page's status:
// DATE_NOT_REPRESENTABLE for a time that is no calendar date.
Outcome take_stamp(PatchRequest& request, const platform::FileStatus& page);

// The markers a request looks for, as typed.
Markers markers_of(const PatchRequest& request);

// Reads the open page from its current position and passes the patched
// page to `out`, as a run does; `sections` as for patch_stream().
Outcome patch_page(const PatchRequest& request, platform::File& page, ByteSink& out,
                   Progress& progress, unsigned* sections = nullptr);

// What a run checks before it writes anything, in its order, and a check
// alike: the replace file's kind, the page and its backup name (the page
// is then open and the run holds its turn), and the stamp.
Outcome open_request(PatchRequest& request, PageCommit& commit);

// On any outcome but OK nothing has changed on disk.
Outcome patch_file(PatchRequest request, Progress& progress);

}  // namespace klammerer
