// The parts of the platform layer that are the same on every system.
#include "platform/platform.h"
#include "platform/temporary_name.h"

namespace klammerer::platform {

std::string temporary_name(std::minstd_rand& random) {
  static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".klammerer.";
  for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
  return name;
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
