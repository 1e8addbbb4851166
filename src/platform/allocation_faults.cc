// The allocation seam of the fault build (see fault_injection.h): linked
// into klammerer_faulty alone, it stands in for malloc, calloc, realloc and
// operator new of the whole process, counts every allocation and makes the
// chosen ones fail as an exhausted heap would: malloc answers null with
// ENOMEM, operator new throws std::bad_alloc. The memory itself comes from
// the allocator it stands in for (the C library's, or a sanitizer's), found
// with dlsym(RTLD_NEXT).
//
//   KLAMMERER_ALLOCATION_FAULT_AT=N    the N-th allocation fails (from 1);
//                                      "N,M,..." each of these
//   KLAMMERER_ALLOCATION_COUNT=F       the number of allocations is written
//                                      to F when the process exits, and on
//                                      a second line the file and offset
//                                      of the caller of the (last) one that
//                                      failed, as addr2line takes them
//
// The allocations before the plan is read (those of the C library's own
// start) are counted but never fail.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using MallocFunction = void* (*)(size_t);
using CallocFunction = void* (*)(size_t, size_t);
using ReallocFunction = void* (*)(void*, size_t);
using FreeFunction = void (*)(void*);

MallocFunction next_malloc = nullptr;
CallocFunction next_calloc = nullptr;
ReallocFunction next_realloc = nullptr;
FreeFunction next_free = nullptr;

// What dlsym itself allocates while the functions are looked up comes from
// here and is never given back.
alignas(std::max_align_t) char bootstrap[64 * 1024];
size_t bootstrap_used = 0;
bool looking_up = false;

bool from_bootstrap(const void* p) {
  return p >= static_cast<const void*>(bootstrap) &&
         p < static_cast<const void*>(bootstrap + sizeof bootstrap);
}

void* bootstrap_allocate(size_t size) {
  size_t at = (bootstrap_used + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (at + size > sizeof bootstrap) return nullptr;
  bootstrap_used = at + size;
  return bootstrap + at;  // zeroed: never used before
}

// Once, on the first allocation, while the process has one thread.
void look_up() {
  if (next_free != nullptr || looking_up) return;
  looking_up = true;
  next_malloc = reinterpret_cast<MallocFunction>(dlsym(RTLD_NEXT, "malloc"));
  next_calloc = reinterpret_cast<CallocFunction>(dlsym(RTLD_NEXT, "calloc"));
  next_realloc = reinterpret_cast<ReallocFunction>(dlsym(RTLD_NEXT, "realloc"));
  next_free = reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "free"));
  looking_up = false;
}

constexpr int MOST_FAULTS = 64;

struct Plan {
  unsigned long fail_at[MOST_FAULTS] = {};
  int faults = 0;
  const char* count_file = nullptr;
  bool read = false;
};
Plan plan;
std::atomic<unsigned long> allocations{0};
std::atomic<void*> failed_caller{nullptr};

// Read before main, without allocating.
__attribute__((constructor(101))) void read_plan() {
  for (const char* at = getenv("KLAMMERER_ALLOCATION_FAULT_AT"); at != nullptr && *at != '\0';) {
    char* end = nullptr;
    unsigned long n = strtoul(at, &end, 10);
    if (end == at) break;
    if (n > 0 && plan.faults < MOST_FAULTS) plan.fail_at[plan.faults++] = n;
    at = *end == ',' ? end + 1 : end;
  }
  plan.count_file = getenv("KLAMMERER_ALLOCATION_COUNT");
  plan.read = true;
}

// Counts one allocation; true when it is to fail.
bool fails(void* caller) {
  unsigned long n = allocations.fetch_add(1) + 1;
  if (!plan.read) return false;
  for (int i = 0; i < plan.faults; ++i) {
    if (plan.fail_at[i] == n) {
      failed_caller.store(caller);
      return true;
    }
  }
  return false;
}

// Written as the process exits, after main and every static destructor
// that may still allocate.
struct CountWriter {
  ~CountWriter() {
    if (plan.count_file == nullptr) return;
    int fd = ::open(plan.count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[64];
    int n = snprintf(text, sizeof text, "%lu\n", allocations.load());
    (void)!::write(fd, text, static_cast<size_t>(n));
    // As addr2line takes it: the file and the offset in it.
    Dl_info where {};
    if (void* caller = failed_caller.load(); caller != nullptr && dladdr(caller, &where) != 0) {
      (void)!::write(fd, where.dli_fname, strlen(where.dli_fname));
      n = snprintf(text, sizeof text, " 0x%zx\n",
                   static_cast<size_t>(static_cast<char*>(caller) -
                                       static_cast<char*>(where.dli_fbase)));
      (void)!::write(fd, text, static_cast<size_t>(n));
    }
    ::close(fd);
  }
};
__attribute__((init_priority(101))) CountWriter count_writer;

void* allocate(size_t size, void* caller) {
  look_up();
  if (looking_up) return bootstrap_allocate(size);
  if (fails(caller)) {
    errno = ENOMEM;
    return nullptr;
  }
  return next_malloc(size);
}

void* allocate_object(size_t size, void* caller) {
  void* p = allocate(size == 0 ? 1 : size, caller);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  if (p == nullptr || from_bootstrap(p)) return;
  look_up();
  next_free(p);
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return allocate(size, __builtin_return_address(0)); }

void* calloc(size_t count, size_t size) {
  look_up();
  if (looking_up) return bootstrap_allocate(count * size);
  if (fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return next_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  look_up();
  if (looking_up) return nullptr;
  if (fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  if (from_bootstrap(p)) {
    // Its size is not kept: what lies behind it in the buffer is copied too.
    void* moved = next_malloc(size);
    if (moved != nullptr) {
      size_t left = static_cast<size_t>(bootstrap + sizeof bootstrap - static_cast<char*>(p));
      memcpy(moved, p, size < left ? size : left);
    }
    return moved;
  }
  return next_realloc(p, size);
}

void free(void* p) { release(p); }

}  // extern "C"

void* operator new(size_t size) { return allocate_object(size, __builtin_return_address(0)); }
void* operator new[](size_t size) { return allocate_object(size, __builtin_return_address(0)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return allocate(size == 0 ? 1 : size, __builtin_return_address(0));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return allocate(size == 0 ? 1 : size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
