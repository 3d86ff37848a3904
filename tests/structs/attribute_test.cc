/*
 * Checks the unit table, the validation of attributes, their conversion to and from protobuf
 * messages, and the schema of those messages. Most tests walk a table of cases and add the case's
 * label to each failure, so one run can report several bad rows. Outgoing conversion is the code
 * under test. The reverse direction comes from the support helpers, so a round trip passes through
 * both. Make builds attributes for the case tables without checking them, which lets the tests
 * cover combinations that Validate rejects.
 */
#include "plugins/shared/structs/attribute.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugins/shared/structs/proto/recoverable_error.pb.h"
#include "tests/support/attribute_conversions.h"

namespace structs {
namespace {

// The host's reading, to check what the plugin's conversion sends.
using support::ConvertProtoAttribute;
using support::ConvertProtoAttributeMap;

// Looks up each listed name and compares the total count. As the names in the list are distinct, a
// matching count also rules out an additional unit that nobody listed. Adding a unit to the table
// therefore needs a row here too.
TEST(UnitTableTest, HoldsExactlyTheKnownUnits) {
  // The products need 64 bits: Ki to the sixth power is 2^60, which fits in int64_t, while a
  // 32-bit int would already overflow at the TiB row (2^40).
  constexpr int64_t Ki = 1024, K = 1000;
  struct Case {
    const char* name;
    BaseUnit base;
    int64_t multiplier;
    // Set for mW alone: a thousandth of a watt has no integer multiplier, so the table holds 1000
    // together with this flag.
    bool inverse;
  } cases[] = {
      {"KiB", BaseUnit::kByte, Ki, false},
      {"MiB", BaseUnit::kByte, Ki * Ki, false},
      {"GiB", BaseUnit::kByte, Ki * Ki * Ki, false},
      {"TiB", BaseUnit::kByte, Ki * Ki * Ki * Ki, false},
      {"PiB", BaseUnit::kByte, Ki * Ki * Ki * Ki * Ki, false},
      {"EiB", BaseUnit::kByte, Ki * Ki * Ki * Ki * Ki * Ki, false},
      {"kB", BaseUnit::kByte, K, false},
      {"KB", BaseUnit::kByte, K, false},
      {"MB", BaseUnit::kByte, K * K, false},
      {"GB", BaseUnit::kByte, K * K * K, false},
      {"TB", BaseUnit::kByte, K * K * K * K, false},
      {"PB", BaseUnit::kByte, K * K * K * K * K, false},
      {"EB", BaseUnit::kByte, K * K * K * K * K * K, false},
      {"KiB/s", BaseUnit::kByteRate, Ki, false},
      {"MiB/s", BaseUnit::kByteRate, Ki * Ki, false},
      {"GiB/s", BaseUnit::kByteRate, Ki * Ki * Ki, false},
      {"TiB/s", BaseUnit::kByteRate, Ki * Ki * Ki * Ki, false},
      {"PiB/s", BaseUnit::kByteRate, Ki * Ki * Ki * Ki * Ki, false},
      {"EiB/s", BaseUnit::kByteRate, Ki * Ki * Ki * Ki * Ki * Ki, false},
      {"kB/s", BaseUnit::kByteRate, K, false},
      {"KB/s", BaseUnit::kByteRate, K, false},
      {"MB/s", BaseUnit::kByteRate, K * K, false},
      {"GB/s", BaseUnit::kByteRate, K * K * K, false},
      {"TB/s", BaseUnit::kByteRate, K * K * K * K, false},
      {"PB/s", BaseUnit::kByteRate, K * K * K * K * K, false},
      {"EB/s", BaseUnit::kByteRate, K * K * K * K * K * K, false},
      {"mW", BaseUnit::kWatt, K, true},
      {"W", BaseUnit::kWatt, 1, false},
      {"kW", BaseUnit::kWatt, K, false},
      {"MW", BaseUnit::kWatt, K * K, false},
      {"GW", BaseUnit::kWatt, K * K * K, false},
      {"MHz", BaseUnit::kHertz, K * K, false},
      {"GHz", BaseUnit::kHertz, K * K * K, false},
  };
  // kB and KB count as two entries although they share base and multiplier.
  EXPECT_EQ(UnitCount(), std::size(cases));
  for (const auto& c : cases) {
    const Unit* u = LookupUnit(c.name);
    // Fatal, unlike the checks below, because they dereference u.
    ASSERT_NE(u, nullptr) << c.name;
    EXPECT_EQ(u->Name, c.name);
    EXPECT_EQ(u->Base, c.base) << c.name;
    EXPECT_EQ(u->Multiplier, c.multiplier) << c.name;
    EXPECT_EQ(u->InverseMultiplier, c.inverse) << c.name;
  }
}

// The near misses differ by case, by a space on either side, by an extra letter or by a missing
// prefix, so a lookup that trimmed or folded case would fail here. W is the one unprefixed unit
// the table does hold, with multiplier 1, and so is not listed.
TEST(UnitTableTest, MatchesNamesExactlyAndHasNoPlainBaseUnits) {
  for (const char* name : {"", "B", "B/s", "Hz", "mb", "kib", "KIB", "gb", "mw", "ghz", "KiB ",
                           " KiB", "KiBs", "kWh"}) {
    EXPECT_EQ(LookupUnit(name), nullptr) << '"' << name << '"';
  }
}

// An empty {} leaves a slot unset, whereas 0, "" and false set it to a zero value. Make(0, {}, {},
// {}, "") is thus an attribute with an int, not an empty one.
Attribute Make(std::optional<int64_t> i, std::optional<double> f, std::optional<std::string> s,
               std::optional<bool> b, std::string unit) {
  Attribute a;
  a.Int = i;
  a.Float = f;
  a.String = std::move(s);
  a.Bool = b;
  a.Unit = std::move(unit);
  return a;
}

// Rows with two faults pin which one is reported. An unknown unit comes first: "mb" on a string
// gives the unrecognized message, not the one about strings. A known unit on a string or bool
// comes next, even if an int is set as well. The number of set slots is judged last, so "KB" with
// no value reports the missing value.
TEST(AttributeTest, ValidateChecksInOrder) {
  const std::string kOnStringOrBool = "unit can not be specified on a boolean or string attribute";
  const std::string kNoValue = "no attribute value set";
  const std::string kSeveral = "only one attribute value may be set";
  struct Case {
    const char* what;
    Attribute attr;
    std::string want;  // empty: valid
  } cases[] = {
      {"int", Make(7, {}, {}, {}, ""), ""},
      {"int with unit", Make(7, {}, {}, {}, "MiB"), ""},
      {"float with inverse unit", Make({}, 0.5, {}, {}, "mW"), ""},
      {"zero int", Make(0, {}, {}, {}, ""), ""},
      {"empty string", Make({}, {}, "", {}, ""), ""},
      {"false", Make({}, {}, {}, false, ""), ""},
      {"string with unit", Make({}, {}, "x", {}, "MB"), kOnStringOrBool},
      {"bool with unit", Make({}, {}, {}, true, "GHz"), kOnStringOrBool},
      {"string with lower-case unit", Make({}, {}, "x", {}, "mb"), "unrecognized unit \"mb\""},
      {"unknown unit is quoted with escapes", Make(1, {}, {}, {}, "a\"b\n"),
       "unrecognized unit \"a\\\"b\\n\""},
      {"unknown unit before missing value", Make({}, {}, {}, {}, "Hz"), "unrecognized unit \"Hz\""},
      {"nothing set", Make({}, {}, {}, {}, ""), kNoValue},
      {"nothing set with unit", Make({}, {}, {}, {}, "KB"), kNoValue},
      {"int and float", Make(3, 2.5, {}, {}, ""), kSeveral},
      {"int and float with unit", Make(3, 2.5, {}, {}, "KB"), kSeveral},
      {"string and bool", Make({}, {}, "x", true, ""), kSeveral},
      {"string and int with unit", Make(1, {}, "x", {}, "KB"), kOnStringOrBool},
      {"all four", Make(1, 1.0, "x", true, ""), kSeveral},
  };
  for (const auto& c : cases) {
    common::Error err = c.attr.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.message();
    } else {
      EXPECT_FALSE(err.ok()) << c.what;
      // The whole text is compared, so rewording a message or changing how the unit is quoted
      // fails the test.
      EXPECT_EQ(err.message(), c.want) << c.what;
    }
  }
}

// The conversion does not validate: with several slots set it sends one, by the precedence int,
// float, string, bool. An attribute with Int 3 and Float 2.5 goes out as int 3.
TEST(AttributeTest, ToWireSendsTheFirstSetSlot) {
  struct Case {
    const char* what;
    Attribute attr;
    ProtoAttribute::ValueCase want_case;
  } cases[] = {
      {"int before float", Make(3, 2.5, {}, {}, "MB"), ProtoAttribute::kIntVal},
      {"int before all", Make(-4, 1.0, "s", true, ""), ProtoAttribute::kIntVal},
      {"float before string", Make({}, 2.5, "s", true, ""), ProtoAttribute::kFloatVal},
      {"string before bool", Make({}, {}, "s", true, ""), ProtoAttribute::kStringVal},
      {"bool", Make({}, {}, {}, false, ""), ProtoAttribute::kBoolVal},
      {"zero int", Make(0, {}, {}, {}, ""), ProtoAttribute::kIntVal},
      {"empty string", Make({}, {}, "", {}, ""), ProtoAttribute::kStringVal},
      {"nothing", Make({}, {}, {}, {}, "KiB"), ProtoAttribute::VALUE_NOT_SET},
  };
  for (const auto& c : cases) {
    ProtoAttribute p = ConvertStructAttribute(c.attr);
    // Must come before the value checks. A protobuf getter returns the default for a member that
    // is not set, so int_val() would give 0 and the zero int row would pass even if nothing had
    // been sent.
    ASSERT_EQ(p.value_case(), c.want_case) << c.what;
    // The unit travels independently of the value: the last row has no value but still sends
    // "KiB".
    EXPECT_EQ(p.unit(), c.attr.Unit) << c.what;
    switch (c.want_case) {
      case ProtoAttribute::kIntVal:
        EXPECT_EQ(p.int_val(), *c.attr.Int) << c.what;
        break;
      case ProtoAttribute::kFloatVal:
        EXPECT_EQ(p.float_val(), *c.attr.Float) << c.what;
        break;
      case ProtoAttribute::kStringVal:
        EXPECT_EQ(p.string_val(), *c.attr.String) << c.what;
        break;
      case ProtoAttribute::kBoolVal:
        EXPECT_EQ(p.bool_val(), *c.attr.Bool) << c.what;
        break;
      case ProtoAttribute::VALUE_NOT_SET:
        break;
    }
    // A present member survives the wire even when it holds a zero value.
    ProtoAttribute back;
    ASSERT_TRUE(back.ParseFromString(p.SerializeAsString())) << c.what;
    EXPECT_EQ(back.value_case(), c.want_case) << c.what;
  }
}

// Compares all four slots in each row, so a value that landed in an additional slot would be
// noticed as well as a missing one.
TEST(AttributeTest, FromWireSetsExactlyTheMatchingSlot) {
  ProtoAttribute int_zero;
  // Setting a oneof member selects it even when the value equals the type's default, so this
  // message differs from one without a value.
  int_zero.set_int_val(0);
  ProtoAttribute flt;
  flt.set_float_val(-1.25);
  flt.set_unit("GHz");
  ProtoAttribute str_empty;
  str_empty.set_string_val("");
  ProtoAttribute bool_false;
  bool_false.set_bool_val(false);
  ProtoAttribute none;
  none.set_unit("W");

  struct Case {
    const char* what;
    ProtoAttribute in;
    Attribute want;
  } cases[] = {
      {"int zero", int_zero, Make(0, {}, {}, {}, "")},
      {"float with unit", flt, Make({}, -1.25, {}, {}, "GHz")},
      {"empty string", str_empty, Make({}, {}, "", {}, "")},
      {"false", bool_false, Make({}, {}, {}, false, "")},
      {"no value", none, Make({}, {}, {}, {}, "W")},
  };
  for (const auto& c : cases) {
    AttributePtr got = ConvertProtoAttribute(c.in);
    ASSERT_NE(got, nullptr) << c.what;
    // These compare optionals, not plain values: an unset slot is unequal to one holding 0, "" or
    // false.
    EXPECT_EQ(got->Int, c.want.Int) << c.what;
    EXPECT_EQ(got->Float, c.want.Float) << c.what;
    EXPECT_EQ(got->String, c.want.String) << c.what;
    EXPECT_EQ(got->Bool, c.want.Bool) << c.what;
    EXPECT_EQ(got->Unit, c.want.Unit) << c.what;
  }
}

// Null and empty are separate answers in both directions: null gives null, while an empty map
// gives a new empty map.
TEST(AttributeMapTest, AbsentStaysAbsentAndEmptyStaysEmpty) {
  EXPECT_EQ(ConvertStructAttributeMap(nullptr), nullptr);
  EXPECT_EQ(ConvertProtoAttributeMap(nullptr), nullptr);
  AttributeMap empty;
  auto wire = ConvertStructAttributeMap(&empty);
  ASSERT_NE(wire, nullptr);
  EXPECT_TRUE(wire->empty());
  ProtoAttributeMap empty_wire;
  auto model = ConvertProtoAttributeMap(&empty_wire);
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->empty());
}

TEST(AttributeMapTest, RoundTripKeepsNamesValuesAndUnits) {
  AttributeMap in;
  in["driver.lxc"] = NewBoolAttribute(true);
  in["driver.lxc.version"] = NewStringAttribute("5.0.2");
  auto mem = std::make_shared<Attribute>();
  mem->Int = 2048;
  mem->Unit = "MiB";
  in["memory"] = mem;
  // Validate would reject this attribute for its two values, yet the map conversion accepts it and
  // sends only the int.
  auto both = std::make_shared<Attribute>();
  both->Int = 3;
  both->Float = 2.5;
  in["both"] = both;

  auto wire = ConvertStructAttributeMap(&in);
  ASSERT_NE(wire, nullptr);
  ASSERT_EQ(wire->size(), 4u);
  EXPECT_TRUE(wire->at("driver.lxc").bool_val());
  EXPECT_EQ(wire->at("driver.lxc.version").string_val(), "5.0.2");
  EXPECT_EQ(wire->at("memory").int_val(), 2048);
  EXPECT_EQ(wire->at("memory").unit(), "MiB");
  EXPECT_EQ(wire->at("both").value_case(), ProtoAttribute::kIntVal);

  auto back = ConvertProtoAttributeMap(wire.get());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->size(), 4u);
  EXPECT_EQ(back->at("driver.lxc")->Bool, std::optional<bool>(true));
  EXPECT_EQ(back->at("driver.lxc.version")->String, std::optional<std::string>("5.0.2"));
  EXPECT_EQ(back->at("memory")->Int, std::optional<int64_t>(2048));
  EXPECT_EQ(back->at("memory")->Unit, "MiB");
  // The second slot was not sent, so it does not come back.
  EXPECT_EQ(back->at("both")->Int, std::optional<int64_t>(3));
  EXPECT_FALSE(back->at("both")->Float.has_value());
  // Holds for "both" too: it left with two values and came back with one, which is valid.
  for (const auto& [name, attr] : *back) EXPECT_TRUE(attr->Validate().ok()) << name;
}

// Guards compatibility with a peer built separately. The round trips above use the same generated
// code on both sides, so they would still pass after a field was renumbered, although old and new
// messages would no longer agree.
TEST(WireSchemaTest, NamesAndNumbersMatchTheProtocol) {
  const auto* d = ProtoAttribute::descriptor();
  EXPECT_EQ(d->full_name(), "corvane.tarvo.plugins.shared.structs.Attribute");
  EXPECT_EQ(d->file()->name(), "plugins/shared/structs/proto/attribute.proto");
  using FD = google::protobuf::FieldDescriptor;
  struct Field {
    const char* name;
    int number;
    FD::Type type;
    bool in_oneof;
  } fields[] = {{"float_val", 1, FD::TYPE_DOUBLE, true},
                {"int_val", 2, FD::TYPE_INT64, true},
                {"string_val", 3, FD::TYPE_STRING, true},
                {"bool_val", 4, FD::TYPE_BOOL, true},
                {"unit", 5, FD::TYPE_STRING, false}};
  // Together with the lookups by name, this rules out an additional field. Members of the oneof
  // are counted like other fields.
  EXPECT_EQ(d->field_count(), static_cast<int>(std::size(fields)));
  for (const auto& f : fields) {
    const auto* fd = d->FindFieldByName(f.name);
    ASSERT_NE(fd, nullptr) << f.name;
    EXPECT_EQ(fd->number(), f.number) << f.name;
    EXPECT_EQ(fd->type(), f.type) << f.name;
    EXPECT_FALSE(fd->is_repeated()) << f.name;
    // The "real" accessor ignores the synthetic oneof that protobuf creates for a proto3 optional
    // field, so only a declared oneof counts.
    EXPECT_EQ(fd->real_containing_oneof() != nullptr, f.in_oneof) << f.name;
    if (f.in_oneof) {
      EXPECT_EQ(fd->real_containing_oneof()->name(), "value");
    }
  }

  using RecoverableError = ::corvane::tarvo::plugins::shared::structs::RecoverableError;
  const auto* r = RecoverableError::descriptor();
  EXPECT_EQ(r->full_name(), "corvane.tarvo.plugins.shared.structs.RecoverableError");
  EXPECT_EQ(r->file()->name(), "plugins/shared/structs/proto/recoverable_error.proto");
  // Fatal because field(0) below needs a valid index.
  ASSERT_EQ(r->field_count(), 1);
  EXPECT_EQ(r->field(0)->name(), "recoverable");
  EXPECT_EQ(r->field(0)->number(), 1);
  EXPECT_EQ(r->field(0)->type(), google::protobuf::FieldDescriptor::TYPE_BOOL);
}

}  // namespace
}  // namespace structs
