/*
 * Parses JSON text and copies the known keys into a record, with one small reader per value type.
 * DecodeTaskRunnerHandle08 walks the top-level object and hands matching values to ReadString or
 * ReadPluginConfig, which walks the nested object the same way and uses ReadPid for the integer.
 * Readers report failure through the returned Error, and the first one ends the walk, so a
 * half-filled record is not returned.
 */
#include "client/state/08types.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace state {

namespace {

// Keeps the keys in document order, so that of two keys naming the same
// field the later one wins.
using Json = nlohmann::ordered_json;

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The names of the record are plain ASCII, so folding ASCII letters is the
// whole of case-insensitive matching for them.
bool SameName(const std::string& key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (FoldAscii(key[i]) != FoldAscii(name[i])) return false;
  }
  return true;
}

const char* KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

common::Error WrongKind(const std::string& key, const Json& value, const char* want) {
  return common::Errorf("cannot read %s into field %s of type %s", KindName(value),
                        common::Quote(key).c_str(), want);
}

common::Error ReadString(const std::string& key, const Json& value, std::string* out) {
  if (value.is_null()) {
    // Clearing matters when the field was already set under another spelling: "Image":"a" followed
    // by "image":null ends up empty.
    out->clear();
    return common::Error();
  }
  if (!value.is_string()) return WrongKind(key, value, "string");
  *out = value.get<std::string>();
  return common::Error();
}

common::Error ReadPid(const std::string& key, const Json& value, int64_t* out) {
  if (value.is_null()) {
    *out = 0;
    return common::Error();
  }
  // The parser stores -5 as signed and 5 as unsigned, and is_number_integer is true for both. The
  // second test leaves the unsigned values to the range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    *out = value.get<int64_t>();
    return common::Error();
  }
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 does not and falls through to the error,
    // as 12.0 does.
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return common::Error();
    }
  }
  return WrongKind(key, value, "int64");
}

common::Error ReadPluginConfig(const std::string& key, const Json& value, PluginConfig08* out) {
  if (value.is_null()) {
    *out = PluginConfig08();
    return common::Error();
  }
  if (!value.is_object()) return WrongKind(key, value, "object");
  // The target is not reset first, so two spellings of the outer key merge: {"Pid":7} and then
  // {"AddrNet":"x"} keep both values.
  for (const auto& [k, v] : value.items()) {
    common::Error err;
    if (SameName(k, "Pid")) {
      err = ReadPid(k, v, &out->Pid);
    } else if (SameName(k, "AddrNet")) {
      err = ReadString(k, v, &out->AddrNet);
    } else if (SameName(k, "AddrName")) {
      err = ReadString(k, v, &out->AddrName);
    }
    if (err) return err;
  }
  return common::Error();
}

}  // namespace

common::Result<TaskRunnerHandle08> DecodeTaskRunnerHandle08(std::string_view bytes) {
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return common::Error::Msg(e.what());
  }
  TaskRunnerHandle08 handle;
  if (doc.is_null()) return handle;
  // Needed before the walk because items() also accepts arrays, with the indexes as keys: [1,2]
  // would match no field and pass as an empty record.
  if (!doc.is_object()) {
    return common::Errorf("cannot read %s into a task handle record", KindName(doc));
  }
  for (const auto& [key, value] : doc.items()) {
    common::Error err;
    if (SameName(key, "ContainerID")) {
      err = ReadString(key, value, &handle.ContainerID);
    } else if (SameName(key, "Image")) {
      err = ReadString(key, value, &handle.Image);
    } else if (SameName(key, "ContainerName")) {
      err = ReadString(key, value, &handle.ContainerName);
    } else if (SameName(key, "LxcPath")) {
      err = ReadString(key, value, &handle.LxcPath);
    } else if (SameName(key, "PluginConfig")) {
      err = ReadPluginConfig(key, value, &handle.PluginConfig);
    }
    if (err) return err;
  }
  return handle;
}

}  // namespace state
