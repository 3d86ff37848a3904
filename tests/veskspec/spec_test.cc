// Tests of the schema tree builders and the protobuf form of the trees.

#include "plugins/shared/veskspec/spec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace veskspec {
namespace {

namespace pb = ::corvane::tarvo::plugins::shared::veskspec;
using google::protobuf::util::MessageDifferencer;

// Gives two lowercase digits per byte with single spaces between bytes, and an empty string for
// empty input. The loop variable is unsigned because a negative char, such as byte 0x80 where char
// is signed, would index before the start of digits.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The hex of a text's bytes, to spell expected encodings readably.
std::string HexOf(const std::string& text) { return Hex(text); }

// EXPECT is used because ASSERT returns without a value and does not compile in a function that
// returns a string.
std::string Serialize(const Spec& spec) {
  std::string out;
  EXPECT_TRUE(spec.SerializeToString(&out));
  return out;
}

// Each length prefix counts the bytes after it. 4a is field 9 with wire type 2 (9 * 8 + 2 = 74),
// and 1d announces 29 bytes, which with these two makes 31. The attribute takes 9 bytes for the
// name and 6 for the type, hence 0f; its own two-byte header gives 11 for the primary. The literal
// is 6 bytes, or 8 with its header. required is false and so leaves no bytes.
TEST(SpecWire, WorkedExampleIsThirtyOneBytes) {
  SpecPtr spec = NewDefault(NewAttr("enabled", "bool", false), NewLiteral("true"));
  const std::string want = "4a 1d 0a 11 1a 0f 0a 07 " + HexOf("enabled") + " 12 04 " +
                           HexOf("bool") + " 12 08 52 06 0a 04 " + HexOf("true");
  const std::string got = Serialize(*spec);
  EXPECT_EQ(got.size(), 31u);
  EXPECT_EQ(Hex(got), want);
}

// A selected variant is written even when its content is empty, so an empty object is 0a 00, while
// a spec with no variant gives no bytes. Empty strings and false are left out, and required adds
// 18 01 only when true. The object case has a single attribute because protobuf does not promise
// an order for map entries, which would make a fixed expectation for several unreliable.
TEST(SpecWire, SmallTrees) {
  struct Case {
    const char* name;
    SpecPtr spec;
    std::string want;
  };
  const Case cases[] = {
      {"no variant", std::make_shared<Spec>(), ""},
      {"empty object", NewObject({}), "0a 00"},
      {"attr with empty type", NewAttr("name", "", false), "1a 06 0a 04 " + HexOf("name")},
      {"required attr", NewAttr("p", "string", true),
       "1a 0d 0a 01 70 12 06 " + HexOf("string") + " 18 01"},
      {"empty attr", NewAttr("", "", false), "1a 00"},
      {"literal", NewLiteral("true"), "52 06 0a 04 " + HexOf("true")},
      {"empty literal", NewLiteral(""), "52 00"},
      {"object with one attribute", NewObject({{"a", NewAttr("a", "bool", false)}}),
       "0a 12 0a 10 0a 01 61 12 0b 1a 09 0a 01 61 12 04 " + HexOf("bool")},
  };
  for (const Case& c : cases) {
    // The trace puts the case name into a failure message, which would otherwise show only two hex
    // strings.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Serialize(*c.spec)), c.want);
  }
}

TEST(SpecBuilders, HoldWhatTheyWereGiven) {
  SpecPtr attr = NewAttr("volumes_enabled", "list(string)", true);
  // Asserted before the getters, because reading a variant that is not set returns an empty
  // default message instead of failing.
  ASSERT_EQ(attr->block_case(), Spec::kAttr);
  EXPECT_EQ(attr->attr().name(), "volumes_enabled");
  EXPECT_EQ(attr->attr().type(), "list(string)");
  EXPECT_TRUE(attr->attr().required());

  SpecPtr literal = NewLiteral("true");
  ASSERT_EQ(literal->block_case(), Spec::kLiteral);
  EXPECT_EQ(literal->literal().value(), "true");

  // attr and literal are compared with the new node afterwards and def is reused in the object
  // below, so building a parent must leave its children intact.
  SpecPtr def = NewDefault(attr, literal);
  ASSERT_EQ(def->block_case(), Spec::kDefault);
  EXPECT_TRUE(MessageDifferencer::Equals(def->default_().primary(), *attr));
  EXPECT_TRUE(MessageDifferencer::Equals(def->default_().default_(), *literal));

  SpecPtr object =
      NewObject({{"enabled", def}, {"lxc_path", NewAttr("lxc_path", "string", false)}});
  ASSERT_EQ(object->block_case(), Spec::kObject);
  const auto& attributes = object->object().attributes();
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_TRUE(MessageDifferencer::Equals(attributes.at("enabled"), *def));
  EXPECT_EQ(attributes.at("lxc_path").attr().type(), "string");

  // The wire form reads back to the same tree whatever the entry order.
  pb::Spec parsed;
  // Trees are compared field by field here, since two equal maps may serialize to different bytes.
  ASSERT_TRUE(parsed.ParseFromString(Serialize(*object)));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, *object));
}

// Pins the names and numbers that a peer with its own copy of the schema depends on. Numbers
// decide the wire form, while full names and the file path matter to descriptor lookups.
TEST(SpecDescriptor, NamesAsPublished) {
  const google::protobuf::Descriptor* spec = Spec::descriptor();
  EXPECT_EQ(spec->full_name(), "corvane.tarvo.plugins.shared.veskspec.Spec");
  EXPECT_EQ(spec->file()->name(), "plugins/shared/veskspec/vesk_spec.proto");
  ASSERT_EQ(spec->oneof_decl_count(), 1);
  EXPECT_EQ(spec->oneof_decl(0)->name(), "block");

  // Variant 3 is found under its capitalised name only.
  const google::protobuf::FieldDescriptor* attr = spec->FindFieldByName("Attr");
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(attr->number(), 3);
  // Field lookup is case sensitive, although the generated C++ accessor is the lowercase attr().
  EXPECT_EQ(spec->FindFieldByName("attr"), nullptr);

  struct Field {
    const char* name;
    int number;
    const char* type;
  };
  const Field fields[] = {
      {"object", 1, "Object"},
      {"array", 2, "Array"},
      {"Attr", 3, "Attr"},
      {"block_value", 4, "Block"},
      {"block_attrs", 5, "BlockAttrs"},
      {"block_list", 6, "BlockList"},
      {"block_set", 7, "BlockSet"},
      {"block_map", 8, "BlockMap"},
      {"default", 9, "Default"},
      {"literal", 10, "Literal"},
  };
  // The table has ten distinct numbers, so this count together with the lookups below rules out an
  // additional variant.
  EXPECT_EQ(spec->field_count(), 10);
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const google::protobuf::FieldDescriptor* d = spec->FindFieldByNumber(f.number);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name(), f.name);
    EXPECT_EQ(d->type(), google::protobuf::FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(d->message_type()->full_name(),
              std::string("corvane.tarvo.plugins.shared.veskspec.") + f.type);
    ASSERT_NE(d->containing_oneof(), nullptr);
  }

  const google::protobuf::FieldDescriptor* attributes =
      pb::Object::descriptor()->FindFieldByName("attributes");
  ASSERT_NE(attributes, nullptr);
  // On the wire a map is a repeated message of key and value pairs, and protoc derives the entry
  // type's name from the field name, which gives AttributesEntry.
  EXPECT_TRUE(attributes->is_map());
  EXPECT_EQ(attributes->message_type()->full_name(),
            "corvane.tarvo.plugins.shared.veskspec.Object.AttributesEntry");
}

// Looks each field up by number and then compares its name, so swapping two numbers fails even if
// both names still exist. Object is not in the table because its map field is checked in the test
// above.
TEST(SpecDescriptor, VariantMessageFields) {
  struct Field {
    const google::protobuf::Descriptor* message;
    const char* name;
    int number;
    google::protobuf::FieldDescriptor::Type type;
    bool repeated;
  };
  using FD = google::protobuf::FieldDescriptor;
  const Field fields[] = {
      {pb::Attr::descriptor(), "name", 1, FD::TYPE_STRING, false},
      {pb::Attr::descriptor(), "type", 2, FD::TYPE_STRING, false},
      {pb::Attr::descriptor(), "required", 3, FD::TYPE_BOOL, false},
      {pb::Block::descriptor(), "name", 1, FD::TYPE_STRING, false},
      {pb::Block::descriptor(), "required", 2, FD::TYPE_BOOL, false},
      {pb::Block::descriptor(), "nested", 3, FD::TYPE_MESSAGE, false},
      {pb::BlockAttrs::descriptor(), "name", 1, FD::TYPE_STRING, false},
      {pb::BlockAttrs::descriptor(), "type", 2, FD::TYPE_STRING, false},
      {pb::BlockAttrs::descriptor(), "required", 3, FD::TYPE_BOOL, false},
      {pb::BlockList::descriptor(), "name", 1, FD::TYPE_STRING, false},
      {pb::BlockList::descriptor(), "min_items", 2, FD::TYPE_UINT64, false},
      {pb::BlockList::descriptor(), "max_items", 3, FD::TYPE_UINT64, false},
      {pb::BlockList::descriptor(), "nested", 4, FD::TYPE_MESSAGE, false},
      {pb::BlockSet::descriptor(), "name", 1, FD::TYPE_STRING, false},
      {pb::BlockSet::descriptor(), "min_items", 2, FD::TYPE_UINT64, false},
      {pb::BlockSet::descriptor(), "max_items", 3, FD::TYPE_UINT64, false},
      {pb::BlockSet::descriptor(), "nested", 4, FD::TYPE_MESSAGE, false},
      {pb::BlockMap::descriptor(), "name", 1, FD::TYPE_STRING, false},
      {pb::BlockMap::descriptor(), "labels", 2, FD::TYPE_STRING, true},
      {pb::BlockMap::descriptor(), "nested", 3, FD::TYPE_MESSAGE, false},
      {pb::Literal::descriptor(), "value", 1, FD::TYPE_STRING, false},
      {pb::Default::descriptor(), "primary", 1, FD::TYPE_MESSAGE, false},
      {pb::Default::descriptor(), "default", 2, FD::TYPE_MESSAGE, false},
      {pb::Array::descriptor(), "values", 1, FD::TYPE_MESSAGE, true},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.message->name() + "." + f.name);
    const FD* d = f.message->FindFieldByNumber(f.number);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name(), f.name);
    EXPECT_EQ(d->type(), f.type);
    EXPECT_EQ(d->is_repeated(), f.repeated);
    // Each singular message field in the table must lead back to Spec, which is what lets schemas
    // nest to any depth.
    if (f.type == FD::TYPE_MESSAGE && !f.repeated) {
      EXPECT_EQ(d->message_type(), Spec::descriptor());
    }
  }
}

// A tree like the plugin's own schema, serialized by several threads at once
// (sizes are cached inside the messages while serializing).
TEST(SpecConcurrency, ConcurrentSerializationGivesEqualBytes) {
  SpecPtr tree = NewObject({
      {"enabled", NewDefault(NewAttr("enabled", "bool", false), NewLiteral("true"))},
      {"volumes_enabled",
       NewDefault(NewAttr("volumes_enabled", "bool", false), NewLiteral("true"))},
      {"lxc_path", NewAttr("lxc_path", "string", false)},
      {"template_args", NewAttr("template_args", "list(string)", false)},
  });
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own element. That is why no lock is needed.
  std::vector<std::vector<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while threads run. The tree and the
    // results can be references since both outlive the join below.
    threads.emplace_back([&tree, &results, i] {
      for (int r = 0; r < kRounds; ++r) {
        std::string out;
        // A failed call adds nothing, so it surfaces later as a count below kRounds.
        if (tree->SerializeToString(&out)) results[i].push_back(out);
      }
    });
  }
  // The results may be read only after the join, which also makes the threads' writes visible
  // here.
  for (auto& t : threads) t.join();
  // Taken from the same unmodified tree as the threads used, not from a rebuilt one, whose map
  // could iterate in another order and give different bytes.
  const std::string reference = Serialize(*tree);
  pb::Spec parsed;
  ASSERT_TRUE(parsed.ParseFromString(reference));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, *tree));
  for (int i = 0; i < kThreads; ++i) {
    // Without this check a thread that stored nothing would pass the loop below unnoticed. In all,
    // 8 * 200 = 1600 outputs are compared.
    ASSERT_EQ(results[i].size(), static_cast<size_t>(kRounds));
    for (const std::string& out : results[i]) EXPECT_EQ(out, reference);
  }
}

}  // namespace
}  // namespace veskspec
