#include "patch/byte_search.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_literals;

namespace klammerer {
namespace {

// Searches a copy of `haystack` that starts `align` bytes into its block
// and ends exactly where the block ends, so that AddressSanitizer sees any
// load past the haystack. Answers the offset found, or npos.
size_t find_in(std::string_view haystack, std::string_view needle, size_t align) {
  std::unique_ptr<char[]> block(new char[align + haystack.size()]);
  char* start = block.get() + align;
  if (!haystack.empty()) memcpy(start, haystack.data(), haystack.size());
  std::unique_ptr<char[]> needle_copy(new char[needle.size() + 1]);
  if (!needle.empty()) memcpy(needle_copy.get(), needle.data(), needle.size());
  const char* hit = find_bytes(start, haystack.size(), needle_copy.get(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(hit - start);
}

// `bytes` repeated to `size`.
std::string fill(std::string_view bytes, size_t size) {
  std::string s;
  while (s.size() < size) s += bytes;
  s.resize(size);
  return s;
}

// Copies of the needle with one byte changed each, one after another:
// whichever two bytes the filter picks, some of them pass it and fail only
// the comparison of the rest.
std::string near_misses(std::string_view needle) {
  std::string s;
  for (size_t i = 0; i < needle.size(); ++i) {
    std::string miss(needle);
    miss[i] = static_cast<char>(miss[i] ^ 0x20);
    s += miss;
  }
  return s;
}

// Needles of every length the filter treats differently, with markup
// bytes, with their rarest byte repeated, and all of one byte.
const std::vector<std::string>& needles() {
  static const std::vector<std::string> all = [] {
    const std::string markup = "<!--/NAVIGATION-LEFT-->x<!--ORIGINALTEXT-->";
    const std::string repeated = "!A!A!!-<!--!!Q!Q!-->!!AA!!-!Q!Q!!";
    std::vector<std::string> v;
    for (size_t n : {1, 2, 3, 7, 16, 17, 33}) {
      v.push_back(markup.substr(0, n));
      v.push_back(repeated.substr(0, n));
      v.push_back(std::string(n, '!'));
      v.push_back(fill("\0\xff\n"s, n));
    }
    return v;
  }();
  return all;
}

const size_t LENGTHS[] = {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 71, 95, 96, 97, 128};
const size_t ALIGNS[] = {0, 1, 3, 15, 16, 31};

void expect_as_find(std::string_view haystack, std::string_view needle, const char* what,
                    size_t offset) {
  size_t want = haystack.find(needle);
  for (size_t align : ALIGNS) {
    ASSERT_EQ(find_in(haystack, needle, align), want)
        << what << ": needle of " << needle.size() << " at " << offset << " in " << haystack.size()
        << " bytes, align " << align;
  }
}

TEST(FindBytes, NeedleAtEveryOffsetAgreesWithFind) {
  for (const std::string& needle : needles()) {
    const std::string backgrounds[] = {
        fill("the text of a page ", 200),
        fill("<--<!-- -->/<", 200),
        near_misses(needle) + near_misses(needle) + fill(near_misses(needle), 200),
        std::string(200, needle[0]),
    };
    for (const std::string& background : backgrounds) {
      for (size_t length : LENGTHS) {
        std::string plain = background.substr(0, length);
        expect_as_find(plain, needle, "no needle placed", 0);
        for (size_t offset = 0; offset <= 70 && offset + needle.size() <= length; ++offset) {
          std::string haystack = plain;
          haystack.replace(offset, needle.size(), needle);
          expect_as_find(haystack, needle, "needle placed", offset);
        }
        if (length >= needle.size()) {
          std::string at_end = plain;
          at_end.replace(length - needle.size(), needle.size(), needle);
          expect_as_find(at_end, needle, "needle at the end", length - needle.size());
        }
      }
    }
  }
}

TEST(FindBytes, FirstOfSeveralOccurrences) {
  for (const std::string& needle : needles()) {
    std::string haystack = fill("abc<>", 40) + needle + "xyz" + needle + fill("abc<>", 40);
    EXPECT_EQ(find_in(haystack, needle, 0), haystack.find(needle)) << needle;
    EXPECT_LE(find_in(haystack, needle, 0), 40u);
  }
}

TEST(FindBytes, EdgeCases) {
  const std::string hay = "<!--T-->";
  // Longer than the haystack, by one byte and by far.
  EXPECT_EQ(find_in(hay, hay + "x", 0), std::string_view::npos);
  EXPECT_EQ(find_in(hay, fill(hay, 100), 1), std::string_view::npos);
  EXPECT_EQ(find_in("", "x", 0), std::string_view::npos);
  // The empty needle is found at the start, as by find.
  EXPECT_EQ(find_in(hay, "", 0), 0u);
  EXPECT_EQ(find_in("", "", 0), 0u);
  // The whole haystack.
  EXPECT_EQ(find_in(hay, hay, 3), 0u);
  // A last byte that differs at the very end.
  EXPECT_EQ(find_in(fill("ab", 64) + "<!--T--!", "<!--T-->", 0), std::string_view::npos);
}

}  // namespace
}  // namespace klammerer
