// The parts of the platform layer that are the same on every system.
#include "platform/mapping_guard.h"
#include "platform/platform.h"
#include "platform/temporary_name.h"

namespace klammerer::platform {

GuardSlot guard_slots[GUARD_SLOTS];

int guard(const char* begin, size_t size) {
  for (int i = 0; i < GUARD_SLOTS; ++i) {
    uintptr_t expected = 0;
    GuardSlot& slot = guard_slots[i];
    if (slot.size.load() != 0) continue;
    slot.hit.store(false);
    slot.size.store(size);
    if (slot.begin.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(begin))) return i;
    slot.size.store(0);
  }
  return -1;
}

void unguard(int slot) {
  if (slot < 0) return;
  guard_slots[slot].begin.store(0);
  guard_slots[slot].size.store(0);
}

bool Mapping::lost() const { return guard_ >= 0 && guard_slots[guard_].hit.load(); }

void temporary_name(std::minstd_rand& random, std::string& name) {
  static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  name = ".klammerer.XXXXXX";
  for (size_t i = name.size() - 6; i < name.size(); ++i) {
    name[i] = LETTERS[random() % (sizeof LETTERS - 1)];
  }
}

Mapping::~Mapping() { unmap(); }

Mapping::Mapping(Mapping&& other) noexcept
    : base_(other.base_), size_(other.size_), dropped_(other.dropped_), guard_(other.guard_) {
  other.base_ = nullptr;
  other.size_ = 0;
  other.dropped_ = 0;
  other.guard_ = -1;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    unmap();
    base_ = other.base_;
    size_ = other.size_;
    dropped_ = other.dropped_;
    guard_ = other.guard_;
    other.base_ = nullptr;
    other.size_ = 0;
    other.dropped_ = 0;
    other.guard_ = -1;
  }
  return *this;
}

}  // namespace klammerer::platform
