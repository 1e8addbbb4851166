#include "patch/streams.h"

#include <algorithm>
#include <cstring>

namespace klammerer {

long MemoryReader::read(char* buffer, size_t capacity) {
  size_t n = std::min({capacity, bytes_.size(), max_chunk_});
  if (n > 0) memcpy(buffer, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return static_cast<long>(n);
}

}  // namespace klammerer
