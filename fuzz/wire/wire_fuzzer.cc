// The driver service's conversions on arbitrary messages: the plugin's
// (plugins/drivers/utils.h) paired with the host's
// (tests/support/wire_conversions.h). The first byte chooses the message
// kind, the rest is its protobuf encoding.
//
// Properties: a message that converts to the model converts back, again
// and again; after the first round trip the message no longer changes;
// durations and times keep their value through the round trip.

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/drivers/utils.h"
#include "tests/support/wire_conversions.h"

namespace {

namespace pb = drivers::proto;
using google::protobuf::util::MessageDifferencer;

void Require(bool holds, const char* property, const google::protobuf::Message& subject) {
  if (holds) return;
  fprintf(stderr, "property broken: %s: %s\n", property, subject.ShortDebugString().c_str());
  __builtin_trap();
}

// Message equality in which a NaN equals a NaN: a NaN percentage travels
// as it is.
bool Same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

// Fields the schema does not know never reach the model; they are dropped
// here so that the comparisons look at what the conversions can carry.
template <typename Message>
bool Parse(std::string_view bytes, Message* out) {
  if (!out->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  out->DiscardUnknownFields();
  return true;
}

// Converts in to the model and back three times. The first round may fill
// in what the model always has (an absent task description becomes an
// empty one, whose resources are then present); after that the message
// must no longer change.
template <typename Message, typename From, typename To>
void Settles(const Message& in, From from, To to) {
  const Message once = to(from(in));
  const Message twice = to(from(once));
  const Message thrice = to(from(twice));
  if (!Same(twice, thrice)) {
    fprintf(stderr, "once: %s\ntwice: %s\nthrice: %s\n", once.ShortDebugString().c_str(),
            twice.ShortDebugString().c_str(), thrice.ShortDebugString().c_str());
  }
  Require(Same(twice, thrice), "the message settles", in);
}

// The same for conversions that can fail in either direction: what came
// from the wire must go back, and what went back must come again.
template <typename Message, typename From, typename To>
void SettlesOrRefused(const Message& in, From from, To to) {
  auto model = from(in);
  if (!model.ok()) return;
  Message current = in;
  std::vector<Message> rounds;
  for (int round = 0; round < 3; ++round) {
    auto m = from(current);
    Require(m.ok(), "what went to the wire comes back", current);
    auto back = to(**m);
    Require(back.ok(), "what came from the wire goes back", current);
    current = *back;
    rounds.push_back(current);
  }
  if (!Same(rounds[1], rounds[2])) {
    fprintf(stderr, "once: %s\ntwice: %s\nthrice: %s\n", rounds[0].ShortDebugString().c_str(),
            rounds[1].ShortDebugString().c_str(), rounds[2].ShortDebugString().c_str());
  }
  Require(Same(rounds[1], rounds[2]), "the message settles", in);
}

void Duration(std::string_view bytes) {
  google::protobuf::Duration d;
  if (!Parse(bytes, &d)) return;
  auto value = drivers::DurationFromProto(&d);
  if (!value.ok()) return;
  const google::protobuf::Duration back = support::DurationToProto(*value);
  Require(Same(d, back), "a duration keeps its value", d);
}

void Timestamp(std::string_view bytes) {
  google::protobuf::Timestamp ts;
  if (!Parse(bytes, &ts)) return;
  auto time = support::TimeFromProto(&ts);
  if (!time.ok()) return;
  auto back = drivers::TimeToProto(*time);
  Require(back.ok() && Same(ts, *back), "a time keeps its value", ts);
  auto nanos = support::UnixNanosFromProto(&ts);
  if (!nanos.ok()) return;
  auto from_nanos = drivers::UnixNanosToProto(*nanos);
  Require(from_nanos.ok() && Same(ts, *from_nanos), "a time keeps its value in nanoseconds", ts);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 in a string field is a refused parse; protobuf also logs
  // each one, which would drown the fuzzer's own output.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0: {
      pb::TaskConfig m;
      if (!Parse(bytes, &m)) return 0;
      Settles(
          m, [](const pb::TaskConfig& p) { return drivers::TaskConfigFromProto(&p); },
          [](const std::shared_ptr<drivers::TaskConfig>& c) {
            return drivers::TaskConfigToProto(c.get());
          });
      break;
    }
    case 1: {
      pb::TaskHandle m;
      if (!Parse(bytes, &m)) return 0;
      Settles(
          m, [](const pb::TaskHandle& p) { return drivers::TaskHandleFromProto(&p); },
          [](const std::shared_ptr<drivers::TaskHandle>& h) {
            return drivers::TaskHandleToProto(*h);
          });
      break;
    }
    case 2: {
      pb::ExitResult m;
      if (!Parse(bytes, &m)) return 0;
      Settles(
          m, [](const pb::ExitResult& p) { return support::ExitResultFromProto(&p); },
          [](const std::shared_ptr<drivers::ExitResult>& r) {
            return drivers::ExitResultToProto(r.get());
          });
      break;
    }
    case 3: {
      pb::InspectTaskResponse m;
      if (!Parse(bytes, &m)) return 0;
      auto from = [&m](const pb::TaskStatus& status) {
        return support::TaskStatusFromProto(
            status, m.has_driver() ? &m.driver() : nullptr,
            m.has_network_override() ? &m.network_override() : nullptr);
      };
      SettlesOrRefused(m.task(), from,
                       [](const drivers::TaskStatus& s) { return drivers::TaskStatusToProto(s); });
      break;
    }
    case 4: {
      pb::DriverCapabilities m;
      if (!Parse(bytes, &m)) return 0;
      Settles(
          m, [](const pb::DriverCapabilities& p) { return support::CapabilitiesFromProto(&p); },
          [](const drivers::Capabilities& c) { return drivers::CapabilitiesToProto(c); });
      break;
    }
    case 5: {
      pb::FingerprintResponse m;
      if (!Parse(bytes, &m)) return 0;
      Settles(
          m, [](const pb::FingerprintResponse& p) { return support::FingerprintFromProto(p); },
          [](const std::shared_ptr<drivers::Fingerprint>& f) {
            return drivers::FingerprintToProto(*f);
          });
      break;
    }
    case 6: {
      pb::DriverTaskEvent m;
      if (!Parse(bytes, &m)) return 0;
      SettlesOrRefused(
          m, [](const pb::DriverTaskEvent& p) { return support::TaskEventFromProto(p); },
          [](const drivers::TaskEvent& e) { return drivers::TaskEventToProto(e); });
      break;
    }
    case 7: {
      pb::TaskResourceUsage m;
      if (!Parse(bytes, &m)) return 0;
      Settles(
          m, [](const pb::TaskResourceUsage& p) { return support::ResourceUsageFromProto(p); },
          [](const std::shared_ptr<structs::ResourceUsage>& u) {
            return drivers::ResourceUsageToProto(*u);
          });
      break;
    }
    case 8: {
      pb::TaskStats m;
      if (!Parse(bytes, &m)) return 0;
      SettlesOrRefused(
          m, [](const pb::TaskStats& p) { return support::TaskStatsFromProto(p); },
          [](const structs::TaskResourceUsage& u) { return drivers::TaskStatsToProto(u); });
      break;
    }
    case 9:
      Duration(bytes);
      break;
    case 10:
      Timestamp(bytes);
      break;
  }
  return 0;
}
