// The driver data model: task directory layout and driver state bytes.

#include "plugins/drivers/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace drivers {
namespace {

// Checks value-level behaviour of the driver data model without starting a server: the paths that
// TaskConfig::TaskDir derives, the ErrTaskNotFound error, and the msgpack form of
// TaskHandle::DriverState. The path test is driven by a table whose rows give two inputs and the
// six expected outputs. The state test stores a small local struct through SetDriverState, reads
// it back through GetDriverState, and uses a direct MsgPackEncode call as the reference for the
// bytes.
struct TaskDirCase {
  const char* alloc_dir;
  const char* name;
  const char* dir;
  const char* shared_alloc;
  const char* log;
  const char* shared_task;
  const char* local;
  const char* secrets;
};

TEST(DriversTaskDirTest, Table) {
  // Expected paths are cleaned as text, so ".." can climb out of the allocation directory. For
  // "rel/a1" and "../../.." the join collapses to "..", and the local directory becomes
  // "../local", while the shared alloc directory depends on alloc_dir alone and stays
  // "rel/a1/alloc".
  const TaskDirCase cases[] = {
      {"/var/alloc/a1", "web", "/var/alloc/a1/web", "/var/alloc/a1/alloc",
       "/var/alloc/a1/alloc/logs", "/var/alloc/a1/web/alloc", "/var/alloc/a1/web/local",
       "/var/alloc/a1/web/secrets"},
      {"/var/alloc/a1/", "web", "/var/alloc/a1/web", "/var/alloc/a1/alloc",
       "/var/alloc/a1/alloc/logs", "/var/alloc/a1/web/alloc", "/var/alloc/a1/web/local",
       "/var/alloc/a1/web/secrets"},
      {"//var//alloc/./a1", "web/", "/var/alloc/a1/web", "/var/alloc/a1/alloc",
       "/var/alloc/a1/alloc/logs", "/var/alloc/a1/web/alloc", "/var/alloc/a1/web/local",
       "/var/alloc/a1/web/secrets"},
      {"/var/alloc/a1", "../a2/web", "/var/alloc/a2/web", "/var/alloc/a1/alloc",
       "/var/alloc/a1/alloc/logs", "/var/alloc/a2/web/alloc", "/var/alloc/a2/web/local",
       "/var/alloc/a2/web/secrets"},
      {"/", "..", "/", "/alloc", "/alloc/logs", "/alloc", "/local", "/secrets"},
      {"", "web", "web", "alloc", "alloc/logs", "web/alloc", "web/local", "web/secrets"},
      {"/var/alloc/a1", "", "/var/alloc/a1", "/var/alloc/a1/alloc", "/var/alloc/a1/alloc/logs",
       "/var/alloc/a1/alloc", "/var/alloc/a1/local", "/var/alloc/a1/secrets"},
      {"rel/a1", "../../..", "..", "rel/a1/alloc", "rel/a1/alloc/logs", "../alloc", "../local",
       "../secrets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.alloc_dir << "\" \"" << c.name << '"');
    TaskConfig cfg;
    cfg.AllocDir = c.alloc_dir;
    cfg.Name = c.name;
    drivers::TaskDir d = cfg.TaskDir();
    // The result's own AllocDir stays empty although cfg.AllocDir was set.
    EXPECT_EQ(d.AllocDir, "");
    EXPECT_EQ(d.Dir, c.dir);
    EXPECT_EQ(d.SharedAllocDir, c.shared_alloc);
    EXPECT_EQ(d.LogDir, c.log);
    EXPECT_EQ(d.SharedTaskDir, c.shared_task);
    EXPECT_EQ(d.LocalDir, c.local);
    EXPECT_EQ(d.SecretsDir, c.secrets);
  }
}

TEST(DriversErrTaskNotFoundTest, Text) {
  EXPECT_FALSE(ErrTaskNotFound().ok());
  EXPECT_EQ(ErrTaskNotFound().message(), "task not found for given id");
  // No flag at all is a different state from a flag set to false.
  EXPECT_FALSE(ErrTaskNotFound().recoverable().has_value());
}

struct SmallState {
  std::string Name;
  int64_t Count = 0;
};
// The unnamed pointer parameter carries no data; its type alone selects this overload.
auto MsgpackFields(const SmallState*) {
  return std::make_tuple(base::MsgpackField("Name", &SmallState::Name),
                         base::MsgpackField("Count", &SmallState::Count));
}

TEST(DriversTaskHandleTest, SecondSetDriverStateReplacesTheFirst) {
  TaskHandle h;
  // The first value encodes longer than the second, so bytes left over from it would break the
  // comparison with only_second.
  ASSERT_FALSE(h.SetDriverState(SmallState{"a-much-longer-first-name", 1}));
  const std::string first = h.DriverState;
  ASSERT_FALSE(h.SetDriverState(SmallState{"b", 2}));
  std::string only_second;
  ASSERT_FALSE(base::MsgPackEncode(&only_second, SmallState{"b", 2}));
  EXPECT_EQ(h.DriverState, only_second);
  EXPECT_NE(h.DriverState, first);
  SmallState back;
  ASSERT_FALSE(h.GetDriverState(&back));
  EXPECT_EQ(back.Name, "b");
  EXPECT_EQ(back.Count, 2);
}

}  // namespace
}  // namespace drivers
