#include "patch/section_patcher.h"

#include "patch/page_reader.h"

namespace klammerer {

namespace {

// The states of a section as the stream passes through it.
enum class PatchState { SEEK_START_MARKER, SEEK_END_MARKER, EMIT_REPLACEMENT, DONE };

// Passes bytes on and counts them: the length of a section's old content,
// which the output sink is told when the replacement comes.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& inner) : inner_(inner) {}
  using ByteSink::put;
  Outcome put(const char* data, size_t size) override {
    count += size;
    return inner_.put(data, size);
  }
  uint64_t count = 0;

 private:
  ByteSink& inner_;
};

class SectionPatcher {
 public:
  SectionPatcher(ByteReader& in, ByteSink& out, const Markers& markers,
                 const Replacement& replacement, Capture& capture, Progress& progress,
                 size_t block_size, size_t map_window)
      : page_(in, progress, Outcome::SOURCE_UNREADABLE, block_size, map_window),
        out_(out),
        markers_(markers),
        replacement_(replacement),
        capture_(capture),
        progress_(progress) {}

  Outcome run(unsigned& sections);

 private:
  Outcome seek_start(PatchState& next);
  Outcome seek_end(PatchState& next);
  Outcome emit_replacement(PatchState& next);
  bool capture_needed();

  PageReader page_;
  ByteSink& out_;
  const Markers& markers_;
  const Replacement& replacement_;
  Capture& capture_;
  Progress& progress_;
  DiscardSink discard_;
  uint64_t old_size_ = 0;  // of the section's content just read
};

bool SectionPatcher::capture_needed() {
  if (replacement_.source != SOURCE_FILE) return false;
  // Read the replace file now, so that a section is only kept when the file
  // has a token. If it cannot be read, that is reported at the replacement;
  // an unclosed section is reported instead when it never comes to that.
  ReplaceFile& file = *replacement_.file;
  if (!file.loaded()) (void)file.load();
  return !file.loaded() || file.has_token();
}

Outcome SectionPatcher::seek_start(PatchState& next) {
  Scan s = page_.scan_to(markers_.start, out_);
  if (!ok(s.outcome)) return s.outcome;
  if (!s.found) {
    next = PatchState::DONE;
    return Outcome::OK;
  }
  next = PatchState::SEEK_END_MARKER;
  return out_.put(markers_.start);
}

Outcome SectionPatcher::seek_end(PatchState& next) {
  capture_.reset();
  ByteSink* old_content = &discard_;
  if (capture_needed()) old_content = &capture_;
  CountingSink counted(*old_content);
  Scan s = page_.scan_to(markers_.end, counted);
  if (!ok(s.outcome)) return s.outcome;
  if (!s.found) return Outcome::UNCLOSED_SECTION;
  old_size_ = counted.count;
  next = PatchState::EMIT_REPLACEMENT;
  return Outcome::OK;
}

Outcome SectionPatcher::emit_replacement(PatchState& next) {
  if (Outcome o = out_.begin_replacement(old_size_); !ok(o)) return o;
  if (replacement_.source == SOURCE_TEXT) {
    if (Outcome o = out_.put(replacement_.text); !ok(o)) return o;
  } else {
    ReplaceFile& file = *replacement_.file;
    if (!file.loaded()) {
      if (Outcome o = file.load(); !ok(o)) return o;
    }
    if (Outcome o = file.write_replacement(capture_, out_, progress_); !ok(o)) return o;
  }
  if (Outcome o = out_.end_replacement(); !ok(o)) return o;
  if (Outcome o = out_.put(markers_.end); !ok(o)) return o;
  Scan s = page_.copy_line_rest(out_);
  next = s.found ? PatchState::SEEK_START_MARKER : PatchState::DONE;
  return s.outcome;
}

Outcome SectionPatcher::run(unsigned& sections) {
  PatchState state = PatchState::SEEK_START_MARKER;
  Outcome outcome = Outcome::OK;
  while (ok(outcome) && state != PatchState::DONE) {
    switch (state) {
      case PatchState::SEEK_START_MARKER:
        outcome = seek_start(state);
        break;
      case PatchState::SEEK_END_MARKER:
        outcome = seek_end(state);
        break;
      case PatchState::EMIT_REPLACEMENT:
        outcome = emit_replacement(state);
        if (ok(outcome)) ++sections;
        break;
      case PatchState::DONE:
        break;
    }
  }
  return outcome;
}

}  // namespace

Outcome patch_stream(ByteReader& in, ByteSink& out, const Markers& markers,
                     const Replacement& replacement, Capture& capture, Progress& progress,
                     unsigned* sections, size_t block_size, size_t map_window) {
  SectionPatcher patcher(in, out, markers, replacement, capture, progress, block_size, map_window);
  unsigned count = 0;
  Outcome outcome = patcher.run(count);
  if (sections != nullptr) *sections = count;
  return outcome;
}

}  // namespace klammerer
