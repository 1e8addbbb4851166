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

Outcome patch_page(const PatchRequest& request, platform::File& page, ByteSink& out,
                   Progress& progress, unsigned* sections) {
  FileReader in(page);
  Capture capture;
  ReplaceFile replace_file(request.replacement);
  Replacement replacement;
  replacement.source = request.replacement_source;
  if (replacement.source == SOURCE_FILE) {
    replacement.file = &replace_file;
  } else {
    replacement.text = request.replacement;
  }
  return patch_stream(in, out, markers_of(request), replacement, capture, progress, sections);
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
  if (!platform::copy_attributes(commit.page(), commit.page_status(), commit.temporary())) {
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
