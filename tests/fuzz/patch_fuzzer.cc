// Feeds the patcher random pages, tags, texts and replace files and checks
// its output and its dots against a plain line-by-line model written here,
// plus the promises that must hold whatever the model says.
//
// Input: three header bytes (flags, read chunk, limit), then the tag, the
// text, the replace file and the page, separated by the two bytes "\0|".
// Missing fields are empty.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "patch/capture.h"
#include "patch/io.h"
#include "patch/markers.h"
#include "patch/replace_file.h"
#include "patch/section_patcher.h"

using namespace klammerer;

namespace {

constexpr std::string_view TOKEN = "<!--ORIGINALTEXT-->";

[[noreturn]] void die(const char* what, const std::string& detail = "") {
  fprintf(stderr, "patch_fuzzer: %s\n%s\n", what, detail.c_str());
  abort();
}

void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) die(what, detail);
}

// Lines as a line-by-line reader returns them: each with its newline, the
// last one possibly without.
std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    size_t len = nl == std::string_view::npos ? bytes.size() : nl + 1;
    lines.push_back(bytes.substr(0, len));
    bytes.remove_prefix(len);
  }
  return lines;
}

std::string upper(std::string_view tag) {
  std::string t(tag);
  for (char& c : t) {
    if ('a' <= c && c <= 'z') c = static_cast<char>(c - 32);
  }
  return t;
}

struct Expected {
  std::string out;
  uint64_t dots = 0;
  bool unclosed = false;
};

// The whole replace file read anew for one section.
void model_replacement(std::string_view replace, const std::string& captured, Expected& e) {
  std::vector<std::string_view> lines = split_lines(replace);
  e.dots += lines.size() + 1;
  bool captured_read = false;
  for (std::string_view line : lines) {
    size_t t = line.find(TOKEN);
    if (t == std::string_view::npos) {
      e.out += line;
      continue;
    }
    e.out += line.substr(0, t);
    if (!captured_read) {
      e.out += captured;
      e.dots += split_lines(captured).size() + 1;
      captured_read = true;
    } else {
      e.dots += 1;  // the capture is already at its end
    }
    e.out += line.substr(t + TOKEN.size());
  }
}

Expected model(std::string_view page, const std::string& start, const std::string& end,
               bool from_file, std::string_view text, std::string_view replace) {
  Expected e;
  std::vector<std::string_view> lines = split_lines(page);
  e.dots = lines.size() + 1;
  bool in_section = false;
  std::string captured;
  for (std::string_view line : lines) {
    size_t pos = 0;
    if (!in_section) {
      size_t s = line.find(start);
      if (s == std::string_view::npos) {
        e.out += line;
        continue;
      }
      e.out += line.substr(0, s + start.size());
      pos = s + start.size();
      in_section = true;
      captured.clear();
    }
    size_t f = line.find(end, pos);
    if (f == std::string_view::npos) {
      captured += line.substr(pos);
      continue;
    }
    captured += line.substr(pos, f - pos);
    if (from_file) {
      model_replacement(replace, captured, e);
    } else {
      e.out += text;
    }
    e.out += end;
    e.out += line.substr(f + end.size());
    in_section = false;
  }
  e.unclosed = in_section;
  return e;
}

// Takes bytes until it has taken `limit`, then refuses everything.
class LimitedSink final : public ByteSink {
 public:
  explicit LimitedSink(size_t limit) : limit_(limit) {}
  bool put(const char* data, size_t size) override {
    if (bytes.size() + size > limit_) return false;
    bytes.append(data, size);
    return true;
  }
  std::string bytes;

 private:
  size_t limit_;
};

// Hands out the first `good` bytes in small chunks, then fails.
class FailingReader final : public ByteReader {
 public:
  FailingReader(std::string_view bytes, size_t good, size_t chunk)
      : inner_(bytes.substr(0, std::min(good, bytes.size())), chunk) {}
  long read(char* buffer, size_t capacity) override {
    long n = inner_.read(buffer, capacity);
    return n == 0 ? -1 : n;
  }

 private:
  MemoryReader inner_;
};

struct Run {
  StreamStatus status;
  std::string out;
  uint64_t dots;
};

StreamStatus patch_through(ByteReader& in, ByteSink& out, const Markers& markers, bool from_file,
                           std::string_view text, std::string_view replace, size_t capture_limit,
                           uint64_t& dots) {
  Capture capture(capture_limit);
  ReplaceFile file("fuzz");
  if (from_file) check(file.load_bytes(std::string(replace)), "load_bytes failed");
  Replacement r;
  r.source = from_file ? SOURCE_FILE : SOURCE_TEXT;
  r.text = text;
  r.file = &file;
  CountingProgress progress;
  StreamStatus s = patch_stream(in, out, markers, r, capture, progress);
  dots = progress.total;
  return s;
}

Run run(std::string_view page, size_t chunk, const Markers& markers, bool from_file,
        std::string_view text, std::string_view replace, size_t capture_limit) {
  MemoryReader in(page, chunk);
  StringSink out;
  uint64_t dots = 0;
  StreamStatus s = patch_through(in, out, markers, from_file, text, replace, capture_limit, dots);
  return {s, out.bytes, dots};
}

std::string show(std::string_view what, std::string_view bytes) {
  std::string s(what);
  s += " [";
  for (unsigned char c : bytes.substr(0, 400)) {
    char buf[8];
    if (c >= 32 && c < 127 && c != '\\') {
      s += static_cast<char>(c);
    } else {
      snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s + "]\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const size_t chunk = data[1] == 255 ? SIZE_MAX : 1 + data[1] % 64;
  const size_t limit = data[2];
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    size_t sep = i < 3 ? rest.find(std::string_view("\0|", 2)) : std::string_view::npos;
    fields[i] = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 2);
  }
  const std::string_view tag = fields[0], text = fields[1], replace = fields[2], page = fields[3];

  const MarkerKind kind = (flags & 1) ? MARKER_TAG : MARKER_COMMENT;
  const bool from_file = flags & 2;
  const size_t capture_limit = (flags & 4) ? limit % 40 : Capture::DEFAULT_MEMORY_LIMIT;

  // The markers, built here by hand and compared with the engine's.
  const std::string t = upper(tag);
  const std::string start = kind == MARKER_TAG ? "<" + t + ">" : "<!--" + t + "-->";
  const std::string end = kind == MARKER_TAG ? "</" + t + ">" : "<!--/" + t + "-->";
  const Markers markers = build_markers(raise_tag(tag), kind);
  check(markers.start == start && markers.end == end, "markers differ");

  const Expected want = model(page, start, end, from_file, text, replace);
  const Run got = run(page, chunk, markers, from_file, text, replace, capture_limit);
  const std::string context = show("tag", tag) + show("text", text) + show("replace", replace) +
                              show("page", page) + show("out", got.out) + show("want", want.out);

  // The dots follow the reads whatever the outcome.
  check(got.dots == want.dots, "dot count differs from the reads",
        context + "got " + std::to_string(got.dots) + " want " + std::to_string(want.dots));
  if (want.unclosed) {
    check(got.status == StreamStatus::UNCLOSED_SECTION, "unclosed section not reported", context);
    return 0;
  }
  check(got.status == StreamStatus::OK, "status not OK", context);
  check(got.out == want.out, "output differs from the line-by-line model", context);

  // Nothing outside the sections is lost.
  size_t first = page.find(start);
  check(got.out.compare(0, first == std::string_view::npos ? page.size() : first,
                        page.substr(0, first)) == 0,
        "bytes before the first start marker changed", context);
  if (first == std::string_view::npos) {
    check(got.out == page, "page without a start marker changed", context);
  }
  size_t last = page.rfind(end);
  if (first != std::string_view::npos && last != std::string_view::npos) {
    std::string_view tail = page.substr(last + end.size());
    check(got.out.size() >= tail.size() &&
              got.out.compare(got.out.size() - tail.size(), tail.size(), tail) == 0,
          "bytes after the last end marker changed", context);
  }

  // A replace file holding only the token gives every section back.
  const Run same = run(page, chunk, markers, true, "", TOKEN, capture_limit);
  check(same.status == StreamStatus::OK && same.out == page,
        "token-only replace file changed the page", context + show("identity", same.out));

  // A sink that refuses bytes past a limit: the run fails exactly when the
  // output would not fit, and what was taken is the start of the output.
  if (flags & 8) {
    MemoryReader in(page, chunk);
    LimitedSink out(limit);
    uint64_t dots = 0;
    StreamStatus s = patch_through(in, out, markers, from_file, text, replace, capture_limit, dots);
    bool fits = want.out.size() <= limit;
    check(fits ? s == StreamStatus::OK : s == StreamStatus::WRITE_FAILED,
          "refusing sink not reported as it should", context);
    check(want.out.compare(0, out.bytes.size(), out.bytes) == 0,
          "refusing sink got bytes that are not the output's start", context);
  }

  // A reader that fails part way: never a success from half a page.
  if ((flags & 16) && limit < page.size()) {
    FailingReader in(page, limit, chunk);
    StringSink out;
    uint64_t dots = 0;
    StreamStatus s = patch_through(in, out, markers, from_file, text, replace, capture_limit, dots);
    check(s == StreamStatus::READ_FAILED, "failed read not reported", context);
  }
  return 0;
}
