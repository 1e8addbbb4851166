#include "patch/patcher.h"

#include "patch/calendar.h"
#include "patch/capture.h"
#include "patch/commit.h"
#include "patch/page_writer.h"
#include "patch/replace_file.h"

namespace klammerer {

Markers markers_of(const PatchRequest& request) {
  return build_markers(raise_tag(request.tag), request.kind);
}

Outcome take_stamp(PatchRequest& request, const platform::FileStatus& page) {
  if (!request.stamp) return Outcome::OK;
  return format_stamp(page.modified.seconds, *request.stamp, request.replacement)
             ? Outcome::OK
             : Outcome::DATE_NOT_REPRESENTABLE;
}

namespace {

// The first bytes of the page, where its charset is declared. A read at
// an offset moves the position on some systems (Windows): the patcher's
// own reading goes on where it stood.
Outcome page_head(platform::File& page, std::string& head) {
  uint64_t position = 0;
  if (!page.position(position)) return Outcome::SOURCE_UNREADABLE;
  head.assign(PRESCAN_SIZE, '\0');
  long n = page.read_at(0, head.data(), head.size());
  if (n < 0 || !page.seek(position)) return Outcome::SOURCE_UNREADABLE;
  head.resize(static_cast<size_t>(n));
  return Outcome::OK;
}

// The tag is raised before it is converted: in some charsets a byte of a
// to z is part of another character.
Outcome page_markers(const PatchRequest& request, PageTarget& target, Markers& markers) {
  TypedText tag{raise_tag(request.tag), std::nullopt};
  if (request.tag_utf8) tag.utf8 = raise_tag(*request.tag_utf8);
  std::string bytes;
  Outcome o = target.encode(tag, bytes);
  if (ok(o)) markers = build_markers(bytes, request.kind);
  return o;
}

// The markers and the text in the page's charset.
Outcome encode_texts(const PatchRequest& request, PageTarget& target, Markers& markers,
                     std::string& text) {
  if (Outcome o = page_markers(request, target, markers); !ok(o)) return o;
  if (request.replacement_source == SOURCE_FILE) return Outcome::OK;
  // A stamp is ASCII, and never converted.
  TypedText typed{request.replacement, request.stamp ? std::nullopt : request.text_utf8};
  return target.encode(typed, text);
}

void name_charset(const PatchRequest& request, PageTarget& target, Outcome o) {
  if (o == Outcome::TEXT_NOT_REPRESENTABLE && request.charset_label != nullptr) {
    *request.charset_label = target.label();
  }
}

}  // namespace

Outcome patch_page(const PatchRequest& request, platform::File& page, ByteSink& out,
                   Progress& progress, unsigned* sections) {
  PageTarget target(request.charsets, [&page](std::string& head) { return page_head(page, head); });
  Markers markers;
  std::string text;
  Outcome o = encode_texts(request, target, markers, text);
  ReplaceFile replace_file(request.replacement, request.charsets.convert ? &target : nullptr);
  Replacement replacement;
  replacement.source = request.replacement_source;
  replacement.file = &replace_file;
  replacement.text = text;
  FileReader in(page);
  Capture capture;
  if (ok(o)) o = patch_stream(in, out, markers, replacement, capture, progress, sections);
  name_charset(request, target, o);
  return o;
}

namespace {

// Writes the patched page into the temporary and gives it the old page's
// attributes.
Outcome write_new_page(const PatchRequest& request, PageCommit& commit, Progress& progress) {
  // Blocks the new page keeps unchanged may be shared with the old page.
  PageWriter out(commit.temporary(), PageWriter::DEFAULT_BUFFER_SIZE, &commit.page());
  Outcome o = patch_page(request, commit.page(), out, progress);
  if (ok(o)) o = out.flush();
  if (!ok(o)) return o;
  if (!platform::copy_attributes(commit.page(), commit.page_status(), commit.temporary(),
                                 commit.folder())) {
    return Outcome::SOURCE_UNWRITABLE;
  }
  if (request.stamp && !platform::set_times(commit.temporary(), commit.page_status().modified)) {
    return Outcome::TIME_NOT_SET;
  }
  return Outcome::OK;
}

}  // namespace

Outcome open_request(PatchRequest& request, PageCommit& commit) {
  // A replace file that cannot be one is refused before anything is done.
  if (request.replacement_source == SOURCE_FILE) {
    if (Outcome o = ReplaceFile::check_kind(request.replacement); !ok(o)) return o;
  }
  Outcome o = commit.open_page();
  if (ok(o)) o = take_stamp(request, commit.page_status());
  if (ok(o)) {
    // A text the page's charset cannot hold is refused before any name is
    // made.
    platform::File& page = commit.page();
    PageTarget target(request.charsets,
                      [&page](std::string& head) { return page_head(page, head); });
    Markers markers;
    std::string text;
    o = encode_texts(request, target, markers, text);
    name_charset(request, target, o);
  }
  return o;
}

Outcome patch_file(PatchRequest request, Progress& progress) {
  PageCommit commit(request.source_name, request.backup);
  Outcome o = open_request(request, commit);
  if (ok(o)) o = commit.create_temporary();
  if (ok(o)) o = write_new_page(request, commit, progress);
  if (ok(o)) o = commit.commit();
  return o;  // on failure the commit's destructor removes the temporary
}

}  // namespace klammerer
