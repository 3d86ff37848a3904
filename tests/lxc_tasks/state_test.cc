// The task store.

#include "lxc/state.h"

#include <thread>
#include <vector>

#include "lxc/handle.h"
#include "tests/lxc_tasks/fixture.h"

namespace lxctest {
namespace {

// Checks that the task store maps an ID to a shared handle, swaps the handle on a second Set,
// accepts deleting an absent ID and holds up under eight threads, with each entry built over its
// own fake API so that two handles of one ID differ only by pointer.
std::shared_ptr<lxc::taskHandle> Handle(const std::string& id) {
  auto api = support::FakeApi::Make();
  auto container = lxc::Container::Open(*api, id, "/x");
  auto config = std::make_shared<drivers::TaskConfig>();
  config->ID = id;
  return std::make_shared<lxc::taskHandle>(*container, -1, config, common::Time(), nullptr);
}

TEST(TaskStore, SetGetDelete) {
  lxc::taskStore store;
  EXPECT_EQ(store.Get("a"), nullptr);
  store.Delete("a");  // absent: nothing happens

  auto first = Handle("a");
  auto second = Handle("a");
  store.Set("a", first);
  EXPECT_EQ(store.Get("a"), first);
  store.Set("a", second);
  EXPECT_EQ(store.Get("a"), second) << "Set replaces an entry of the same ID";
  store.Delete("a");
  EXPECT_EQ(store.Get("a"), nullptr);
  EXPECT_EQ(first.use_count(), 1) << "the store keeps no stale reference";
}

TEST(TaskStore, ConcurrentUse) {
  lxc::taskStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        // The thread number leads the ID, so threads contend for the store but not for an entry.
        // In thread 2, i = 3 and i = 13 both give "2-3", which exercises replacement and deletion
        // of a reused ID.
        const std::string id = std::to_string(t) + "-" + std::to_string(i % 10);
        store.Set(id, Handle(id));
        auto got = store.Get(id);
        if (got) {
          EXPECT_EQ(got->taskConfig()->ID, id);
        }
        if (i % 3 == 0) store.Delete(id);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace lxctest
