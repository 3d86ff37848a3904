/*
 * Checks a JSON configuration against a plugin's schema and turns it into the typed map that is
 * encoded as msgpack. ApplySchema first refuses keys the schema lacks, then walks the schema's
 * attributes, taking for each the given value, else the default, else failing if it is required.
 * Given values and defaults both pass through Convert, so they obey the same type rules. The first
 * error ends the work, and no partial map is returned.
 */
#include "testhost/schema.h"

#include <optional>

namespace testhost {

namespace {

namespace vs = corvane::tarvo::plugins::shared::veskspec;

// One attribute of an Object schema, resolved.
struct AttrSpec {
  std::string type;
  bool required = false;
  // Unevaluated expression text; EvalLiteral runs only when the default is needed.
  std::optional<std::string> default_literal;
};

// A default node wraps the real attribute in its primary, from which type and required are then
// read. Only one such layer is unwrapped; a primary without an attr is refused.
common::Result<AttrSpec> ResolveAttr(const std::string& key, const vs::Spec& node) {
  AttrSpec out;
  const vs::Spec* attr_node = &node;
  if (node.has_default_()) {
    const vs::Default& d = node.default_();
    if (!d.default_().has_literal()) {
      return common::Errorf("attribute %s: only literal defaults are supported",
                            common::Quote(key).c_str());
    }
    out.default_literal = d.default_().literal().value();
    attr_node = &d.primary();
  }
  if (!attr_node->has_attr()) {
    return common::Errorf("attribute %s: unsupported schema node", common::Quote(key).c_str());
  }
  out.type = attr_node->attr().type();
  out.required = attr_node->attr().required();
  return out;
}

// Nothing is coerced: the string "true" is no bool, and a single string is no list. An empty array
// gives an empty list.
common::Result<ConfigValue> Convert(const std::string& key, const std::string& type,
                                    const nlohmann::json& v) {
  if (type == "bool") {
    if (v.is_boolean()) return ConfigValue(v.get<bool>());
  } else if (type == "string") {
    if (v.is_string()) return ConfigValue(v.get<std::string>());
  } else if (type == "list(string)") {
    if (v.is_array()) {
      std::vector<std::string> list;
      for (const auto& item : v) {
        if (!item.is_string()) {
          return common::Errorf("invalid value for %s: every element must be a string",
                                common::Quote(key).c_str());
        }
        list.push_back(item.get<std::string>());
      }
      return ConfigValue(std::move(list));
    }
  } else {
    return common::Errorf("attribute %s: unsupported type %s", common::Quote(key).c_str(),
                          common::Quote(type).c_str());
  }
  // Reached when the type is supported but the value is of another JSON kind.
  return common::Errorf("invalid value for %s: %s required", common::Quote(key).c_str(),
                        type.c_str());
}

// Literals are expressions of the configuration language; the ones that
// occur as defaults are the two booleans and quoted strings.
common::Result<nlohmann::json> EvalLiteral(const std::string& key, const std::string& expr) {
  if (expr == "true") return nlohmann::json(true);
  if (expr == "false") return nlohmann::json(false);
  if (expr.size() >= 2 && expr.front() == '"') {
    // With exceptions off, malformed text such as "a without its closing quote gives a discarded
    // value, which is not a string and falls through to the error.
    nlohmann::json j = nlohmann::json::parse(expr, nullptr, false);
    if (j.is_string()) return j;
  }
  return common::Errorf("attribute %s: unsupported default expression %s",
                        common::Quote(key).c_str(), common::Quote(expr).c_str());
}

}  // namespace

common::Result<ConfigMap> ApplySchema(const SpecProto& schema, const nlohmann::json& config) {
  if (!schema.has_object()) return common::Error::Msg("schema is not an object");
  if (!config.is_null() && !config.is_object()) {
    return common::Error::Msg("configuration is not an object");
  }
  const auto& attributes = schema.object().attributes();
  if (config.is_object()) {
    // Runs over the given keys, since the loop below visits only schema attributes and would
    // silently ignore a misspelt one. A null value does not excuse an unknown key.
    for (const auto& [key, value] : config.items()) {
      if (attributes.find(key) == attributes.end()) {
        return common::Errorf("unsupported attribute %s", common::Quote(key).c_str());
      }
    }
  }

  ConfigMap out;
  for (const auto& [key, node] : attributes) {
    common::Result<AttrSpec> attr = ResolveAttr(key, node);
    if (!attr.ok()) return attr.error();
    const nlohmann::json* given = nullptr;
    // An explicit null counts as not given, so the default or the required check applies. contains
    // must come first, because the const operator[] needs an existing key.
    if (config.is_object() && config.contains(key) && !config[key].is_null()) {
      given = &config[key];
    }
    if (given != nullptr) {
      common::Result<ConfigValue> v = Convert(key, attr->type, *given);
      if (!v.ok()) return v.error();
      out[key] = std::move(*v);
    } else if (attr->default_literal) {
      common::Result<nlohmann::json> lit = EvalLiteral(key, *attr->default_literal);
      if (!lit.ok()) return lit.error();
      common::Result<ConfigValue> v = Convert(key, attr->type, *lit);
      if (!v.ok()) return v.error();
      out[key] = std::move(*v);
    } else if (attr->required) {
      return common::Errorf("missing required attribute %s", common::Quote(key).c_str());
    }
  }
  // Optional attributes with neither value nor default have no entry here, rather than a nil one.
  return out;
}

common::Result<std::string> EncodeWithSchema(const SpecProto& schema,
                                             const nlohmann::json& config) {
  common::Result<ConfigMap> m = ApplySchema(schema, config);
  if (!m.ok()) return m.error();
  return EncodeConfig(*m);
}

}  // namespace testhost
