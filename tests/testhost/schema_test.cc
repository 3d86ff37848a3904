/*
 * Builds small attribute schemas as SpecProto trees and checks how ApplySchema turns a JSON config
 * into a ConfigMap or refuses it. Attr and WithDefault make the nodes, and PluginSchema and
 * TaskSchema assemble them: the first serves the default-filling cases, the second the
 * required-attribute and type cases. The last test compares EncodeWithSchema with encoding the
 * finished map directly.
 */
#include "testhost/schema.h"

#include <gtest/gtest.h>

namespace testhost {
namespace {

SpecProto Attr(const std::string& name, const std::string& type, bool required) {
  SpecProto s;
  s.mutable_attr()->set_name(name);
  s.mutable_attr()->set_type(type);
  s.mutable_attr()->set_required(required);
  return s;
}

// The first mutable_default_() selects the outer variant, the second the fallback field inside it.
// The literal is source text, not a value: true is enough for a bool, but a string must carry its
// own quotes.
SpecProto WithDefault(SpecProto primary, const std::string& literal) {
  SpecProto s;
  *s.mutable_default_()->mutable_primary() = std::move(primary);
  s.mutable_default_()->mutable_default_()->mutable_literal()->set_value(literal);
  return s;
}

// The shape of a driver's plugin and task schemas.
SpecProto PluginSchema() {
  SpecProto s;
  auto& attrs = *s.mutable_object()->mutable_attributes();
  attrs["enabled"] = WithDefault(Attr("enabled", "bool", false), "true");
  attrs["volumes_enabled"] = WithDefault(Attr("volumes_enabled", "bool", false), "true");
  // Without a default, an absent lxc_path gives no entry at all, not an empty string.
  attrs["lxc_path"] = Attr("lxc_path", "string", false);
  return s;
}

SpecProto TaskSchema() {
  SpecProto s;
  auto& attrs = *s.mutable_object()->mutable_attributes();
  attrs["template"] = Attr("template", "string", true);
  attrs["flush_cache"] = Attr("flush_cache", "bool", false);
  attrs["template_args"] = Attr("template_args", "list(string)", false);
  return s;
}

// An explicit null counts as absent, so {"enabled": null} still yields true, while false is a real
// value and beats the default. A top-level null behaves like {}.
TEST(ApplySchemaTest, DefaultsFillWhatTheUserLeftOut) {
  struct Case {
    const char* config;
    ConfigMap want;
  } cases[] = {
      {"{}", {{"enabled", true}, {"volumes_enabled", true}}},
      {"null", {{"enabled", true}, {"volumes_enabled", true}}},
      {R"({"enabled": false})", {{"enabled", false}, {"volumes_enabled", true}}},
      {R"({"enabled": null})", {{"enabled", true}, {"volumes_enabled", true}}},
      {R"({"lxc_path": "/srv/lxc", "volumes_enabled": false})",
       {{"enabled", true}, {"volumes_enabled", false}, {"lxc_path", std::string("/srv/lxc")}}},
  };
  for (const Case& c : cases) {
    common::Result<ConfigMap> got = ApplySchema(PluginSchema(), nlohmann::json::parse(c.config));
    ASSERT_TRUE(got.ok()) << c.config << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.config;
  }
}

TEST(ApplySchemaTest, TaskOptionsAreTypedAndNothingIsInvented) {
  common::Result<ConfigMap> got = ApplySchema(
      TaskSchema(),
      nlohmann::json::parse(R"({"template": "busybox", "template_args": ["-a", "b"]})"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // flush_cache is optional without a default, so it must not appear, not even as false.
  ConfigMap want{{"template", std::string("busybox")},
                 {"template_args", std::vector<std::string>{"-a", "b"}}};
  EXPECT_EQ(*got, want);
}

// The misspelt key comes with a valid template, so that a missing attribute cannot be the reason
// for the refusal. Values are not coerced: the string "true" is no bool and a lone "x" is no list.
TEST(ApplySchemaTest, Refusals) {
  struct Case {
    const char* config;
    const char* error_part;
  } cases[] = {
      {"{}", "missing required attribute \"template\""},
      {R"({"template": "busybox", "templat": "x"})", "unsupported attribute \"templat\""},
      {R"({"template": 5})", "invalid value for \"template\": string required"},
      {R"({"template": "b", "flush_cache": "true"})", "invalid value for \"flush_cache\""},
      {R"({"template": "b", "template_args": "x"})", "invalid value for \"template_args\""},
      {R"({"template": "b", "template_args": ["x", 1]})", "every element must be a string"},
      {R"(["template"])", "configuration is not an object"},
  };
  for (const Case& c : cases) {
    common::Result<ConfigMap> got = ApplySchema(TaskSchema(), nlohmann::json::parse(c.config));
    ASSERT_FALSE(got.ok()) << c.config;
    EXPECT_NE(got.error().message().find(c.error_part), std::string::npos)
        << c.config << ": " << got.error().message();
  }
}

// The configs are empty, so each refusal must come from the schema itself.
TEST(ApplySchemaTest, UnsupportedSchemas) {
  SpecProto not_object = Attr("x", "bool", false);
  EXPECT_FALSE(ApplySchema(not_object, nlohmann::json::object()).ok());

  SpecProto block;
  (*block.mutable_object()->mutable_attributes())["b"].mutable_block_value()->set_name("b");
  EXPECT_FALSE(ApplySchema(block, nlohmann::json::object()).ok());

  SpecProto odd_default;
  (*odd_default.mutable_object()->mutable_attributes())["n"] =
      WithDefault(Attr("n", "number", false), "5");
  EXPECT_FALSE(ApplySchema(odd_default, nlohmann::json::object()).ok());
}

// The literal has seven characters with its quotes, and the result keeps the five between them.
TEST(ApplySchemaTest, StringLiteralDefault) {
  SpecProto s;
  (*s.mutable_object()->mutable_attributes())["mode"] =
      WithDefault(Attr("mode", "string", false), "\"quiet\"");
  common::Result<ConfigMap> got = ApplySchema(s, nlohmann::json::object());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ConfigMap{{"mode", std::string("quiet")}}));
}

TEST(EncodeWithSchemaTest, EncodesTheCheckedMap) {
  common::Result<std::string> bytes = EncodeWithSchema(PluginSchema(), nlohmann::json::object());
  ASSERT_TRUE(bytes.ok());
  // An empty config still encodes two entries, because defaults are filled in before encoding.
  EXPECT_EQ(*bytes, EncodeConfig({{"enabled", true}, {"volumes_enabled", true}}));
}

}  // namespace
}  // namespace testhost
