// The entry of the test suites that make real containers. A container
// started through the driver's liblxc seam runs under a monitor that is the
// starting executable re-executed in monitor mode (lxc/monitor.h), and a
// command run inside it goes through the exec helper mode
// (lxc/exec_helper.h), so these suites answer both modes as the plugin
// binary does, before any test runs.
#include <gtest/gtest.h>

#include "lxc/exec_helper.h"
#include "lxc/monitor.h"

int main(int argc, char** argv) {
  if (lxc::isExecHelperInvocation(argc, argv)) return lxc::execHelperMain(argc, argv);
  if (lxc::isMonitorInvocation(argc, argv)) return lxc::monitorMain(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
