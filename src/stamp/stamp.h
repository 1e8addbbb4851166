// "/fd" and "/ft": the file's own modification date or time of day, in UTC,
// written into its FILEDATE or FILETIME sections, the time kept as it was.
#pragma once

#include <ctime>
#include <string>

#include "patch/io.h"
#include "patch/patcher.h"

namespace klammerer {

inline constexpr char FILEDATE_TAG[] = "FILEDATE";
inline constexpr char FILETIME_TAG[] = "FILETIME";

enum class StampKind { DATE, TIME };

// The modification time with the fraction of a second the file system
// keeps; false when the file's status cannot be had.
bool get_file_mtime(const std::string& name, struct timespec& time);

// "%Y-%m-%d" or "%H:%M:%S" of the whole second, broken down as UTC; false
// when the time cannot be broken down.
bool format_stamp(time_t seconds, StampKind kind, std::string& text);

enum class StampStatus { OK, NO_FILE_STATUS, NOT_REPRESENTABLE, PATCH_FAILED };

struct StampResult {
  StampStatus status = StampStatus::OK;
  PatchResult patch;  // for PATCH_FAILED
};

// Patches the stamp into the file; the new file gets the old modification
// time, to the nanosecond, as both its access and modification time.
StampResult stamp_file(const std::string& name, StampKind kind, Progress& progress);

}  // namespace klammerer
