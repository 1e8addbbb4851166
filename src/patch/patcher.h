// patch_file: patches one page in place and keeps the old one as backup.
#pragma once

#include <optional>
#include <string>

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
  // Given, the new page gets this access and modification time before it
  // is put in place.
  std::optional<platform::FileTime> file_time;
};

// The markers a request looks for.
Markers markers_of(const PatchRequest& request);

// Reads the open page from its current position and passes the patched
// page to `out`, as a run does; `sections` as for patch_stream().
Outcome patch_page(const PatchRequest& request, platform::File& page, ByteSink& out,
                   Progress& progress, unsigned* sections = nullptr);

// On any outcome but OK nothing has changed on disk.
Outcome patch_file(const PatchRequest& request, Progress& progress);

}  // namespace klammerer
