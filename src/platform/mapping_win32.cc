// The read-only mapping of a page, and its guard: a view whose file cannot
// deliver its bytes (cut short under the view, a share gone, a disk error)
// raises an in-page error when they are touched. A vectored handler puts
// zeros in place of the whole view and marks the mapping, and the reader
// then fails the read instead of the process dying.
#include <windows.h>

#include <atomic>

#include "platform/mapping_guard.h"
#include "platform/platform.h"

namespace klammerer::platform {

namespace {

LONG CALLBACK on_exception(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if ((record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR &&
       record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) ||
      record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  uintptr_t address = static_cast<uintptr_t>(record->ExceptionInformation[1]);
  for (GuardSlot& slot : guard_slots) {
    uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    size_t size = slot.size.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= begin + size || slot.hit.load()) continue;
    // The view goes and zeros take its place at the same address (a view
    // starts on the allocation granularity, as VirtualAlloc needs).
    void* base = reinterpret_cast<void*>(begin);
    if (!UnmapViewOfFile(base)) return EXCEPTION_CONTINUE_SEARCH;
    void* zeros = VirtualAlloc(base, size, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
    if (zeros != base) return EXCEPTION_CONTINUE_SEARCH;
    slot.hit.store(true, std::memory_order_release);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

bool install_guard() {
  // Once for the process, whichever worker maps first.
  static const bool installed = AddVectoredExceptionHandler(1, on_exception) != nullptr;
  return installed;
}

size_t page_size() {
  static const size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return size;
}

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// PrefetchVirtualMemory came with Windows 8; looked up, so that the
// program starts on systems without it.
struct MemoryRange {
  void* address;
  SIZE_T size;
};
using Prefetch = BOOL(WINAPI*)(HANDLE, ULONG_PTR, MemoryRange*, ULONG);

Prefetch prefetch_call() {
  static const Prefetch call = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "PrefetchVirtualMemory") : nullptr;
    return reinterpret_cast<Prefetch>(reinterpret_cast<void*>(found));
  }();
  return call;
}

}  // namespace

size_t Mapping::granularity() {
  static const size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwAllocationGranularity);
  }();
  return size;
}

// The longest view. A view's pages leave the process only when it is
// unmapped (VirtualUnlock in done_with() is a hint that the system, and
// Wine, may ignore), so the reader gets windows of a large page instead of
// the whole rest at once, and its memory stays flat.
constexpr size_t MAX_VIEW = 8u << 20;

bool Mapping::map(const File& file, uint64_t offset, size_t length) {
  unmap();
  if (length == 0 || length > MAX_VIEW || !install_guard()) return false;
  HANDLE section = CreateFileMappingW(reinterpret_cast<HANDLE>(file.handle_), nullptr,
                                      PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return false;
  void* p = MapViewOfFile(section, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                          static_cast<DWORD>(offset & 0xFFFFFFFF), length);
  // The view keeps the section alive.
  CloseHandle(section);
  if (p == nullptr) return false;
  size_t view_size = round_up(length, page_size());
  int slot = guard(static_cast<const char*>(p), view_size);
  if (slot < 0) {
    UnmapViewOfFile(p);
    return false;
  }
  base_ = static_cast<char*>(p);
  size_ = view_size;
  dropped_ = 0;
  guard_ = slot;
  return true;
}

void Mapping::read_in() {
  Prefetch prefetch = prefetch_call();
  if (base_ == nullptr || prefetch == nullptr) return;
  MemoryRange range{base_, size_};
  (void)prefetch(GetCurrentProcess(), 1, &range, 0);
}

void Mapping::done_with(size_t size) {
  size_t upto = size / page_size() * page_size();
  if (base_ == nullptr || upto <= dropped_) return;
  if (upto > size_) upto = size_;
  // Unlocking pages that are not locked takes them out of the working
  // set; the file cache keeps them.
  (void)VirtualUnlock(base_ + dropped_, upto - dropped_);
  dropped_ = upto;
}

void Mapping::unmap() {
  if (base_ == nullptr) return;
  bool replaced = lost();
  unguard(guard_);
  guard_ = -1;
  if (replaced) {
    VirtualFree(base_, 0, MEM_RELEASE);
  } else {
    UnmapViewOfFile(base_);
  }
  base_ = nullptr;
  size_ = 0;
  dropped_ = 0;
}

}  // namespace klammerer::platform
