// Compiled into the fault build only (see fault_injection.h).
#include "platform/fault_injection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace klammerer::platform {

namespace {

// Fixed storage: the plan is read before main, and the seam of the
// allocations may make any allocation fail.
constexpr size_t MOST_FAULTS = 64;

struct FaultPlan {
  unsigned long fail_at[MOST_FAULTS] = {};  // ascending
  size_t faults = 0;                        // none: no call fails
  int errno_values[MOST_FAULTS] = {};       // one a fault, the last for the rest; 0: the call's own
  size_t errnos = 0;
  const char* count_file = nullptr;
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
  if (plan.count_file == nullptr) return;
  int fd = ::open(plan.count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int n = snprintf(text, sizeof text, "%lu\n", plan.calls);
  (void)!::write(fd, text, static_cast<size_t>(n));
  if (plan.failed_call != nullptr) {
    (void)!::write(fd, plan.failed_call, strlen(plan.failed_call));
    (void)!::write(fd, "\n", 1);
  }
  ::close(fd);
}

// "N,M,...": the numbers, as many as fit.
template <typename Take>
void read_list(const char* text, Take take) {
  for (const char* at = text; at != nullptr;) {
    const char* comma = strchr(at, ',');
    size_t length = comma == nullptr ? strlen(at) : static_cast<size_t>(comma - at);
    char item[32] = {};
    memcpy(item, at, length < sizeof item - 1 ? length : sizeof item - 1);
    take(item);
    at = comma == nullptr ? nullptr : comma + 1;
  }
}

FaultPlan& plan() {
  // Read on the first platform call; written out by exit(), also when main
  // returns a failure.
  static FaultPlan the_plan;
  static const bool read = [] {
    FaultPlan& p = the_plan;
    const char* at = getenv("KLAMMERER_FAULT_AT");
    if (at != nullptr && *at != '\0') {
      read_list(at, [&](const char* item) {
        unsigned long n = strtoul(item, nullptr, 10);
        if (n > 0 && p.faults < MOST_FAULTS) p.fail_at[p.faults++] = n;
      });
    }
    // Without it (or empty), each call's own.
    if (const char* e = getenv("KLAMMERER_FAULT_ERRNO")) {
      read_list(e, [&](const char* item) {
        if (p.errnos < MOST_FAULTS)
          p.errno_values[p.errnos++] = *item == '\0' ? 0 : errno_by_name(item);
      });
    }
    p.count_file = getenv("KLAMMERER_FAULT_COUNT");
    atexit([] { write_count(the_plan); });
    return true;
  }();
  (void)read;
  return the_plan;
}

// Read at start-up, so that a run without any platform call still tells
// its count.
[[maybe_unused]] const bool plan_read = (plan(), true);

}  // namespace

bool injected_failure(int natural_errno, std::source_location call) {
  // The workers of a list run count their calls in one sequence.
  static std::mutex counting;
  std::lock_guard<std::mutex> lock(counting);
  FaultPlan& p = plan();
  ++p.calls;
  if (p.next_fault >= p.faults || p.calls != p.fail_at[p.next_fault]) return false;
  ++p.next_fault;
  p.failed_call = call.function_name();
  int chosen = 0;
  if (p.errnos > 0) chosen = p.errno_values[std::min(p.next_fault, p.errnos) - 1];
  errno = chosen != 0 ? chosen : natural_errno;
  return true;
}

}  // namespace klammerer::platform
