// Compiled into the fault build only (see fault_injection.h).
#include "platform/fault_injection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace klammerer::platform {

namespace {

struct FaultPlan {
  std::vector<unsigned long> fail_at;  // ascending; empty: no call fails
  std::vector<int> errno_values;       // one a fault, the last for the rest; 0: the call's own
  std::string count_file;
  unsigned long calls = 0;
  size_t next_fault = 0;
  const char* failed_call = nullptr;  // the last one
};

int errno_by_name(const char* text) {
  static const struct {
    const char* name;
    int value;
  } NAMES[] = {
      {"EIO", EIO},
      {"ENOSPC", ENOSPC},
      {"EACCES", EACCES},
      {"EPERM", EPERM},
      {"ENOENT", ENOENT},
      {"EEXIST", EEXIST},
      {"EXDEV", EXDEV},
      {"EMLINK", EMLINK},
      {"ENOMEM", ENOMEM},
      {"EMFILE", EMFILE},
      {"EROFS", EROFS},
      {"EDQUOT", EDQUOT},
      {"EFBIG", EFBIG},
      {"EINVAL", EINVAL},
      {"EBUSY", EBUSY},
      {"ENAMETOOLONG", ENAMETOOLONG},
      {"ENOTDIR", ENOTDIR},
      {"EISDIR", EISDIR},
      {"EBADF", EBADF},
      {"EAGAIN", EAGAIN},
      {"EOPNOTSUPP", EOPNOTSUPP},
      {"ENOTSUP", ENOTSUP},
      {"ENOSYS", ENOSYS},
      {"ENOTTY", ENOTTY},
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
  std::string report(text, static_cast<size_t>(n));
  if (plan.failed_call != nullptr) report.append(plan.failed_call).append("\n");
  (void)!::write(fd, report.data(), report.size());
  ::close(fd);
}

FaultPlan& plan() {
  // Read on the first platform call; written out by exit(), also when main
  // returns a failure.
  static FaultPlan* the_plan = [] {
    auto* p = new FaultPlan;
    // "N", or "N,M,..." for several calls, in ascending order.
    for (const char* at = getenv("KLAMMERER_FAULT_AT"); at != nullptr && *at != '\0';) {
      char* end = nullptr;
      unsigned long n = strtoul(at, &end, 10);
      if (end == at) break;
      if (n > 0) p->fail_at.push_back(n);
      at = *end == ',' ? end + 1 : end;
    }
    if (const char* e = getenv("KLAMMERER_FAULT_ERRNO")) {
      std::string list = e;
      for (size_t from = 0; from <= list.size();) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(from, comma - from);
        p->errno_values.push_back(item.empty() ? 0 : errno_by_name(item.c_str()));
        from = comma + 1;
      }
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

bool injected_failure(int natural_errno, std::source_location call) {
  FaultPlan& p = plan();
  ++p.calls;
  if (p.next_fault >= p.fail_at.size() || p.calls != p.fail_at[p.next_fault]) return false;
  ++p.next_fault;
  p.failed_call = call.function_name();
  int chosen = 0;
  if (!p.errno_values.empty()) {
    chosen = p.errno_values[std::min(p.next_fault, p.errno_values.size()) - 1];
  }
  errno = chosen != 0 ? chosen : natural_errno;
  return true;
}

}  // namespace klammerer::platform
