// "/fd" and "/ft": the file's own modification date or time of day, in UTC,
// written into its FILEDATE or FILETIME sections, the time kept as it was.
// The calendar itself is the patcher's (patch/calendar.h), which takes the
// stamp once the run holds its turn.
#pragma once

#include <cstdint>
#include <string>

#include "patch/patcher.h"
#include "patch/streams.h"
#include "platform/outcome.h"

namespace klammerer {

inline constexpr char FILEDATE_TAG[] = "FILEDATE";
inline constexpr char FILETIME_TAG[] = "FILETIME";

// Fills in every field of the request that patches the stamp into the
// file. The file's time as it is now only shows early that it is no
// calendar date; the stamp itself is taken once the run holds its turn.
Outcome stamp_request(const std::string& name, StampKind kind, PatchRequest& request);

// Patches the stamp into the file; the new file gets the old modification
// time, to the fraction of a second the system keeps, as both its access
// and modification time.
// The old page is kept as `backup` says.
Outcome stamp_file(const std::string& name, StampKind kind, Progress& progress,
                   const BackupRule& backup = {});

}  // namespace klammerer
