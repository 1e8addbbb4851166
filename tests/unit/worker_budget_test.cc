// How many workers of a list run are kept awake.
#include "site/worker_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace klammerer {
namespace {

constexpr uint64_t MS = 1000000;  // nanoseconds

struct Row {
  const char* what;
  unsigned processors, workers;
  bool measurable;
  uint64_t wall, cpu;  // of each of 50 pages; 0: none measured
  bool waited;
  unsigned awake;
};

class WorkerBudgetRows : public ::testing::TestWithParam<Row> {};

void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

TEST_P(WorkerBudgetRows, KeepsAwakeAsManyAsKeepTheProcessorsBusy) {
  const Row& row = GetParam();
  WorkerBudget budget(row.processors, row.workers, row.measurable);
  for (int page = 0; page < 50 && row.wall > 0; ++page) budget.add({row.wall, row.cpu, row.waited});
  EXPECT_EQ(budget.awake(), row.awake) << row.what;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkerBudgetRows,
    ::testing::Values(
        Row{"no more workers than processors: all", 15, 8, true, 1 * MS, 1 * MS, true, 8},
        Row{"before a page is measured: the processors", 15, 64, true, 0, 0, true, 15},
        Row{"pages on the processor all the time: the processors", 15, 64, true, 1 * MS, 1 * MS,
            false, 15},
        Row{"pages that wait two thirds of the time: three times the processors", 15, 64, true,
            3 * MS, 1 * MS, true, 45},
        Row{"pages that wait under half the time: the processors", 15, 64, true, 10 * MS, 6 * MS,
            true, 15},
        Row{"a third on the processor: rounded up", 4, 64, true, 3 * MS, 1 * MS, true, 12},
        Row{"pages that mostly wait: every worker", 15, 64, true, 10 * MS, MS / 100, true, 64},
        Row{"no processor time measured: every worker", 15, 64, true, 1 * MS, 0, true, 64},
        Row{"pages that never wait, only for a processor: the processors", 15, 64, true, 3 * MS,
            1 * MS, false, 15},
        Row{"more processor time than time (two clocks): the processors", 15, 64, true, 1 * MS,
            2 * MS, true, 15},
        Row{"processor time not to be had: every worker", 15, 64, false, 1 * MS, 1 * MS, true, 64},
        Row{"not measurable and no page yet: every worker", 15, 64, false, 0, 0, true, 64}),
    [](const ::testing::TestParamInfo<Row>& info) { return "row" + std::to_string(info.index); });

TEST(WorkerBudget, FollowsAChangeInHowThePagesRun) {
  // A site whose pages start to wait (another file system) gets more
  // workers soon, and fewer again once they keep the processors busy.
  WorkerBudget budget(4, 64, true);
  for (int page = 0; page < 200; ++page) budget.add({1 * MS, 1 * MS, false});
  EXPECT_EQ(budget.awake(), 4u);
  int pages = 0;
  for (; budget.awake() < 32 && pages < 1000; ++pages) budget.add({10 * MS, MS / 10, true});
  EXPECT_LT(pages, 200) << "still " << budget.awake() << " awake";
  for (pages = 0; budget.awake() > 4 && pages < 1000; ++pages) budget.add({1 * MS, 1 * MS, false});
  EXPECT_LT(pages, 1000) << "still " << budget.awake() << " awake";
}

}  // namespace
}  // namespace klammerer
