// The order of turns of a list run, and the table it keeps its holders in.
#include "site/turn_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "site/key_table.h"

namespace klammerer {
namespace {

TEST(KeyTable, AgreesWithAMapOverRandomChanges) {
  // Few distinct keys, so that runs of neighbours form and erasing from
  // their middle must move the later ones back; 0 is among them.
  std::mt19937_64 random(27);
  KeyTable table;
  std::unordered_map<uint64_t, uint64_t> model;
  for (int step = 0; step < 200000; ++step) {
    uint64_t key = random() % 300;
    if (random() % 3 == 0) {
      table.erase(key);
      model.erase(key);
    } else {
      table.make_room(1);
      table.set(key, static_cast<uint64_t>(step));
      model[key] = static_cast<uint64_t>(step);
    }
    if (step % 1000 == 0) {
      ASSERT_EQ(table.size(), model.size()) << "step " << step;
      for (uint64_t probe = 0; probe < 300; ++probe) {
        auto expected = model.find(probe);
        uint64_t* found = table.find(probe);
        if (expected == model.end()) {
          ASSERT_EQ(found, nullptr) << "key " << probe << " at step " << step;
        } else {
          ASSERT_NE(found, nullptr) << "key " << probe << " at step " << step;
          ASSERT_EQ(*found, expected->second) << "key " << probe << " at step " << step;
        }
      }
    }
  }
}

TEST(KeyTable, KeepsItsKeysWhenItGrows) {
  KeyTable table;
  for (uint64_t key = 0; key < 5000; ++key) {
    table.make_room(1);
    table.set(key * 64, key);
  }
  for (uint64_t key = 0; key < 5000; ++key) {
    uint64_t* found = table.find(key * 64);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, key);
  }
  EXPECT_EQ(table.find(1), nullptr);
}

// Names have their lowest bit set, files not.
constexpr TurnKey name(uint64_t n) { return 2 * n + 1; }
constexpr TurnKey file(uint64_t n) { return 2 * n + 2; }

struct Step {
  // Admit `page` with `keys`, expecting `waits`; or finish `page`.
  bool finish;
  uint64_t page;
  std::vector<TurnKey> keys;
  std::vector<uint64_t> waits;
};

Step admit(uint64_t page, std::vector<TurnKey> keys, std::vector<uint64_t> waits) {
  return {false, page, std::move(keys), std::move(waits)};
}
Step finish(uint64_t page) { return {true, page, {}, {}}; }

struct Case {
  const char* what;
  std::vector<TurnKey> replace_file;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class TurnOrderCases : public ::testing::TestWithParam<Case> {};

TEST_P(TurnOrderCases, WaitsForTheRightPages) {
  const Case& c = GetParam();
  TurnOrder order(c.replace_file, 8);
  std::vector<uint64_t> waits;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (step.finish) {
      order.finish(step.page);
      continue;
    }
    order.admit(step.page, step.keys, waits);
    std::sort(waits.begin(), waits.end());
    EXPECT_EQ(waits, step.waits) << c.what << ", step " << i << " (page " << step.page << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnOrderCases,
    ::testing::Values(
        Case{"pages that share nothing",
             {},
             {admit(0, {name(1), name(2), file(1)}, {}), admit(1, {name(3), name(4), file(2)}, {}),
              admit(2, {name(5), name(6), file(3)}, {})}},
        Case{"a file given twice waits for the last page that holds it",
             {},
             {admit(0, {name(1), name(2), file(1)}, {}), admit(1, {name(3), name(4), file(1)}, {0}),
              admit(2, {name(5), name(6), file(1)}, {1})}},
        Case{"a finished page holds nobody back",
             {},
             {admit(0, {name(1), file(1)}, {}), finish(0), admit(1, {name(1), file(1)}, {}),
              admit(2, {name(1), file(1)}, {1}), finish(1), finish(2),
              admit(3, {name(1), file(1)}, {})}},
        Case{"an earlier page that is finished out of order lets its key go only if it holds it",
             {},
             {admit(0, {file(1)}, {}), admit(1, {file(1)}, {0}), finish(0),
              admit(2, {file(1)}, {1})}},
        Case{"a page waits for each earlier page once, however many keys they share",
             {},
             {admit(0, {name(1), name(2), file(1)}, {}),
              admit(1, {name(1), name(2), file(1)}, {0})}},
        Case{"the file an earlier page leaves at a shared backup name is a later page's too",
             {},
             // Pages 0 and 1 share the backup name name(9); page 0's file
             // file(1) is there once it has run, so page 1 inherits it, and
             // page 2, a second name of file(1), waits for page 1 as well.
             {admit(0, {name(1), name(9), file(1)}, {}), admit(1, {name(2), name(9), file(2)}, {0}),
              finish(0), admit(2, {name(3), name(8), file(1)}, {1})}},
        Case{"inherited files pass on along a chain of shared names",
             {},
             {admit(0, {name(1), name(9), file(1)}, {}), admit(1, {name(2), name(9), file(2)}, {0}),
              admit(2, {name(3), name(9), file(3)}, {1}), finish(0), finish(1),
              admit(3, {name(4), name(7), file(1)}, {2})}},
        Case{"a page that is the replace file waits for all before it, and all after it for it",
             {name(50), file(50)},
             {admit(0, {name(1), file(1)}, {}), admit(1, {name(2), file(2)}, {}),
              admit(2, {name(50), file(50)}, {0, 1}), admit(3, {name(3), file(3)}, {2}), finish(0),
              finish(1), finish(2), admit(4, {name(4), file(4)}, {})}},
        Case{"a page whose backup name is the replace file's name is a barrier too",
             {name(50), file(50)},
             {admit(0, {name(1), file(1)}, {}), admit(1, {name(2), name(50), file(2)}, {0}),
              admit(2, {name(3), file(3)}, {1})}},
        Case{"the window's ring of records is reused without mixing pages",
             {},
             // Window 8: page 8 takes page 0's record once 0 is finished;
             // page 9, sharing a backup name with it, inherits page 8's file
             // and not page 0's.
             {admit(0, {name(1), name(9), file(1)}, {}), finish(0),
              admit(1, {name(2), file(2)}, {}), admit(2, {name(3), file(3)}, {}),
              admit(3, {name(4), file(4)}, {}), admit(4, {name(5), file(5)}, {}),
              admit(5, {name(6), file(6)}, {}), admit(6, {name(7), file(7)}, {}),
              admit(7, {name(8), file(8)}, {}), admit(8, {name(10), name(9), file(10)}, {}),
              finish(1), finish(2), finish(3), admit(9, {name(12), name(9), file(12)}, {8}),
              admit(10, {name(13), file(10)}, {9}), admit(11, {name(14), file(1)}, {})}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace klammerer
