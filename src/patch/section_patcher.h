// The patcher proper: copies a stream and replaces the content of every
// section between a start and an end marker, keeping the markers.
#pragma once

#include <string_view>

#include "patch/capture.h"
#include "patch/markers.h"
#include "patch/page_reader.h"
#include "patch/replace_file.h"
#include "patch/streams.h"

namespace klammerer {

enum ReplacementSource { SOURCE_FILE = 1, SOURCE_TEXT = 2 };

// What stands in a section afterwards: a text, or the replace file with the
// old content at its token.
struct Replacement {
  ReplacementSource source = SOURCE_TEXT;
  std::string_view text;        // SOURCE_TEXT
  ReplaceFile* file = nullptr;  // SOURCE_FILE, loaded at the first section
};

// The observable rules, as a line-by-line reader would apply them: a start
// marker is looked for from the start of a line; the first end marker after
// it closes the section (a start marker inside is dropped with the old
// content); the rest of the closing line is copied without a further search.
// The input is always read to its end, so the dots are complete even when a
// section is left open. `sections`, if given, counts the sections closed.
// `block_size` and `map_window` go to the PageReader (small ones let the
// tests and the fuzzer reach its block and window edges).
Outcome patch_stream(ByteReader& in, ByteSink& out, const Markers& markers,
                     const Replacement& replacement, Capture& capture, Progress& progress,
                     unsigned* sections = nullptr,
                     size_t block_size = PageReader::DEFAULT_BLOCK_SIZE, size_t map_window = 0);

}  // namespace klammerer
