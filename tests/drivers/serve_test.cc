// The serve configuration that drivers::Serve hands to plugin::Serve.

#include "plugins/drivers/serve.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "drivers/fake_driver.h"
#include "plugins/base/plugin.h"
#include "plugins/drivers/handshake.h"
#include "plugins/drivers/plugin.h"

namespace drivers_test {
namespace {

// Checks the shared handshake constants and the ServeConfig that DriverServeConfig builds around a
// driver. One test fixes the protocol version, the cookie key and the shape of the cookie value.
// The other follows a FakeDriver into the config, confirms that both plugin entries hold that same
// object, and registers them on a builder from the config's own factory, without starting a
// server.
TEST(DriversHandshakeTest, SharedSettings) {
  EXPECT_EQ(Handshake.ProtocolVersion, 2u);
  EXPECT_EQ(Handshake.MagicCookieKey, "TARVO_PLUGIN_MAGIC_COOKIE");
  ASSERT_EQ(Handshake.MagicCookieValue.size(), 64u);
  for (char c : Handshake.MagicCookieValue) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << c;
  }
}

TEST(DriversDriverServeConfigTest, ExactlyBaseAndDriverEntries) {
  auto driver = std::make_shared<FakeDriver>();
  logging::LoggerPtr logger = logging::Discard();
  plugin::ServeConfig config = DriverServeConfig(driver, logger);

  EXPECT_EQ(config.Handshake.ProtocolVersion, Handshake.ProtocolVersion);
  EXPECT_EQ(config.Handshake.MagicCookieKey, Handshake.MagicCookieKey);
  EXPECT_EQ(config.Handshake.MagicCookieValue, Handshake.MagicCookieValue);
  EXPECT_FALSE(config.TLSProvider);
  EXPECT_TRUE(config.VersionedPlugins.empty());
  EXPECT_TRUE(config.GRPCServer);
  EXPECT_EQ(config.Logger, logger);

  // The three assertions must stop the test on failure, since the at() calls below throw for a
  // missing key.
  ASSERT_EQ(config.Plugins.size(), 2u);
  ASSERT_EQ(config.Plugins.count("base"), 1u);
  ASSERT_EQ(config.Plugins.count("driver"), 1u);
  for (const auto& [name, entry] : config.Plugins) {
    SCOPED_TRACE(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->IsGRPCPlugin());
    EXPECT_EQ(entry->Server(nullptr).message(), "net/rpc plugin protocol not supported");
    EXPECT_EQ(entry->Client(nullptr).message(), "net/rpc plugin protocol not supported");
  }
  auto* base_entry = dynamic_cast<base::PluginBase*>(config.Plugins.at("base").get());
  ASSERT_NE(base_entry, nullptr);
  // Both entries have to share one driver object; a copy behind "base" would split its state from
  // the one behind "driver".
  EXPECT_EQ(base_entry->Impl.get(), driver.get());
  auto* driver_entry = dynamic_cast<PluginDriver*>(config.Plugins.at("driver").get());
  ASSERT_NE(driver_entry, nullptr);
  EXPECT_EQ(driver_entry->impl(), driver);
  EXPECT_EQ(driver_entry->logger(), logger);

  // The server factory builds a usable builder on which both entries
  // register their services.
  std::unique_ptr<grpc::ServerBuilder> builder = config.GRPCServer();
  ASSERT_NE(builder, nullptr);
  for (const auto& [name, entry] : config.Plugins) {
    // Registration has to come before a builder starts its server, so this needs only the builder.
    EXPECT_TRUE(entry->GRPCServer(nullptr, builder.get()).ok()) << name;
  }
}

}  // namespace
}  // namespace drivers_test
