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

Outcome read_all(platform::File& file, std::string& bytes) {
  char block[64 * 1024];
  for (;;) {
    long n = file.read(block, sizeof block);
    if (n < 0) return Outcome::REPLACE_FILE_MISSING;
    if (n == 0) return Outcome::OK;
    bytes.append(block, static_cast<size_t>(n));
  }
}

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

Outcome ReplaceFile::load() {
  forget();
  platform::File file = platform::open_for_reading(path_);
  platform::FileStatus status;
  if (!file.is_open() || !file.status(status) || status.directory) {
    return Outcome::REPLACE_FILE_MISSING;
  }
  if (status.regular && status.size > MEMORY_LIMIT) {
    file_ = std::move(file);
    FileReader reader(file_);
    Outcome o = find_tokens(reader);
    loaded_ = ok(o);
    return o;
  }
  // Small files, and pipes that cannot be read twice, are kept in memory.
  std::string bytes;
  if (Outcome o = read_all(file, bytes); !ok(o)) return o;
  file.close();
  return load_bytes(std::move(bytes));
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
