// The read-only mapping of a page, and its guard: a mapped file that
// shrinks under the mapping faults with SIGBUS when the lost part is
// touched. The handler puts zeros in place of the lost pages and marks the
// mapping, and the reader then fails the read instead of the process dying.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/fault_injection.h"
#include "platform/mapping_guard.h"
#include "platform/platform.h"

namespace klammerer::platform {

namespace {

struct sigaction previous_bus_action;
size_t page_size = 4096;

void pass_on(int signal_number, siginfo_t* info, void* context) {
  // Not ours: whoever handled it before, or the default action.
  if ((previous_bus_action.sa_flags & SA_SIGINFO) != 0 &&
      previous_bus_action.sa_sigaction != nullptr) {
    previous_bus_action.sa_sigaction(signal_number, info, context);
    return;
  }
  if ((previous_bus_action.sa_flags & SA_SIGINFO) == 0 &&
      previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
    previous_bus_action.sa_handler(signal_number);
    return;
  }
  signal(SIGBUS, SIG_DFL);
  // A fault happens again on return; a sent signal must be raised again.
  if (info == nullptr || info->si_code <= 0) raise(SIGBUS);
}

void on_bus_error(int signal_number, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code > 0) {
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : guard_slots) {
      uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      size_t size = slot.size.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address >= begin + size) continue;
      uintptr_t page = address & ~static_cast<uintptr_t>(page_size - 1);
      void* zeros = mmap(reinterpret_cast<void*>(page), begin + size - page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros != MAP_FAILED) {
        slot.hit.store(true, std::memory_order_release);
        return;
      }
    }
  }
  pass_on(signal_number, info, context);
}

bool install_guard() {
  // Once for the process: a second install would take the first one for
  // the handler before it and pass its own faults on to itself.
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &previous_bus_action) == 0;
  }();
  return installed;
}

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

size_t Mapping::granularity() {
  static const size_t size = [] {
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) page_size = static_cast<size_t>(page);
    return page_size;
  }();
  return size;
}

bool Mapping::map(const File& file, uint64_t offset, size_t length) {
  if (injected_failure(ENOMEM)) return false;
  unmap();
  if (length == 0 || !install_guard()) return false;
  size_t map_size = round_up(length, granularity());
  void* p = mmap(nullptr, map_size, PROT_READ, MAP_SHARED, static_cast<int>(file.handle_),
                 static_cast<off_t>(offset));
  if (p == MAP_FAILED) return false;
  int slot = guard(static_cast<const char*>(p), map_size);
  if (slot < 0) {
    munmap(p, map_size);
    return false;
  }
  base_ = static_cast<char*>(p);
  size_ = map_size;
  dropped_ = 0;
  guard_ = slot;
  (void)madvise(p, map_size, MADV_SEQUENTIAL);
  return true;
}

void Mapping::read_in() {
#ifdef MADV_POPULATE_READ
  // One call instead of a fault every few pages; an old kernel says no.
  if (base_ != nullptr) (void)madvise(base_, size_, MADV_POPULATE_READ);
#endif
}

void Mapping::done_with(size_t size) {
  size_t upto = size / granularity() * granularity();
  if (base_ == nullptr || upto <= dropped_) return;
  if (upto > size_) upto = size_;
  // The page cache keeps the bytes; only this process lets go of them, so
  // that its resident size does not grow with the page.
  (void)madvise(base_ + dropped_, upto - dropped_, MADV_DONTNEED);
  dropped_ = upto;
}

void Mapping::unmap() {
  if (base_ == nullptr) return;
  unguard(guard_);
  guard_ = -1;
  munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
  dropped_ = 0;
}

}  // namespace klammerer::platform
