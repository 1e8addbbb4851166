// Feeds the patcher random pages, tags, texts and replace files and checks
// its output and its dots against a plain line-by-line model written here,
// plus the promises that must hold whatever the model says. The page is
// read from memory in small chunks, and, behind a line of filler that puts
// it across the first window edge, from a file that is mapped a small
// window at a time, written out through the page writer as a real run does.
//
// Input: three header bytes (flags, read chunk, limit), then the tag, the
// text, the replace file and the page, separated by the two bytes "\0|".
// Missing fields are empty.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "patch/capture.h"
#include "patch/diff_sink.h"
#include "patch/diff_spool.h"
#include "patch/marked_text.h"
#include "patch/markers.h"
#include "patch/page_charset.h"
#include "patch/page_reader.h"
#include "patch/page_view.h"
#include "patch/page_writer.h"
#include "patch/replace_file.h"
#include "patch/section_patcher.h"
#include "platform/platform.h"
#include "test_streams.h"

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

struct Run {
  Outcome status;
  std::string out;
  uint64_t dots;
};

struct ReadSetup {
  size_t block_size = PageReader::DEFAULT_BLOCK_SIZE;
  size_t map_window = 0;
};

Outcome patch_through(ByteReader& in, ByteSink& out, const Markers& markers, bool from_file,
                      std::string_view text, std::string_view replace, size_t capture_limit,
                      uint64_t& dots, ReadSetup setup = {}) {
  Capture capture(capture_limit);
  ReplaceFile file("fuzz");
  if (from_file) check(ok(file.load_bytes(std::string(replace))), "load_bytes failed");
  Replacement r;
  r.source = from_file ? SOURCE_FILE : SOURCE_TEXT;
  r.text = text;
  r.file = &file;
  CountingProgress progress;
  Outcome s = patch_stream(in, out, markers, r, capture, progress, nullptr, setup.block_size,
                           setup.map_window);
  dots = progress.total;
  return s;
}

Run run(std::string_view page, size_t chunk, const Markers& markers, bool from_file,
        std::string_view text, std::string_view replace, size_t capture_limit) {
  MemoryReader in(page, chunk);
  StringSink out;
  uint64_t dots = 0;
  Outcome s = patch_through(in, out, markers, from_file, text, replace, capture_limit, dots);
  return {s, out.bytes, dots};
}

// The files of the mapped path, made once and rewritten for every input;
// their names go at once, so that nothing is left behind, not even after a
// crash. The page lives on tmpfs where there is one.
class Files {
 public:
  Files() {
    const char* tmp = getenv("TMPDIR");
    for (const char* dir : {"/dev/shm", tmp, "/tmp"}) {
      if (dir == nullptr || dir[0] != '/') continue;
      std::string path = std::string(dir) + "/klammerer-fuzz-page.XXXXXX";
      writer_ = mkstemp(path.data());
      if (writer_ < 0) continue;
      page_ = platform::open_for_reading(path);
      unlink(path.c_str());
      if (page_.is_open()) break;
      close(writer_);
      writer_ = -1;
    }
    check(writer_ >= 0 && page_.is_open(), "no file for the page");
    output_ = platform::create_scratch_file();
    check(output_.is_open(), "no scratch file for the output");
  }

  // The page file holding `bytes`, open for reading at its start.
  platform::File& page(std::string_view bytes) {
    check(ftruncate(writer_, 0) == 0, "cannot empty the page file");
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = pwrite(writer_, bytes.data() + done, bytes.size() - done, done);
      check(n > 0, "cannot write the page file");
      done += static_cast<size_t>(n);
    }
    check(page_.seek(0), "cannot rewind the page file");
    return page_;
  }

  // The output file, empty and at its start.
  platform::File& output() {
    check(output_.truncate(0) && output_.seek(0), "cannot empty the output file");
    return output_;
  }

  std::string output_bytes() {
    std::string bytes;
    char block[16384];
    for (long n; (n = output_.read_at(bytes.size(), block, sizeof block)) != 0;) {
      check(n > 0, "cannot read the output file back");
      bytes.append(block, static_cast<size_t>(n));
    }
    return bytes;
  }

 private:
  int writer_ = -1;
  platform::File page_;
  platform::File output_;
};

Files& files() {
  static Files f;
  return f;
}

// The page from the file, mapped `window` bytes at a time, written to the
// output file by the page writer, which takes the long pieces as lent.
Run run_mapped(std::string_view page, size_t window, size_t block_size, size_t writer_buffer,
               const Markers& markers, bool from_file, std::string_view text,
               std::string_view replace, size_t capture_limit) {
  FileReader in(files().page(page));
  uint64_t dots = 0;
  Outcome s;
  {
    PageWriter out(files().output(), writer_buffer);
    s = patch_through(in, out, markers, from_file, text, replace, capture_limit, dots,
                      {block_size, window});
    if (ok(s)) s = out.flush();
  }
  return {s, files().output_bytes(), dots};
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

// The run against the model: the dots follow the reads whatever the
// outcome; an unclosed section is reported; otherwise the output is the
// model's.
void compare(const Run& got, const Expected& want, const char* path, const std::string& context) {
  const std::string where = std::string(path) + ": ";
  check(got.dots == want.dots, (where + "dot count differs from the reads").c_str(),
        context + "got " + std::to_string(got.dots) + " want " + std::to_string(want.dots));
  if (want.unclosed) {
    check(got.status == Outcome::UNCLOSED_SECTION,
          (where + "unclosed section not reported").c_str(), context);
    return;
  }
  check(got.status == Outcome::OK, (where + "status not OK").c_str(),
        context + "status " + std::to_string(static_cast<int>(got.status)));
  check(got.out == want.out, (where + "output differs from the line-by-line model").c_str(),
        context);
}

// Applies a unified diff of one file as patch does, strictly: every hunk
// where its header says, every context and old line as in the page, the
// counts as the header gives them. Empty on any mismatch, with `why` set.
std::string apply_diff(std::string_view page, std::string_view diff, std::string& why) {
  std::vector<std::string_view> old_lines = split_lines(page);
  std::vector<std::string_view> lines = split_lines(diff);
  std::string out;
  size_t taken = 0;  // old lines copied or matched so far
  size_t i = 2;
  if (lines.size() < 3 || lines[0] != "--- a/p\n" || lines[1] != "+++ b/p\n") {
    why = "no file lines";
    return "";
  }
  while (i < lines.size()) {
    unsigned long a, b = 1, c, d = 1;
    std::string head(lines[i++]);
    if (sscanf(head.c_str(), "@@ -%lu,%lu +%lu,%lu @@", &a, &b, &c, &d) != 4 &&
        sscanf(head.c_str(), "@@ -%lu +%lu,%lu @@", &a, &c, &d) != 3 &&
        sscanf(head.c_str(), "@@ -%lu,%lu +%lu @@", &a, &b, &c) != 3 &&
        sscanf(head.c_str(), "@@ -%lu +%lu @@", &a, &c) != 2) {
      why = "no hunk header: " + head;
      return "";
    }
    size_t first = b == 0 ? a : a - 1;  // an empty side names the line before
    if (first < taken || first > old_lines.size()) {
      why = "hunk out of order: " + head;
      return "";
    }
    for (; taken < first; ++taken) out += old_lines[taken];
    unsigned long olds = 0, news = 0;
    while (i < lines.size() && lines[i][0] != '@') {
      char sign = lines[i][0];
      std::string line(lines[i].substr(1));
      ++i;
      if (i < lines.size() && lines[i] == "\\ No newline at end of file\n") {
        if (line.empty() || line.back() != '\n') {
          why = "a note after a line without its newline";
          return "";
        }
        line.pop_back();
        ++i;
      }
      if (sign == ' ' || sign == '-') {
        if (taken >= old_lines.size() || old_lines[taken] != line) {
          why = "old line differs: " + line;
          return "";
        }
        ++taken;
        ++olds;
      }
      if (sign == ' ' || sign == '+') {
        out += line;
        ++news;
      }
      if (sign != ' ' && sign != '-' && sign != '+') {
        why = "a line of no side";
        return "";
      }
    }
    if (olds != b || news != d) {
      why = "counts differ from " + head;
      return "";
    }
  }
  for (; taken < old_lines.size(); ++taken) out += old_lines[taken];
  return out;
}

// The diff of `page` as --diff makes it, read through blocks of `block`
// bytes, held in memory up to `memory` bytes.
Outcome diff_through(std::string_view page, const Markers& markers, bool from_file,
                     std::string_view text, std::string_view replace, size_t block, size_t memory,
                     std::string& diff, bool& changed) {
  MemoryReader in(page, block);
  MemoryPositionedReader again(page, block);
  PageView view(again, block);
  DiffSpool spool(memory);
  DiffSink sink(view, spool, "--- a/p\n+++ b/p\n", memory);
  uint64_t dots = 0;
  Outcome s = patch_through(in, sink, markers, from_file, text, replace, memory, dots);
  if (ok(s)) s = sink.finish();
  changed = sink.changed();
  StringSink out;
  if (ok(s) && changed) s = spool.replay(view, out);
  diff = out.bytes;
  return s;
}

}  // namespace

// The page's charset: what the prescan finds is named in the page's first
// bytes, as the page spells it, and nothing after them counts.
void check_charset(std::string_view page) {
  PageCharset found = sniff_page_charset(page);
  PageCharset head = sniff_page_charset(page.substr(0, PRESCAN_SIZE));
  check(found.found == head.found && found.encoding == head.encoding && found.label == head.label,
        "the charset depends on bytes after the prescan's");
  switch (found.found) {
    case PageCharset::Found::META:
    case PageCharset::Found::XML:
      check(found.encoding != nullptr && encoding_for_label(found.label) != nullptr,
            "a charset found without a known label", found.label);
      check(page.substr(0, PRESCAN_SIZE).find(found.label) != std::string_view::npos,
            "the label is not the page's own", found.label);
      break;
    case PageCharset::Found::MARK:
      check(page.substr(0, 3) == "\xEF\xBB\xBF", "a UTF-8 mark that is none");
      break;
    case PageCharset::Found::UTF16_MARK:
    case PageCharset::Found::NONE:
      check(found.encoding == nullptr, "an encoding for an unknown charset");
      break;
  }
}

// A marked text decodes the same in pieces of any size as in one.
void check_decoder(std::string_view bytes, size_t chunk) {
  for (TextMark mark : {TextMark::UTF8, TextMark::UTF16LE, TextMark::UTF16BE}) {
    MarkDecoder whole(mark), pieces(mark);
    std::string a, b;
    bool valid_whole = whole.feed(bytes.data(), bytes.size(), a) && whole.finish();
    bool valid_pieces = true;
    for (size_t at = 0; at < bytes.size() && valid_pieces; at += chunk) {
      valid_pieces = pieces.feed(bytes.data() + at, std::min(chunk, bytes.size() - at), b);
    }
    valid_pieces = valid_pieces && pieces.finish();
    check(valid_whole == valid_pieces, "the decoder depends on the pieces");
    check(!valid_whole || a == b, "the decoder's text depends on the pieces");
  }
}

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
  check_charset(page);
  check_decoder(replace, chunk == SIZE_MAX ? 7 : chunk);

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
  compare(got, want, "memory", context);

  // The mapped path. A line of filler puts the first window edge `shift`
  // bytes into the page, and makes the file too large to be read instead.
  const size_t unit = platform::Mapping::granularity();
  const size_t window = (flags & 32) ? 2 * unit : unit;
  const size_t shift = page.empty() ? 0 : limit % std::min(page.size(), window);
  std::string file_page(window - shift + (page.empty() ? 1 : 0), 'x');
  file_page.back() = '\n';
  file_page += page;
  const size_t block_size = 1 + data[1] % 64;
  const size_t writer_buffer = 16 + limit * 8;
  const Expected want_mapped = model(file_page, start, end, from_file, text, replace);
  const Run mapped = run_mapped(file_page, window, block_size, writer_buffer, markers, from_file,
                                text, replace, capture_limit);
  compare(mapped, want_mapped, "mapped file", context + show("mapped out", mapped.out));
  {
    // And the reader on its own: it did map the file, and hands out the
    // bytes up to the first start marker as they are.
    FileReader in(files().page(file_page));
    CountingProgress progress;
    PageReader reader(in, progress, Outcome::SOURCE_UNREADABLE, block_size, window);
    StringSink before;
    Scan s = reader.scan_to(start, before);
    check(ok(s.outcome), "mapped scan failed", context);
    check(reader.mapped(), "the page file was not mapped", context);
    // A marker is found within a line: one that holds a newline never is.
    const size_t at =
        start.find('\n') == std::string::npos ? file_page.find(start) : std::string::npos;
    check(before.bytes == std::string_view(file_page).substr(0, at),
          "mapped scan handed out other bytes", context + show("before", before.bytes));
  }
  if (want.unclosed) return 0;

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

  // The diff, applied to the page, gives the patched page; it is empty
  // exactly when the page would stay the same.
  {
    std::string diff, why;
    bool changed = false;
    Outcome s =
        diff_through(page, markers, from_file, text, replace, 1 + data[1] % 64,
                     (flags & 4) ? limit % 40 : DiffSpool::DEFAULT_MEMORY_LIMIT, diff, changed);
    check(s == Outcome::OK, "diff failed", context);
    check(changed == (got.out != page) && changed == !diff.empty(),
          "diff says changed when the page would not, or the other way",
          context + show("diff", diff));
    if (changed) {
      std::string applied = apply_diff(page, diff, why);
      check(why.empty() && applied == got.out, "the diff applied is not the patched page",
            context + why + "\n" + show("diff", diff) + show("applied", applied));
    }
  }

  // A replace file holding only the token gives every section back.
  const Run same = run(page, chunk, markers, true, "", TOKEN, capture_limit);
  check(same.status == Outcome::OK && same.out == page, "token-only replace file changed the page",
        context + show("identity", same.out));

  // A sink that refuses bytes past a limit: the run fails exactly when the
  // output would not fit, and what was taken is the start of the output.
  if (flags & 8) {
    MemoryReader in(page, chunk);
    LimitedSink out(limit);
    uint64_t dots = 0;
    Outcome s = patch_through(in, out, markers, from_file, text, replace, capture_limit, dots);
    bool fits = want.out.size() <= limit;
    check(fits ? s == Outcome::OK : s == Outcome::SOURCE_UNWRITABLE,
          "refusing sink not reported as it should", context);
    check(want.out.compare(0, out.bytes.size(), out.bytes) == 0,
          "refusing sink got bytes that are not the output's start", context);
  }

  // A reader that fails part way: never a success from half a page.
  if ((flags & 16) && limit < page.size()) {
    FailingReader in(page, limit, chunk);
    StringSink out;
    uint64_t dots = 0;
    Outcome s = patch_through(in, out, markers, from_file, text, replace, capture_limit, dots);
    check(s == Outcome::SOURCE_UNREADABLE, "failed read not reported", context);
  }
  return 0;
}
