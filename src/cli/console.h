// Standard output: the usage text, the messages and the progress dots.
// Dots are counted and written in large pieces; a message is written after
// the dots before it. Output is best effort: a closed or full standard
// output never stops a patch that is under way.
#pragma once

#include <cstdint>
#include <string_view>

#include "site/site_run.h"

namespace klammerer {

class Console final : public SiteOutput {
 public:
  Console() = default;
  ~Console() override { flush(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void dots(uint64_t count) override;
  void print(std::string_view text) override;
  // Bytes that go out as they are, never as text (a diff).
  void write_bytes(const char* data, size_t size);
  void flush();
  bool dots_shown() const { return dots_shown_; }
  // Whether dots were the last output, so that a message after them needs
  // a line of its own.
  bool ends_with_dots() const { return ends_with_dots_; }

 private:
  uint64_t pending_dots_ = 0;
  bool dots_shown_ = false;
  bool ends_with_dots_ = false;
};

}  // namespace klammerer
