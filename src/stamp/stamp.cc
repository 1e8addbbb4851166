#include "stamp/stamp.h"

#include <sys/stat.h>

namespace klammerer {

bool get_file_mtime(const std::string& name, struct timespec& time) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) return false;
  time = st.st_mtim;
  return true;
}

bool format_stamp(time_t seconds, StampKind kind, std::string& text) {
  struct tm broken_down {};
  if (gmtime_r(&seconds, &broken_down) == nullptr) return false;
  char buffer[100];
  size_t n = strftime(buffer, sizeof buffer, kind == StampKind::DATE ? "%Y-%m-%d" : "%H:%M:%S",
                      &broken_down);
  if (n == 0) return false;
  text.assign(buffer, n);
  return true;
}

StampResult stamp_file(const std::string& name, StampKind kind, Progress& progress) {
  StampResult result;
  struct timespec time {};
  if (!get_file_mtime(name, time)) {
    result.status = StampStatus::NO_FILE_STATUS;
    return result;
  }
  PatchRequest request;
  request.source_name = name;
  request.tag = kind == StampKind::DATE ? FILEDATE_TAG : FILETIME_TAG;
  request.kind = MARKER_COMMENT;
  request.replacement_source = SOURCE_TEXT;
  request.file_time = time;
  if (!format_stamp(time.tv_sec, kind, request.replacement)) {
    result.status = StampStatus::NOT_REPRESENTABLE;
    return result;
  }
  result.patch = patch_file(request, progress);
  if (result.patch.status != PatchStatus::OK) result.status = StampStatus::PATCH_FAILED;
  return result;
}

}  // namespace klammerer
