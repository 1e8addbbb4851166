#include "patch/line_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace klammerer {
namespace {

uint64_t plain_count(const std::string& s) {
  return static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n'));
}

// Counted from a copy that ends where its block ends, so that a load past
// the end shows under AddressSanitizer.
uint64_t count_at(const std::string& s, size_t align) {
  std::unique_ptr<char[]> block(new char[align + s.size()]);
  if (!s.empty()) memcpy(block.get() + align, s.data(), s.size());
  return count_newlines(block.get() + align, s.size());
}

TEST(CountNewlines, AgreesWithAPlainCountAtEveryLengthAndAlignment) {
  std::string mixed;
  for (int i = 0; mixed.size() < 300; ++i)
    mixed += std::string(static_cast<size_t>(i % 7), 'x') + "\n";
  mixed[5] = '\0';
  mixed[17] = static_cast<char>(0x8a);  // '\n' | 0x80 is no newline
  for (size_t length = 0; length <= 300; ++length) {
    std::string s = mixed.substr(0, length);
    for (size_t align : {0, 1, 7, 31}) {
      ASSERT_EQ(count_at(s, align), plain_count(s)) << "length " << length << " align " << align;
    }
  }
}

// Only newlines, past the point where the byte counters of the vector
// loops are summed (255 steps of 16 and of 64 bytes).
TEST(CountNewlines, LongRunsOfNewlines) {
  for (size_t length : {255 * 16 - 1, 255 * 16, 255 * 16 + 1, 255 * 64, 255 * 64 + 17, 100000}) {
    std::string s(length, '\n');
    EXPECT_EQ(count_at(s, 0), length);
    EXPECT_EQ(count_at(s, 3), length);
  }
}

TEST(LineCounter, LinesAsALineByLineReaderSeesThem) {
  struct Case {
    std::vector<std::string> pieces;
    uint64_t lines;
    bool open_line;
  } cases[] = {
      {{}, 0, false},
      {{""}, 0, false},
      {{"a"}, 1, true},
      {{"a\n"}, 1, false},
      {{"a", "\n"}, 1, false},
      {{"a\n", "b"}, 2, true},
      {{"a\nb", "", ""}, 2, true},  // empty pieces change nothing
      {{"\n", "\n", "x\n", "y"}, 4, true},
  };
  for (const Case& c : cases) {
    LineCounter counter;
    std::string all;
    for (const std::string& p : c.pieces) {
      counter.add(p.data(), p.size());
      all += p;
    }
    EXPECT_EQ(counter.lines(), c.lines) << all;
    EXPECT_EQ(counter.open_line(), c.open_line) << all;
    EXPECT_EQ(counter.newlines(), plain_count(all)) << all;
    counter.reset();
    EXPECT_EQ(counter.lines(), 0u);
    EXPECT_FALSE(counter.open_line());
  }
}

}  // namespace
}  // namespace klammerer
