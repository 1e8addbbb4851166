// Holds a section's old content while the section is read, so that the
// replace file's token can give it back. Small captures stay in memory;
// large ones go to a private nameless scratch file, so memory stays bounded.
#pragma once

#include <cstdint>
#include <string>

#include "patch/line_count.h"
#include "patch/streams.h"
#include "platform/platform.h"

namespace klammerer {

class Capture final : public ByteSink {
 public:
  static constexpr size_t DEFAULT_MEMORY_LIMIT = 1024 * 1024;

  explicit Capture(size_t memory_limit = DEFAULT_MEMORY_LIMIT) : memory_limit_(memory_limit) {}

  using ByteSink::put;
  // SCRATCH_FAILED when the scratch file cannot be made or written.
  Outcome put(const char* data, size_t size) override;
  // Empties the capture for the next section; keeps the scratch file open.
  void reset();

  // Lines of the captured bytes as a line-by-line reader counts them.
  uint64_t lines() const { return lines_.lines(); }

  // Gives the captured bytes to `sink`.
  Outcome replay(ByteSink& sink);

 private:
  Outcome write_to_scratch(const char* data, size_t size);

  size_t memory_limit_;
  std::string memory_;
  platform::File scratch_;
  uint64_t in_scratch_ = 0;
  Outcome failed_ = Outcome::OK;
  LineCounter lines_;
};

}  // namespace klammerer
