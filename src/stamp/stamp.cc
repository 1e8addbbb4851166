#include "stamp/stamp.h"

#include "patch/patcher.h"
#include "platform/platform.h"

namespace klammerer {

Outcome stamp_request(const std::string& name, StampKind kind, PatchRequest& request) {
  platform::FileStatus status;
  if (!platform::status_of(name, status)) return Outcome::NO_FILE_STATUS;
  request.source_name = name;
  request.tag = kind == StampKind::DATE ? FILEDATE_TAG : FILETIME_TAG;
  request.kind = MARKER_COMMENT;
  request.replacement_source = SOURCE_TEXT;
  request.stamp = kind;
  return take_stamp(request, status);
}

Outcome stamp_file(const std::string& name, StampKind kind, Progress& progress,
                   const BackupRule& backup) {
  PatchRequest request;
  Outcome o = stamp_request(name, kind, request);
  request.backup = backup;
  if (ok(o)) o = patch_file(request, progress);
  return o;
}

}  // namespace klammerer
