/*
 * Copies bytes out of memory, either consuming the view or at caller-given offsets.
 */
#include "patch/streams.h"

#include <algorithm>
#include <cstring>

namespace klammerer {

long MemoryReader::read(char* buffer, size_t capacity) {
  size_t n = std::min({capacity, bytes_.size(), max_chunk_});
  // An empty view may hold a null pointer.
  if (n > 0) memcpy(buffer, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return static_cast<long>(n);
}

long MemoryPositionedReader::read_at(uint64_t offset, char* buffer, size_t capacity) {
  if (offset >= bytes_.size()) return 0;
  // Cannot wrap after the check above: offset 7 of 10 bytes leaves 3.
  size_t n = std::min({capacity, bytes_.size() - static_cast<size_t>(offset), max_chunk_});
  memcpy(buffer, bytes_.data() + offset, n);
  return static_cast<long>(n);
}

}  // namespace klammerer
