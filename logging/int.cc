// The logger proper: entry rendering in the JSON and text forms, and the
// family of loggers that share one lock, one output and one level cell.

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <type_traits>

#include "logging/json.h"
#include "logging/json_value.h"
#include "logging/logger.h"

namespace logging {

namespace {

// What every logger of one family shares.
struct Family {
  // May come from the options, so separate families can serialise on one mutex. It is held only
  // while a finished line is handed to the output.
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<Output> out;
  // Atomic, so level checks and SetLevel work without taking the mutex.
  std::shared_ptr<std::atomic<int32_t>> level;
};

// Built on first use and never destroyed, so the pointer stored in Arguments stays valid even
// while static objects are torn down.
const Value& UnknownValue() {
  static const Value* const kUnknown = new Value("<unknown>");
  return *kUnknown;
}

const std::string* KeyText(const Value& v) { return std::get_if<std::string>(&v.get()); }

// The entry's arguments after the odd-count rule: an unpaired trailing
// stack trace is set aside, any other unpaired key gets "<unknown>".
struct Arguments {
  // Borrowed pointers into the two Pairs given to CollectArguments, so those must outlive this
  // struct.
  std::vector<const Value*> list;
  const CapturedStacktrace* stacktrace = nullptr;
};

// Implied pairs always come in twos, because With stores them that way, so an odd total means the
// caller's own pairs are odd. For example {"a", 1, "b"} becomes a=1 and b="<unknown>".
Arguments CollectArguments(const Pairs& implied, const Pairs& pairs) {
  Arguments a;
  a.list.reserve(implied.size() + pairs.size() + 1);
  for (const Value& v : implied) a.list.push_back(&v);
  // The call's pairs follow the implied ones, which lets a later value replace an earlier one of
  // the same key in the JSON form.
  for (const Value& v : pairs) a.list.push_back(&v);
  if (a.list.size() % 2 == 1) {
    if (const auto* st = std::get_if<CapturedStacktrace>(&a.list.back()->get())) {
      a.stacktrace = st;
      a.list.pop_back();
    } else {
      a.list.push_back(&UnknownValue());
    }
  }
  return a;
}

// Merges several lambdas into one visitor for std::visit; a Value alternative that no lambda
// accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Keeps the raw text beside the encoded one, because BuildJSONLine shortens a string by escaping a
// prefix of raw again. Key and rank stay untouched, so a slot can be overwritten. The text must
// not point into f->value, which is cleared first.
void SetString(std::string_view text, LineField* f) {
  f->value.clear();
  AppendJSONString(text, &f->value);
  f->raw.assign(text);
  f->is_string = true;
}

// With is_string false, shortening works on the encoded text itself, so a cut object turns into a
// quoted prefix of its JSON.
void SetEncoded(std::string text, LineField* f) {
  f->value = std::move(text);
  f->raw.clear();
  f->is_string = false;
}

// The JSON value of one pair value: errors as their message text, formats as
// their text, points in time as RFC 3339.
void RenderJSON(const Value& v, LineField* f) {
  std::visit(Overloaded{
                 [&](std::nullptr_t) { SetEncoded("null", f); },
                 [&](bool b) { SetEncoded(b ? "true" : "false", f); },
                 [&](int64_t i) { SetEncoded(std::to_string(i), f); },
                 [&](uint64_t u) { SetEncoded(std::to_string(u), f); },
                 [&](double d) {
                   std::string s;
                   AppendJSONFloat(d, &s);
                   SetEncoded(std::move(s), f);
                 },
                 [&](const std::string& s) { SetString(s, f); },
                 [&](const common::Error& e) {
                   // An error object that holds no error logs as null, just like a null pointer.
                   if (e.ok()) {
                     SetEncoded("null", f);
                   } else {
                     SetString(e.message(), f);
                   }
                 },
                 [&](const Format& fmt) { SetString(fmt.text, f); },
                 [&](const CapturedStacktrace& st) { SetString(st.text, f); },
                 [&](const common::Time& t) { SetString(common::FormatRFC3339Nano(t), f); },
                 [&](const JsonValue& value) {
                   const nlohmann::json& j = JsonOf(value);
                   // A JSON string goes through SetString so that raw holds its unescaped text;
                   // cutting the encoded form would escape it a second time.
                   if (j.is_string()) {
                     SetString(j.get_ref<const std::string&>(), f);
                   } else {
                     std::string s;
                     AppendJSON(j, &s);
                     SetEncoded(std::move(s), f);
                   }
                 },
             },
             v.get());
}

// A float in the platform's default text form: shortest digits, exponent
// form below 1e-4 and from 1e6 on.
std::string FloatText(double d) {
  // NaN and the infinities must leave here, since their to_chars output has no exponent for the
  // code below to find.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // 1234567.0 gives "1.234567e+06", exponent 6, and is returned so; 250000.0 gives "2.5e+05",
  // exponent 5, and is written again as "250000".
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = text.find('e');
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus sign is parsed as part
  // of the number.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp);
  if (d != 0 && (exp < -4 || exp >= 6)) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

// TextLine uses this for keys as well as values, so a key that is not a string still prints there,
// while JSONLine skips such a pair.
std::string TextOf(const Value& v) {
  return std::visit(
      Overloaded{
          [](std::nullptr_t) -> std::string { return "<nil>"; },
          [](bool b) -> std::string { return b ? "true" : "false"; },
          [](int64_t i) { return std::to_string(i); },
          [](uint64_t u) { return std::to_string(u); },
          [](double d) { return FloatText(d); },
          [](const std::string& s) { return s; },
          [](const common::Error& e) -> std::string { return e.ok() ? "<nil>" : e.message(); },
          [](const Format& f) { return f.text; },
          [](const CapturedStacktrace& st) { return st.text; },
          [](const common::Time& t) { return common::FormatRFC3339Nano(t); },
          [](const JsonValue& value) -> std::string {
            const nlohmann::json& j = JsonOf(value);
            if (j.is_string()) return j.get<std::string>();
            std::string s;
            AppendJSON(j, &s);
            return s;
          },
      },
      v.get());
}

// Tags are padded to seven characters so that the text after them lines up.
std::string_view TextTag(Level level) {
  switch (level) {
    case Level::Trace:
      return "[TRACE]";
    case Level::Debug:
      return "[DEBUG]";
    case Level::Info:
      return "[INFO ]";
    case Level::Warn:
      return "[WARN ]";
    case Level::Error:
      return "[ERROR]";
    default:
      return "[UNKN ]";
  }
}

std::string LayoutTextTime(const common::Time& t, const std::string& layout) {
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm tm_local;
  // The reentrant call matters because entries are rendered before the family's mutex is taken. It
  // fails when the year does not fit struct tm, and the default layout then stands in. The layout
  // path shows the process's local zone, not the zone carried by t.
  if (localtime_r(&secs, &tm_local) == nullptr) return FormatTextTimestamp(t);
  char buf[256];
  // strftime returns 0 when the result does not fit the buffer, which leaves the time empty.
  const size_t n = strftime(buf, sizeof buf, layout.c_str(), &tm_local);
  return std::string(buf, n);
}

// The last two components of a source path.
std::string_view ShortPath(std::string_view path) {
  const size_t last = path.rfind('/');
  // A slash at index 0 must return here, or last - 1 would wrap around. "/src/logging/int.cc"
  // shortens to "logging/int.cc", and "logging/int.cc" stays whole.
  if (last == std::string_view::npos || last == 0) return path;
  const size_t prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

// Longest text-form entry; past it the entry is cut at a character boundary.
std::string CapTextLine(std::string line) {
  if (line.size() <= kMaxLineBytes) return line;
  // Sized with the full line length, which has at least as many digits as the final count, so the
  // real tail never exceeds the room reserved. For a 100000-byte line the marker takes 28 bytes,
  // newline included.
  const std::string marker = common::StringPrintf("...[truncated %zu bytes]\n", line.size());
  size_t keep = kMaxLineBytes - marker.size();
  // Back up over UTF-8 continuation bytes so no character is split.
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  // Must be computed before the resize, while line.size() still gives the original length.
  const std::string tail = common::StringPrintf("...[truncated %zu bytes]\n", line.size() - keep);
  line.resize(keep);
  line += tail;
  return line;
}

// Copies share the family but own their name and implied pairs. Derived loggers are therefore made
// by copying and then changing the copy, and the only state altered after that is the shared
// level.
class IntLogger final : public Logger {
 public:
  IntLogger(const LoggerOptions& options, Family family)
      : json_(options.JSONFormat),
        caller_(options.IncludeLocation),
        name_(options.Name),
        time_format_(options.TimeFormat),
        family_(std::move(family)) {}

  void Log(Level level, std::string_view message, const Pairs& pairs) override {
    Write(level, message, pairs, nullptr);
  }
  void LogAt(Level level, std::string_view message, const Pairs& pairs,
             const std::source_location& where) override {
    Write(level, message, pairs, &where);
  }

  bool IsTrace() const override { return Current() == static_cast<int32_t>(Level::Trace); }
  // Mirrors the test in Write, which drops an entry only when its level is below the current one.
  bool IsDebug() const override { return Current() <= static_cast<int32_t>(Level::Debug); }
  bool IsInfo() const override { return Current() <= static_cast<int32_t>(Level::Info); }
  bool IsWarn() const override { return Current() <= static_cast<int32_t>(Level::Warn); }
  bool IsError() const override { return Current() <= static_cast<int32_t>(Level::Error); }

  // Naming "b" under "a" gives "a.b". The child shares the level cell, so SetLevel on either one
  // changes both.
  LoggerPtr Named(std::string_view name) const override {
    auto child = std::make_shared<IntLogger>(*this);
    child->name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
    return child;
  }
  LoggerPtr ResetNamed(std::string_view name) const override {
    auto child = std::make_shared<IntLogger>(*this);
    child->name_ = std::string(name);
    return child;
  }
  // An odd count ends the process, even when the last item is a stack trace; the message goes
  // straight to descriptor 2, not through the family's output.
  LoggerPtr With(const Pairs& pairs) const override {
    if (pairs.size() % 2 != 0) {
      static constexpr char kMessage[] = "With() call requires paired arguments\n";
      ssize_t ignored = write(2, kMessage, sizeof kMessage - 1);
      (void)ignored;
      std::abort();
    }
    // The map removes duplicate keys and sorts them. Existing pairs go in first so new ones win:
    // a=1, b=2 extended with b=3, c=4 gives a=1, b=3, c=4.
    std::map<std::string, Value> merged;
    for (size_t i = 0; i + 1 < implied_.size(); i += 2) {
      // The dereference relies on implied_ holding only string keys, which the filter on the new
      // pairs below preserves.
      merged.insert_or_assign(*KeyText(implied_[i]), implied_[i + 1]);
    }
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (const std::string* key = KeyText(pairs[i])) merged.insert_or_assign(*key, pairs[i + 1]);
    }
    auto child = std::make_shared<IntLogger>(*this);
    // The copy still holds the parent's pairs, which merged already contains, so they must go
    // before refilling.
    child->implied_.clear();
    child->implied_.reserve(merged.size() * 2);
    for (auto& [key, value] : merged) {
      child->implied_.emplace_back(key);
      child->implied_.push_back(std::move(value));
    }
    return child;
  }
  void SetLevel(Level level) override {
    // Relaxed order is enough because no other data is published through the level. A call running
    // at the same time may still see the old value.
    family_.level->store(static_cast<int32_t>(level), std::memory_order_relaxed);
  }

 private:
  int32_t Current() const { return family_.level->load(std::memory_order_relaxed); }

  void Write(Level level, std::string_view message, const Pairs& pairs,
             const std::source_location* where) {
    // Comes before any rendering, so a dropped entry costs little more than one atomic load.
    if (static_cast<int32_t>(level) < Current()) return;
    const common::Time now = common::Time::Now();
    const std::string line = json_ ? JSONLine(now, level, message, pairs, where)
                                   : TextLine(now, level, message, pairs, where);
    // Taken after rendering to keep the locked part short. Lines do not interleave, but two
    // threads may write theirs in a different order from their timestamps.
    std::lock_guard<std::mutex> lock(*family_.mu);
    family_.out->Write(line);
  }

  std::string JSONLine(const common::Time& now, Level level, std::string_view message,
                       const Pairs& pairs, const std::source_location* where) const {
    std::map<std::string, LineField, std::less<>> fields;
    // Finds or creates the field for a key, so writing to it again replaces the earlier value. The
    // rank follows the key, so a pair named "@message" both replaces the message and keeps its
    // rank.
    const auto slot = [&](std::string_view key) -> LineField& {
      auto it = fields.find(key);
      if (it == fields.end()) {
        it = fields.emplace(std::string(key), LineField{}).first;
        it->second.key = std::string(key);
        it->second.rank = RankOfKey(key);
      }
      return it->second;
    };
    SetString(message, &slot("@message"));
    SetString(FormatJSONTimestamp(now), &slot("@timestamp"));
    SetString(LevelName(level), &slot("@level"));
    if (!name_.empty()) SetString(name_, &slot("@module"));
    // A zero line number means the location is unknown.
    if (caller_ && where != nullptr && where->line() != 0) {
      SetString(std::string(where->file_name()) + ":" + std::to_string(where->line()),
                &slot("@caller"));
    }
    const Arguments args = CollectArguments(implied_, pairs);
    // Set before the pairs are walked, so an explicit "stacktrace" pair takes its place.
    if (args.stacktrace != nullptr) SetString(args.stacktrace->text, &slot("stacktrace"));
    for (size_t i = 0; i + 1 < args.list.size(); i += 2) {
      const std::string* key = KeyText(*args.list[i]);
      if (key == nullptr) continue;
      RenderJSON(*args.list[i + 1], &slot(*key));
    }
    std::vector<LineField> list;
    list.reserve(fields.size());
    // One field per map entry gives BuildJSONLine the distinct keys it requires.
    for (auto& entry : fields) list.push_back(std::move(entry.second));
    return BuildJSONLine(std::move(list), kMaxLineBytes);
  }

  // Builds, for example, a time followed by "[INFO ] logging/int.cc:12: name: message: k=v".
  // Repeated keys are all printed, so an implied a=1 and a call's a=2 both appear here, while JSON
  // keeps only 2.
  std::string TextLine(const common::Time& now, Level level, std::string_view message,
                       const Pairs& pairs, const std::source_location* where) const {
    std::string line =
        time_format_.empty() ? FormatTextTimestamp(now) : LayoutTextTime(now, time_format_);
    line.push_back(' ');
    line.append(TextTag(level));
    if (caller_ && where != nullptr && where->line() != 0) {
      line.push_back(' ');
      line.append(ShortPath(where->file_name()));
      line += ":" + std::to_string(where->line()) + ":";
    }
    line.push_back(' ');
    if (!name_.empty()) line += name_ + ": ";
    line.append(message);

    const Arguments args = CollectArguments(implied_, pairs);
    std::string stacks;
    if (args.stacktrace != nullptr) stacks = args.stacktrace->text;
    if (!args.list.empty()) {
      line.push_back(':');
      for (size_t i = 0; i + 1 < args.list.size(); i += 2) {
        const Value& value = *args.list[i + 1];
        // A stack trace given as a value loses its key and moves below the entry, which keeps its
        // lines out of the pair list.
        if (const auto* st = std::get_if<CapturedStacktrace>(&value.get())) {
          stacks += st->text;
          continue;
        }
        const std::string text = TextOf(value);
        line.push_back(' ');
        line += TextOf(*args.list[i]);
        line.push_back('=');
        // A value with blanks is wrapped in quotes, as in k="two words"; an empty one prints as k=
        // with nothing after it.
        if (text.find_first_of(" \t\n\r") != std::string::npos) {
          line += "\"" + text + "\"";
        } else {
          line += text;
        }
      }
    }
    line.push_back('\n');
    line += stacks;
    // The limit covers the stack text too, and since that comes last it is cut first.
    return CapTextLine(std::move(line));
  }

  bool json_;
  bool caller_;
  std::string name_;
  std::string time_format_;
  Family family_;
  Pairs implied_;  // alternating key and value, keys sorted
};

}  // namespace

LoggerPtr New(const LoggerOptions& options) {
  Family family;
  family.mu = options.mutex ? options.mutex : std::make_shared<std::mutex>();
  family.out = options.output ? options.output : FdOutput(STDERR_FILENO);
  // NoLevel becomes Info only here; SetLevel stores whatever it is given.
  const Level initial = options.level == Level::NoLevel ? Level::Info : options.level;
  family.level = std::make_shared<std::atomic<int32_t>>(0);
  family.level->store(static_cast<int32_t>(initial));
  return std::make_shared<IntLogger>(options, std::move(family));
}

}  // namespace logging
