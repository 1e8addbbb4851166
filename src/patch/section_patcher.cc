#include "patch/section_patcher.h"

#include "patch/line_reader.h"

namespace klammerer {

namespace {

// The states of a section as the stream passes through it.
enum class PatchState { SEEK_START_MARKER, SEEK_END_MARKER, EMIT_REPLACEMENT };

class SectionPatcher {
 public:
  SectionPatcher(ByteReader& in, ByteSink& out, const Markers& markers,
                 const Replacement& replacement, Capture& capture, Progress& progress)
      : lines_(in, progress),
        out_(out),
        markers_(markers),
        replacement_(replacement),
        capture_(capture),
        progress_(progress) {}

  StreamStatus run();

 private:
  StreamStatus seek_start(PatchState& next);
  StreamStatus seek_end(PatchState& next);
  StreamStatus emit_replacement(PatchState& next);
  StreamStatus from_scan(ScanResult r, StreamStatus sink_failure) const;
  bool capture_needed();

  LineReader lines_;
  ByteSink& out_;
  const Markers& markers_;
  const Replacement& replacement_;
  Capture& capture_;
  Progress& progress_;
  DiscardSink discard_;
  bool done_ = false;
};

StreamStatus SectionPatcher::from_scan(ScanResult r, StreamStatus sink_failure) const {
  switch (r) {
    case ScanResult::READ_FAILED:
      return StreamStatus::READ_FAILED;
    case ScanResult::SINK_FAILED:
      return sink_failure;
    default:
      return StreamStatus::OK;
  }
}

bool SectionPatcher::capture_needed() {
  if (replacement_.source != SOURCE_FILE) return false;
  // Read the replace file now, so that a section is only kept when the file
  // has a token. If it cannot be read, that is reported at the replacement;
  // an unclosed section is reported instead when it never comes to that.
  ReplaceFile& file = *replacement_.file;
  if (!file.loaded()) file.load();
  return !file.loaded() || file.has_token();
}

StreamStatus SectionPatcher::seek_start(PatchState& next) {
  ScanResult r = lines_.scan_to(markers_.start, out_);
  if (r == ScanResult::AT_END) done_ = true;
  if (r != ScanResult::FOUND) return from_scan(r, StreamStatus::WRITE_FAILED);
  if (!out_.put(markers_.start)) return StreamStatus::WRITE_FAILED;
  next = PatchState::SEEK_END_MARKER;
  return StreamStatus::OK;
}

StreamStatus SectionPatcher::seek_end(PatchState& next) {
  capture_.reset();
  ByteSink* old_content = &discard_;
  if (capture_needed()) old_content = &capture_;
  ScanResult r = lines_.scan_to(markers_.end, *old_content);
  if (r == ScanResult::AT_END) return StreamStatus::UNCLOSED_SECTION;
  if (r != ScanResult::FOUND) return from_scan(r, StreamStatus::SPILL_FAILED);
  next = PatchState::EMIT_REPLACEMENT;
  return StreamStatus::OK;
}

StreamStatus SectionPatcher::emit_replacement(PatchState& next) {
  if (replacement_.source == SOURCE_TEXT) {
    if (!out_.put(replacement_.text)) return StreamStatus::WRITE_FAILED;
  } else {
    ReplaceFile& file = *replacement_.file;
    if (!file.loaded() && !file.load()) return StreamStatus::REPLACE_UNREADABLE;
    switch (file.emit(capture_, out_, progress_)) {
      case ReplaceFile::Emit::OK:
        break;
      case ReplaceFile::Emit::UNREADABLE:
        return StreamStatus::REPLACE_UNREADABLE;
      case ReplaceFile::Emit::SPILL_FAILED:
        return StreamStatus::SPILL_FAILED;
      case ReplaceFile::Emit::SINK_FAILED:
        return StreamStatus::WRITE_FAILED;
    }
  }
  if (!out_.put(markers_.end)) return StreamStatus::WRITE_FAILED;
  ScanResult r = lines_.copy_line_rest(out_);
  if (r == ScanResult::AT_END) done_ = true;
  next = PatchState::SEEK_START_MARKER;
  return from_scan(r, StreamStatus::WRITE_FAILED);
}

StreamStatus SectionPatcher::run() {
  PatchState state = PatchState::SEEK_START_MARKER;
  while (!done_) {
    StreamStatus status = StreamStatus::OK;
    switch (state) {
      case PatchState::SEEK_START_MARKER:
        status = seek_start(state);
        break;
      case PatchState::SEEK_END_MARKER:
        status = seek_end(state);
        break;
      case PatchState::EMIT_REPLACEMENT:
        status = emit_replacement(state);
        break;
    }
    if (status != StreamStatus::OK) return status;
  }
  return StreamStatus::OK;
}

}  // namespace

StreamStatus patch_stream(ByteReader& in, ByteSink& out, const Markers& markers,
                          const Replacement& replacement, Capture& capture, Progress& progress) {
  SectionPatcher patcher(in, out, markers, replacement, capture, progress);
  return patcher.run();
}

}  // namespace klammerer
