// The views of files cut short under them: one slot for each guarded view,
// read by the system's fault handler, which puts zeros in place of the
// lost pages and marks the slot hit, so that the reader fails the read
// instead of the process dying.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace klammerer::platform {

// Two for each reader at a time (the next view is made before the last
// one goes), for every worker of a list run.
inline constexpr int GUARD_SLOTS = 160;

struct GuardSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> size{0};
  std::atomic<bool> hit{false};
};

extern GuardSlot guard_slots[GUARD_SLOTS];

// A slot for the view [begin, begin + size), or -1 when all are taken.
int guard(const char* begin, size_t size);
void unguard(int slot);

}  // namespace klammerer::platform
