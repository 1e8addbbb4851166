// The patcher proper: copies a stream and replaces the content of every
// section between a start and an end marker, keeping the markers.
#pragma once

#include <string_view>

#include "patch/capture.h"
#include "patch/io.h"
#include "patch/markers.h"
#include "patch/replace_file.h"

namespace klammerer {

enum ReplacementSource { SOURCE_FILE = 1, SOURCE_TEXT = 2 };

// What stands in a section afterwards: a text, or the replace file with the
// old content at its token.
struct Replacement {
  ReplacementSource source = SOURCE_TEXT;
  std::string_view text;        // SOURCE_TEXT
  ReplaceFile* file = nullptr;  // SOURCE_FILE, loaded at the first section
};

enum class StreamStatus {
  OK,
  READ_FAILED,         // the input could not be read
  WRITE_FAILED,        // the output refused bytes
  UNCLOSED_SECTION,    // a start marker without an end marker after it
  REPLACE_UNREADABLE,  // the replace file could not be opened or read
  SPILL_FAILED,        // a large capture could not be put aside
};

// The observable rules, as a line-by-line reader would apply them: a start
// marker is looked for from the start of a line; the first end marker after
// it closes the section (a start marker inside is dropped with the old
// content); the rest of the closing line is copied without a further search.
// The input is always read to its end, so the dots are complete even when a
// section is left open.
StreamStatus patch_stream(ByteReader& in, ByteSink& out, const Markers& markers,
                          const Replacement& replacement, Capture& capture, Progress& progress);

}  // namespace klammerer
