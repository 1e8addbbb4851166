// Compiled into the fault build only (see fault_injection.h).
#include "platform/fault_injection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace klammerer::platform {

namespace {

struct FaultPlan {
  unsigned long fail_at = 0;  // 0: no call fails
  int errno_value = 0;        // 0: the call's own default
  std::string count_file;
  unsigned long calls = 0;
};

int errno_by_name(const char* text) {
  static const struct {
    const char* name;
    int value;
  } NAMES[] = {
      {"EIO", EIO},         {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EPERM", EPERM},
      {"ENOENT", ENOENT},   {"EEXIST", EEXIST}, {"EXDEV", EXDEV},   {"EMLINK", EMLINK},
      {"ENOMEM", ENOMEM},   {"EMFILE", EMFILE}, {"EROFS", EROFS},   {"EDQUOT", EDQUOT},
      {"EFBIG", EFBIG},     {"EINVAL", EINVAL}, {"EBUSY", EBUSY},   {"ENAMETOOLONG", ENAMETOOLONG},
      {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EBADF", EBADF},   {"EAGAIN", EAGAIN},
  };
  for (const auto& entry : NAMES) {
    if (strcmp(text, entry.name) == 0) return entry.value;
  }
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0 ? static_cast<int>(value) : EIO;
}

void write_count(const FaultPlan& plan) {
  if (plan.count_file.empty()) return;
  int fd = ::open(plan.count_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int n = snprintf(text, sizeof text, "%lu\n", plan.calls);
  (void)!::write(fd, text, static_cast<size_t>(n));
  ::close(fd);
}

FaultPlan& plan() {
  // Read on the first platform call; written out by exit(), also when main
  // returns a failure.
  static FaultPlan* the_plan = [] {
    auto* p = new FaultPlan;
    if (const char* at = getenv("KLAMMERER_FAULT_AT")) p->fail_at = strtoul(at, nullptr, 10);
    if (const char* e = getenv("KLAMMERER_FAULT_ERRNO"); e != nullptr && *e != '\0') {
      p->errno_value = errno_by_name(e);
    }
    if (const char* f = getenv("KLAMMERER_FAULT_COUNT")) p->count_file = f;
    atexit([] { write_count(plan()); });
    return p;
  }();
  return *the_plan;
}

// Read at start-up, so that a run without any platform call still tells
// its count.
[[maybe_unused]] const bool plan_read = (plan(), true);

}  // namespace

bool injected_failure(int natural_errno) {
  FaultPlan& p = plan();
  ++p.calls;
  if (p.calls != p.fail_at) return false;
  errno = p.errno_value != 0 ? p.errno_value : natural_errno;
  return true;
}

}  // namespace klammerer::platform
