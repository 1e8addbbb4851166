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

#ifdef _WIN32

// Another thread opens the page for update; `through` tells that its open
// came back, `turn` what it found then. It closes the page on its own
// thread.
class Waiter {
 public:
  explicit Waiter(const Directory& folder)
      : thread_([this, &folder] {
          File file = folder.open_for_update("p.html");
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
  File held = page.folder.open_for_update("p.html");
  ASSERT_EQ(held.try_take_turn(), Turn::TAKEN);
  // The same thread again gets no second turn: it would wait for itself.
  EXPECT_EQ(page.folder.open_for_update("p.html").try_take_turn(), Turn::UNAVAILABLE);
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
    left = std::make_unique<File>(page.folder.open_for_update("p.html"));
    first = left->try_take_turn();
  }).join();
  ASSERT_EQ(first, Turn::TAKEN);
  // The thread has ended with the turn: the next one to wait gets it.
  File next = page.folder.open_for_update("p.html");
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

#else

TEST(Turn, AnotherThreadFindsItHeldUntilItIsGivenBack) {
  Page page;
  ASSERT_TRUE(page.folder.is_open());
  File held = page.folder.open_for_update("p.html");
  ASSERT_EQ(held.try_take_turn(), Turn::TAKEN);
  auto on_another_thread = [&] {
    Turn turn = Turn::UNAVAILABLE;
    std::thread([&] { turn = page.folder.open_for_update("p.html").try_take_turn(); }).join();
    return turn;
  };
  EXPECT_EQ(on_another_thread(), Turn::PEER);
  held.close();
  EXPECT_EQ(on_another_thread(), Turn::TAKEN);
}

#endif

}  // namespace
}  // namespace klammerer::platform
