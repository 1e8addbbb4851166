// A check: a run up to the writing, with the patched page compared to the
// page as it is instead of written. Nothing on disk changes.
#pragma once

#include "patch/patcher.h"
#include "patch/streams.h"
#include "platform/outcome.h"

namespace klammerer {

// What a check found. Only meaningful when its outcome is OK: a page that
// would change is a result, not a failure.
struct CheckResult {
  bool changed = false;
  unsigned sections = 0;  // the sections found and closed
};

// The same checks, reading and patching as patch_file(), and the same
// outcomes up to the writing; the new page is compared as it streams
// against a second read of the page, in a block of memory. Given `diff`,
// a page that would change gets a unified diff of the page against the
// new page written there, once the whole page is patched with outcome OK;
// a page that stays the same gets nothing.
Outcome check_file(PatchRequest request, CheckResult& result, ByteSink* diff = nullptr);

}  // namespace klammerer
