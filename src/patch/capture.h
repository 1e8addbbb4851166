// Holds a section's old content while the section is read, so that the
// replace file's token can give it back. Small captures stay in memory;
// large ones spill to a private nameless file, so memory stays bounded.
#pragma once

#include <cstdint>
#include <string>

#include "patch/io.h"

namespace klammerer {

class Capture final : public ByteSink {
 public:
  static constexpr size_t DEFAULT_MEMORY_LIMIT = 1024 * 1024;

  explicit Capture(size_t memory_limit = DEFAULT_MEMORY_LIMIT);
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  using ByteSink::put;
  bool put(const char* data, size_t size) override;
  // Empties the capture for the next section; keeps the spill file open.
  void reset();

  // Lines of the captured bytes as a line-by-line reader counts them.
  uint64_t lines() const { return lines_.lines(); }

  enum class Replay { OK, SPILL_FAILED, SINK_FAILED };
  Replay replay(ByteSink& sink);

  // True after put() failed because the spill file could not be made or
  // written (as opposed to running out of nothing: memory is never grown
  // past the limit).
  bool spill_failed() const { return spill_failed_; }

 private:
  bool spill(const char* data, size_t size);

  size_t memory_limit_;
  std::string memory_;
  int spill_fd_ = -1;
  uint64_t spilled_ = 0;
  bool spill_failed_ = false;
  LineCounter lines_;
};

}  // namespace klammerer
