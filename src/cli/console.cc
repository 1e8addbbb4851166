/*
 * Dots only raise a counter until 64 KiB of them are due; print and write_bytes flush that counter
 * before their own bytes, which keeps the output in order.
 */
#include "cli/console.h"

#include <cstring>

#include "platform/platform.h"

namespace klammerer {

namespace {
constexpr size_t DOT_CHUNK = 64 * 1024;
}

void Console::dots(uint64_t count) {
  if (count == 0) return;
  dots_shown_ = true;
  ends_with_dots_ = true;
  pending_dots_ += count;
  if (pending_dots_ >= DOT_CHUNK) flush();
}

void Console::flush() {
  static char row[DOT_CHUNK];
  // The static row starts out zeroed, so its first byte tells whether an earlier flush has filled
  // it.
  if (pending_dots_ > 0 && row[0] != '.') memset(row, '.', sizeof row);
  while (pending_dots_ > 0) {
    size_t n = pending_dots_ < DOT_CHUNK ? static_cast<size_t>(pending_dots_) : DOT_CHUNK;
    platform::write_standard_output(row, n);
    pending_dots_ -= n;
  }
}

void Console::print(std::string_view text) {
  flush();
  // Empty text leaves ends_with_dots_ alone, since nothing has followed the dots.
  if (text.empty()) return;
  ends_with_dots_ = false;
  platform::write_standard_output(text.data(), text.size());
}

void Console::write_bytes(const char* data, size_t size) {
  flush();
  platform::write_standard_output_bytes(data, size);
}

}  // namespace klammerer
