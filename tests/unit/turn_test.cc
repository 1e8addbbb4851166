// The program's turn on a page between the threads of one process, as the
// workers of a list run take it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/platform.h"
#include "test_files.h"

namespace klammerer::platform {
namespace {

using Turn = File::Turn;

struct Page {
  test::TempDir dir{"turn"};
  Directory folder;
  Page() {
    test::write_text(dir.path("p.html"), "<!--T-->old<!--/T-->\n");
    folder.open(dir.path());
  }
};

// How long a holder under which the page stays the same file is waited
// for; far longer than any step of these cases but the stranger's.
constexpr unsigned PATIENCE = 2000;

#ifdef _WIN32

// Another thread opens the page for update; `through` tells that its open
// came back, `turn` what it found then. It closes the page on its own
// thread.
class Waiter {
 public:
  explicit Waiter(const Directory& folder, unsigned patience = PATIENCE)
      : thread_([this, &folder, patience] {
          File file = folder.open_for_update("p.html", patience);
          turn_ = file.try_take_turn();
          through_ = true;
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool through() const { return through_; }
  Turn turn() {
    if (thread_.joinable()) thread_.join();
    return turn_;
  }

 private:
  std::atomic<bool> through_{false};
  Turn turn_ = Turn::UNAVAILABLE;
  std::thread thread_;
};

// Long enough for an open that does not wait to come back many times over.
void give_it_time() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

TEST(Turn, AnotherThreadWaitsForItAndThenTakesIt) {
  Page page;
  ASSERT_TRUE(page.folder.is_open());
  File held = page.folder.open_for_update("p.html", PATIENCE);
  ASSERT_EQ(held.try_take_turn(), Turn::TAKEN);
  // The same thread again gets no second turn: it would wait for itself.
  EXPECT_EQ(page.folder.open_for_update("p.html", PATIENCE).try_take_turn(), Turn::UNAVAILABLE);
  Waiter other(page.folder);
  give_it_time();
  EXPECT_FALSE(other.through()) << "another thread got past a turn this one holds";
  held.close();
  EXPECT_EQ(other.turn(), Turn::TAKEN);
}

TEST(Turn, AThreadThatEndsHoldingItAbandonsItToTheNext) {
  Page page;
  ASSERT_TRUE(page.folder.is_open());
  std::unique_ptr<File> left;
  Turn first = Turn::UNAVAILABLE;
  std::thread([&] {
    left = std::make_unique<File>(page.folder.open_for_update("p.html", PATIENCE));
    first = left->try_take_turn();
  }).join();
  ASSERT_EQ(first, Turn::TAKEN);
  // The thread has ended with the turn: the next one to wait gets it.
  File next = page.folder.open_for_update("p.html", PATIENCE);
  ASSERT_EQ(next.try_take_turn(), Turn::TAKEN);
  // The abandoned one closed here, on a thread that took the turn since
  // through a file of its own, must not give that turn away.
  left.reset();
  Waiter other(page.folder);
  give_it_time();
  EXPECT_FALSE(other.through()) << "closing the abandoned file gave away this thread's turn";
  next.close();
  EXPECT_EQ(other.turn(), Turn::TAKEN);
}

// Peers that finish one after another, each putting a new page in place
// while the next takes its turn, keep a waiter waiting however many of
// them come before it: each of them moves the page on.
TEST(Turn, AWaiterFollowsThePageForAsLongAsPeersMoveItOn) {
  Page page;
  ASSERT_TRUE(page.folder.is_open());
  File held = page.folder.open_for_update("p.html", PATIENCE);
  ASSERT_EQ(held.try_take_turn(), Turn::TAKEN);
  Waiter other(page.folder);
  for (int peer = 0; peer < 150 && !other.through(); ++peer) {
    // Long enough for the waiter to wait for this file's turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    test::write_text(page.dir.path("q.html"), "<!--T-->" + std::to_string(peer) + "<!--/T-->\n");
    held.allow_replacement();
    ASSERT_EQ(page.folder.rename("q.html", "p.html"), NameResult::DONE);
    File next = page.folder.open_for_update("p.html", PATIENCE);
    ASSERT_EQ(next.try_take_turn(), Turn::TAKEN);
    held = std::move(next);  // lets the turn on the one before go
  }
  EXPECT_FALSE(other.through()) << "the waiter gave up on its turn while peers moved the page on";
  held.close();
  EXPECT_EQ(other.turn(), Turn::TAKEN);
}

// A holder of the turn under which the page stays the same file for the
// whole patience, without the page open for writing as a run at work has
// it, is not a peer: the waiter opens the page without the turn and goes
// on. With the page open for writing it is waited for beyond that.
TEST(Turn, AHolderThatDoesNothingIsWaitedForOnlyBriefly) {
  Page page;
  ASSERT_TRUE(page.folder.is_open());
  File held = page.folder.open_for_update("p.html", PATIENCE);
  ASSERT_EQ(held.try_take_turn(), Turn::TAKEN);
  Waiter working(page.folder, 200);
  for (int waited = 0; waited < 5; ++waited) give_it_time();
  EXPECT_FALSE(working.through()) << "the waiter gave up on a holder with the page open";
  held.allow_replacement();  // the page let go, the turn kept
  for (int waited = 0; waited < 50 && !working.through(); ++waited) give_it_time();
  EXPECT_TRUE(working.through()) << "the waiter still waits for a holder that does nothing";
  EXPECT_EQ(working.turn(), Turn::UNAVAILABLE);
  held.close();
}

#else

TEST(Turn, AnotherThreadFindsItHeldUntilItIsGivenBack) {
  Page page;
  ASSERT_TRUE(page.folder.is_open());
  File held = page.folder.open_for_update("p.html", PATIENCE);
  ASSERT_EQ(held.try_take_turn(), Turn::TAKEN);
  auto on_another_thread = [&] {
    Turn turn = Turn::UNAVAILABLE;
    std::thread([&] {
      turn = page.folder.open_for_update("p.html", PATIENCE).try_take_turn();
    }).join();
    return turn;
  };
  EXPECT_EQ(on_another_thread(), Turn::PEER);
  held.close();
  EXPECT_EQ(on_another_thread(), Turn::TAKEN);
}

#endif

}  // namespace
}  // namespace klammerer::platform
