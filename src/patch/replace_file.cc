#include "patch/replace_file.h"

#include <algorithm>
#include <memory>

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

class StringAppender final : public ByteSink {
 public:
  explicit StringAppender(std::string& bytes) : bytes_(bytes) {}
  Outcome put(const char* data, size_t size) override {
    bytes_.append(data, size);
    return Outcome::OK;
  }

 private:
  std::string& bytes_;
};

// Reads the first `size` bytes of a file by offset, whatever its position.
// A file that ends before them has shrunk since it was first read: that
// read fails.
class PrefixReader final : public ByteReader {
 public:
  PrefixReader(platform::File& file, uint64_t size) : file_(file), size_(size) {}
  long read(char* buffer, size_t capacity) override {
    if (at_ == size_) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, size_ - at_));
    long n = file_.read_at(at_, buffer, want);
    if (n <= 0) return -1;
    at_ += static_cast<uint64_t>(n);
    return n;
  }

 private:
  platform::File& file_;
  uint64_t size_;
  uint64_t at_ = 0;
};

// What one pass over the content by the token rules found.
struct TokenCount {
  uint64_t tokens = 0;
  uint64_t lines = 0;
};

// One pass over the content by the token rules: only the first token of a
// line counts, the rest of that line is text. The text goes to `text`;
// `at_first_token` is called where the first token stood.
template <typename AtFirstToken>
Outcome pass_over(ByteReader& reader, ByteSink& text, AtFirstToken at_first_token,
                  TokenCount& count) {
  CountingProgress reads;
  PageReader lines(reader, reads, Outcome::REPLACE_FILE_MISSING);
  for (;;) {
    Scan s = lines.scan_to(ORIGINAL_TEXT_TOKEN, text);
    if (!ok(s.outcome)) return s.outcome;
    if (!s.found) break;
    if (count.tokens++ == 0) {
      if (Outcome o = at_first_token(); !ok(o)) return o;
    }
    s = lines.copy_line_rest(text);
    if (!ok(s.outcome)) return s.outcome;
    if (!s.found) break;
  }
  count.lines = reads.total - 1;  // the read that found the end is not a line
  return Outcome::OK;
}

}  // namespace

void ReplaceFile::forget() {
  file_.close();
  file_size_ = 0;
  std::string().swap(text_);
  first_token_at_ = 0;
  lines_ = 0;
  tokens_ = 0;
  loaded_ = false;
}

// A marked text decoded in memory: a file kept there is at most
// MEMORY_LIMIT bytes, and its text at most a few times that.
Outcome ReplaceFile::decode(std::string& bytes) {
  TextMark mark = text_mark(bytes);
  if (target_ == nullptr || mark == TextMark::NONE) return Outcome::OK;
  MemoryReader raw(bytes);
  MarkedReader text(raw, mark, *target_);
  std::string decoded;
  char block[64 * 1024];
  for (;;) {
    long n = text.read(block, sizeof block);
    if (n < 0) return text.failure();
    if (n == 0) break;
    decoded.append(block, static_cast<size_t>(n));
  }
  bytes = std::move(decoded);
  return Outcome::OK;
}

// The mark of the content kept in file_, read again for each section.
Outcome ReplaceFile::find_mark() {
  mark_ = TextMark::NONE;
  if (target_ == nullptr) return Outcome::OK;
  // Read by offset, which moves the position on some systems (Windows):
  // the passes read on from where it stood.
  uint64_t position = 0;
  if (!file_.position(position)) return Outcome::REPLACE_FILE_MISSING;
  char first[3];
  long n = file_.read_at(0, first, sizeof first);
  if (n < 0 || !file_.seek(position)) return Outcome::REPLACE_FILE_MISSING;
  mark_ = text_mark(std::string_view(first, static_cast<size_t>(n)));
  return Outcome::OK;
}

Outcome ReplaceFile::load_bytes(std::string bytes) {
  forget();
  if (Outcome o = decode(bytes); !ok(o)) return o;
  MemoryReader reader(bytes);
  text_.reserve(bytes.size());
  StringAppender text(text_);
  TokenCount count;
  Outcome o = pass_over(
      reader, text,
      [&] {
        first_token_at_ = text_.size();
        return Outcome::OK;
      },
      count);
  lines_ = count.lines;
  tokens_ = count.tokens;
  loaded_ = ok(o);
  return o;
}

// The content stays in the file: the pass only counts.
Outcome ReplaceFile::count_file() {
  if (Outcome o = find_mark(); !ok(o)) return o;
  FileReader file(file_);
  std::unique_ptr<MarkedReader> marked;
  if (mark_ != TextMark::NONE) marked = std::make_unique<MarkedReader>(file, mark_, *target_);
  ByteReader& reader = marked ? static_cast<ByteReader&>(*marked) : file;
  ByteCounter text;
  TokenCount count;
  Outcome o = pass_over(
      reader, text, [] { return Outcome::OK; }, count);
  if (marked && !ok(marked->failure())) o = marked->failure();
  lines_ = count.lines;
  tokens_ = count.tokens;
  file_size_ = marked ? marked->raw_size() : text.total + tokens_ * ORIGINAL_TEXT_TOKEN.size();
  loaded_ = ok(o);
  return o;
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
    return count_file();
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
  return count_file();
}

Outcome ReplaceFile::write_replacement(Capture& capture, ByteSink& out, Progress& progress) {
  // Reading the file to its end shows its lines plus one. The first token
  // line reads the capture to its end (its lines plus one); every later
  // token line finds the capture already at its end (one).
  uint64_t dots = lines_ + 1;
  if (has_token()) dots += capture.lines() + 1 + (tokens_ - 1);
  progress.dots(dots);

  if (!file_.is_open()) {
    if (!has_token()) return out.put(text_);
    std::string_view text = text_;
    if (Outcome o = out.put(text.substr(0, first_token_at_)); !ok(o)) return o;
    if (Outcome o = capture.replay(out); !ok(o)) return o;
    return out.put(text.substr(first_token_at_));
  }
  // Read again by the same rules, up to the size it had: it may have grown
  // since, and what it lost fails the read.
  PrefixReader file(file_, file_size_);
  std::unique_ptr<MarkedReader> marked;
  if (mark_ != TextMark::NONE) marked = std::make_unique<MarkedReader>(file, mark_, *target_);
  ByteReader& reader = marked ? static_cast<ByteReader&>(*marked) : file;
  TokenCount count;
  Outcome o = pass_over(
      reader, out, [&] { return capture.replay(out); }, count);
  if (marked && !ok(marked->failure())) o = marked->failure();
  return o;
}

}  // namespace klammerer
