#include "patch/line_reader.h"

#include <gtest/gtest.h>

namespace klammerer {
namespace {

TEST(LineReader, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace klammerer
