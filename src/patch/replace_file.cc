#include "patch/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "patch/line_reader.h"
#include "patch/platform.h"

namespace klammerer {

namespace {

class ByteCounter final : public ByteSink {
 public:
  bool put(const char*, size_t size) override {
    total += size;
    return true;
  }
  uint64_t total = 0;
};

bool read_all(int fd, std::string& bytes) {
  char block[64 * 1024];
  FdReader reader(fd);
  for (;;) {
    long n = reader.read(block, sizeof block);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(block, static_cast<size_t>(n));
  }
}

}  // namespace

void ReplaceFile::forget() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  bytes_.clear();
  token_offsets_.clear();
  loaded_ = false;
}

bool ReplaceFile::load_bytes(std::string bytes) {
  forget();
  bytes_ = std::move(bytes);
  MemoryReader reader(bytes_);
  loaded_ = find_tokens(reader);
  return loaded_;
}

ReplaceFile::~ReplaceFile() { forget(); }

bool ReplaceFile::find_tokens(ByteReader& reader) {
  CountingProgress reads;
  LineReader lines(reader, reads);
  ByteCounter offset;
  for (;;) {
    ScanResult r = lines.scan_to(ORIGINAL_TEXT_TOKEN, offset);
    if (r == ScanResult::READ_FAILED) return false;
    if (r != ScanResult::FOUND) break;
    token_offsets_.push_back(offset.total);
    offset.total += ORIGINAL_TEXT_TOKEN.size();
    // Only the first token of a line counts; the rest of it is text.
    r = lines.copy_line_rest(offset);
    if (r == ScanResult::READ_FAILED) return false;
    if (r != ScanResult::FOUND) break;
  }
  size_ = offset.total;
  lines_ = reads.total - 1;  // the read that found the end is not a line
  return true;
}

bool ReplaceFile::load() {
  forget();
  int fd = platform::open_for_reading(path_);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return false;
  }
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > MEMORY_LIMIT) {
    fd_ = fd;
    FdReader reader(fd_);
    loaded_ = find_tokens(reader);
    return loaded_;
  }
  // Small files, and pipes that cannot be read twice, are kept in memory.
  std::string bytes;
  bool ok = read_all(fd, bytes);
  close(fd);
  return ok && load_bytes(std::move(bytes));
}

ReplaceFile::Emit ReplaceFile::copy_range(uint64_t from, uint64_t to, ByteSink& out) {
  if (fd_ < 0) {
    return out.put(bytes_.data() + from, to - from) ? Emit::OK : Emit::SINK_FAILED;
  }
  char block[64 * 1024];
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof block, to - from));
    ssize_t n = pread(fd_, block, want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Emit::UNREADABLE;  // shrunk or failing since it was read
    if (!out.put(block, static_cast<size_t>(n))) return Emit::SINK_FAILED;
    from += static_cast<uint64_t>(n);
  }
  return Emit::OK;
}

ReplaceFile::Emit ReplaceFile::emit(Capture& capture, ByteSink& out, Progress& progress) {
  // Reading the file to its end shows its lines plus one. The first token
  // line reads the capture to its end (its lines plus one); every later
  // token line finds the capture already at its end (one).
  uint64_t dots = lines_ + 1;
  if (has_token()) dots += capture.lines() + 1 + (token_offsets_.size() - 1);
  progress.dots(dots);

  uint64_t from = 0;
  for (size_t i = 0; i < token_offsets_.size(); ++i) {
    if (Emit e = copy_range(from, token_offsets_[i], out); e != Emit::OK) return e;
    if (i == 0) {
      Capture::Replay r = capture.replay(out);
      if (r == Capture::Replay::SPILL_FAILED) return Emit::SPILL_FAILED;
      if (r == Capture::Replay::SINK_FAILED) return Emit::SINK_FAILED;
    }
    from = token_offsets_[i] + ORIGINAL_TEXT_TOKEN.size();
  }
  return copy_range(from, size_, out);
}

}  // namespace klammerer
