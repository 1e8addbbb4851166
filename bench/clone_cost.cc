// What a clone of a few blocks costs against writing them: the measure of
// the page writer's SHARE_THRESHOLD. In a directory on a file system that
// clones ranges (XFS with reflink, btrfs), a source file is made, and runs
// of 1 to 256 blocks are cloned from it into a new file, one after the
// other, and in turn written there from memory. Prints the time a run
// takes each way; where the clone gets cheaper is the threshold.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform = klammerer::platform;

namespace {

constexpr int RUNS = 256;  // of each length, into one new file

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: clone_cost DIRECTORY (on XFS with reflink or btrfs)\n");
    return 2;
  }
  std::string dir_part = std::string(argv[1]) + "/";
  platform::Directory dir;
  if (!dir.open(dir_part)) {
    std::fprintf(stderr, "clone_cost: cannot open %s\n", argv[1]);
    return 1;
  }
  std::string source_name;
  platform::File source = dir.create_temporary(source_name);
  size_t block = source.block_size();
  if (!source.is_open() || block == 0) {
    std::fprintf(stderr, "clone_cost: no file or no block size in %s\n", argv[1]);
    return 1;
  }
  const size_t most = 256;
  std::vector<char> bytes(block * most * RUNS);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  if (!klammerer::ok(
          source.write_all(bytes.data(), bytes.size(), klammerer::Outcome::SOURCE_UNWRITABLE))) {
    std::fprintf(stderr, "clone_cost: cannot write the source\n");
    return 1;
  }
  std::printf("block %zu bytes; %d runs of each length, median of 5 files\n", block, RUNS);
  std::printf("%8s %12s %12s %8s\n", "blocks", "clone us", "write us", "clone/write");
  int status = 0;
  for (size_t blocks = 1; blocks <= most; blocks *= 2) {
    uint64_t length = blocks * block;
    std::vector<double> clone_times, write_times;
    for (int round = 0; round < 5; ++round) {
      for (int way = 0; way < 2; ++way) {
        std::string name;
        platform::File out = dir.create_temporary(name);
        auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < RUNS && status == 0; ++r) {
          uint64_t at = static_cast<uint64_t>(r) * length;
          if (way == 0) {
            if (out.clone_from(source, at, at, length) != platform::CloneResult::DONE) status = 1;
          } else if (!klammerer::ok(out.write_all(bytes.data() + at, length,
                                                  klammerer::Outcome::SOURCE_UNWRITABLE))) {
            status = 1;
          }
        }
        (way == 0 ? clone_times : write_times).push_back(seconds_since(start) / RUNS);
        out.close();
        dir.remove(name);
      }
    }
    if (status != 0) {
      std::fprintf(stderr, "clone_cost: a clone or a write failed (no reflink here?)\n");
      break;
    }
    std::sort(clone_times.begin(), clone_times.end());
    std::sort(write_times.begin(), write_times.end());
    double c = clone_times[2] * 1e6, w = write_times[2] * 1e6;
    std::printf("%8zu %12.1f %12.1f %8.2f\n", blocks, c, w, c / w);
  }
  source.close();
  dir.remove(source_name);
  return status;
}
