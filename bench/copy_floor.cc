// The floor of the benchmark: copies a file to standard output through
// user space the way the page reader hands out its bytes (the rest of the
// file mapped once, with the same advice, written out a window at a time and
// dropped behind), with no search and no line count. What klammerer takes
// beyond this is the price of looking at the bytes and of its commit.
// On ext4 a write from pages not mapped yet comes up short, and the new
// pages are zeroed before it is tried again: there this floor lies above
// cat, and above the program, whose search has mapped the pages by then.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace platform = klammerer::platform;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: copy_floor FILE > COPY\n");
    return 2;
  }
  platform::File file = platform::open_for_reading(argv[1]);
  platform::FileStatus status;
  if (!file.is_open() || !file.status(status) || !status.regular) {
    std::fprintf(stderr, "copy_floor: cannot read %s\n", argv[1]);
    return 1;
  }
  if (status.size == 0) return 0;
  platform::Mapping mapping;
  if (!mapping.map(file, 0, static_cast<size_t>(status.size))) {
    std::fprintf(stderr, "copy_floor: cannot map %s\n", argv[1]);
    return 1;
  }
  constexpr size_t WINDOW = 1024 * 1024;
  size_t size = static_cast<size_t>(status.size);
  for (size_t done = 0; done < size;) {
    size_t n = size - done < WINDOW ? size - done : WINDOW;
    platform::write_standard_output(mapping.data() + done, n);
    done += n;
    mapping.done_with(done);
  }
  return mapping.lost() ? 1 : 0;
}
