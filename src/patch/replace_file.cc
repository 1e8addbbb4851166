#include "patch/replace_file.h"

#include "patch/page_reader.h"

namespace klammerer {

namespace {

class ByteCounter final : public ByteSink {
 public:
  Outcome put(const char*, size_t size) override {
    total += size;
    return Outcome::OK;
  }
  uint64_t total = 0;
};

}  // namespace

void ReplaceFile::forget() {
  file_.close();
  bytes_.clear();
  token_offsets_.clear();
  loaded_ = false;
}

Outcome ReplaceFile::load_bytes(std::string bytes) {
  forget();
  bytes_ = std::move(bytes);
  MemoryReader reader(bytes_);
  Outcome o = find_tokens(reader);
  loaded_ = ok(o);
  return o;
}

Outcome ReplaceFile::find_tokens(ByteReader& reader) {
  CountingProgress reads;
  PageReader lines(reader, reads, Outcome::REPLACE_FILE_MISSING);
  ByteCounter offset;
  for (;;) {
    Scan s = lines.scan_to(ORIGINAL_TEXT_TOKEN, offset);
    if (!ok(s.outcome)) return s.outcome;
    if (!s.found) break;
    token_offsets_.push_back(offset.total);
    offset.total += ORIGINAL_TEXT_TOKEN.size();
    // Only the first token of a line counts; the rest of it is text.
    s = lines.copy_line_rest(offset);
    if (!ok(s.outcome)) return s.outcome;
    if (!s.found) break;
  }
  size_ = offset.total;
  lines_ = reads.total - 1;  // the read that found the end is not a line
  return Outcome::OK;
}

namespace {

// A device has no end (/dev/zero), or opening or reading it does
// something; only the empty device stays what it always was, an empty
// replace file.
bool readable_kind(const platform::FileStatus& status) {
  return status.regular || status.pipe || status.directory || status.null_device;
}

}  // namespace

Outcome ReplaceFile::check_kind(const std::string& path) {
  platform::FileStatus status;
  // A name that cannot be looked at fails later, where it is read.
  if (!platform::status_of(path, status)) return Outcome::OK;
  return readable_kind(status) ? Outcome::OK : Outcome::REPLACE_FILE_UNREADABLE;
}

Outcome ReplaceFile::load() {
  forget();
  platform::FileStatus status;
  if (!platform::status_of(path_, status)) return Outcome::REPLACE_FILE_MISSING;
  // Replaced by a device since the run began: still never opened.
  if (!readable_kind(status)) return Outcome::REPLACE_FILE_UNREADABLE;
  // A named pipe is read as cat reads it: the open waits for its writer.
  // It is the pipe's one open, so a writer that waits already gives its
  // text to this read.
  platform::File file =
      status.pipe ? platform::open_pipe_for_reading(path_) : platform::open_for_reading(path_);
  if (!file.is_open() || !file.status(status) || status.directory) {
    return Outcome::REPLACE_FILE_MISSING;
  }
  if (!(status.regular || status.pipe || status.null_device)) {
    return Outcome::REPLACE_FILE_UNREADABLE;
  }
  if (status.regular && status.size > MEMORY_LIMIT) {
    file_ = std::move(file);
    FileReader reader(file_);
    Outcome o = find_tokens(reader);
    loaded_ = ok(o);
    return o;
  }
  return read_once(file);
}

Outcome ReplaceFile::read_once(platform::File& file) {
  // Pipes cannot be read twice: what they give is kept in memory while it
  // is small, and beyond that in a scratch file, so that memory stays
  // bounded however much comes.
  std::string bytes;
  char block[64 * 1024];
  for (;;) {
    long n = file.read(block, sizeof block);
    if (n < 0) return Outcome::REPLACE_FILE_MISSING;
    if (n == 0) break;
    size_t size = static_cast<size_t>(n);
    if (!file_.is_open() && bytes.size() + size <= MEMORY_LIMIT) {
      bytes.append(block, size);
      continue;
    }
    if (!file_.is_open()) {
      file_ = platform::create_scratch_file();
      if (!file_.is_open()) return Outcome::SCRATCH_FAILED;
      Outcome o = file_.write_all(bytes.data(), bytes.size(), Outcome::SCRATCH_FAILED);
      if (!ok(o)) return o;
      std::string().swap(bytes);
    }
    if (Outcome o = file_.write_all(block, size, Outcome::SCRATCH_FAILED); !ok(o)) return o;
  }
  file.close();
  if (!file_.is_open()) return load_bytes(std::move(bytes));
  if (!file_.seek(0)) return Outcome::SCRATCH_FAILED;
  FileReader reader(file_);
  Outcome o = find_tokens(reader);
  loaded_ = ok(o);
  return o;
}

Outcome ReplaceFile::copy_range(uint64_t from, uint64_t to, ByteSink& out) {
  if (!file_.is_open()) return out.put(bytes_.data() + from, to - from);
  char block[64 * 1024];
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof block, to - from));
    long n = file_.read_at(from, block, want);
    // Shrunk or failing since it was read.
    if (n <= 0) return Outcome::REPLACE_FILE_MISSING;
    if (Outcome o = out.put(block, static_cast<size_t>(n)); !ok(o)) return o;
    from += static_cast<uint64_t>(n);
  }
  return Outcome::OK;
}

Outcome ReplaceFile::write_replacement(Capture& capture, ByteSink& out, Progress& progress) {
  // Reading the file to its end shows its lines plus one. The first token
  // line reads the capture to its end (its lines plus one); every later
  // token line finds the capture already at its end (one).
  uint64_t dots = lines_ + 1;
  if (has_token()) dots += capture.lines() + 1 + (token_offsets_.size() - 1);
  progress.dots(dots);

  uint64_t from = 0;
  for (size_t i = 0; i < token_offsets_.size(); ++i) {
    if (Outcome o = copy_range(from, token_offsets_[i], out); !ok(o)) return o;
    if (i == 0) {
      if (Outcome o = capture.replay(out); !ok(o)) return o;
    }
    from = token_offsets_[i] + ORIGINAL_TEXT_TOKEN.size();
  }
  return copy_range(from, size_, out);
}

}  // namespace klammerer
