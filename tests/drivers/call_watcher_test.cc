// The shared watcher that ends call contexts once their call is cancelled.

#include "plugins/drivers/call_watcher.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace drivers {
namespace {

// An upper bound for slow machines. WaitFor returns as soon as the context ends, so a passing run
// does not spend this time.
constexpr auto kGenerous = std::chrono::seconds(60);

// Each entry of /proc/self/task is one thread of this process; the dot entries are skipped. A
// failed open gives -1, which the caller's check for a positive count catches.
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST(DriversCallWatcherTest, CancelledCallEndsOnlyItsContext) {
  callWatcher watcher(std::chrono::milliseconds(10));
  auto flag_a = std::make_shared<std::atomic<bool>>(false);
  auto flag_b = std::make_shared<std::atomic<bool>>(false);
  // The predicates hold their flags by shared_ptr copy, so a flag stays valid for as long as the
  // watcher may call them.
  callScope a(&watcher, [flag_a] { return flag_a->load(); });
  callScope b(&watcher, [flag_b] { return flag_b->load(); });
  EXPECT_FALSE(a.context()->Done());
  flag_a->store(true);
  ASSERT_TRUE(a.context()->WaitFor(kGenerous));
  // The other call is still live; give the watcher a few polls to be wrong.
  EXPECT_FALSE(b.context()->WaitFor(std::chrono::milliseconds(100)));
}

TEST(DriversCallWatcherTest, ScopeEndEndsContextAndUnregisters) {
  callWatcher watcher(std::chrono::milliseconds(10));
  common::ContextPtr ctx;
  {
    callScope scope(&watcher, [] { return false; });
    // This copy of the context outlives the scope, so its end can be observed afterwards.
    ctx = scope.context();
    EXPECT_EQ(watcher.registered(), 1u);
    EXPECT_FALSE(ctx->Done());
  }
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(watcher.registered(), 0u);
}

TEST(DriversCallWatcherTest, PredicateIsNotCalledAfterScopeEnds) {
  callWatcher watcher(std::chrono::milliseconds(1));
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto called_dead = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 200; ++i) {
    auto scope = std::make_unique<callScope>(&watcher, [alive, called_dead] {
      if (!alive->load()) called_dead->fetch_add(1);
      return false;
    });
    // Once the scope is gone, no predicate call may start or still be running. Clearing alive
    // right after makes a late call count itself. The flag is raised again before the next round
    // creates its scope, and 200 rounds vary where the 1 ms poll falls.
    scope.reset();
    alive->store(false);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    alive->store(true);
  }
  EXPECT_EQ(called_dead->load(), 0);
}

TEST(DriversCallWatcherTest, OneThreadServesManyCalls) {
  callWatcher watcher(std::chrono::milliseconds(10));
  // Counted with the watcher already built, so equality later shows that fifty scopes added no
  // thread.
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<callScope>> scopes;
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  for (int i = 0; i < 50; ++i) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    flags.push_back(flag);
    scopes.push_back(std::make_unique<callScope>(&watcher, [flag] { return flag->load(); }));
  }
  EXPECT_EQ(ThreadCount(), before);
  for (auto& f : flags) f->store(true);
  for (auto& s : scopes) ASSERT_TRUE(s->context()->WaitFor(kGenerous));
  // The scopes still exist here, so the watcher itself must drop a call once it has ended its
  // context.
  EXPECT_EQ(watcher.registered(), 0u);
}

}  // namespace
}  // namespace drivers
