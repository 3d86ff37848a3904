#include "logging/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "common/error.h"

namespace logging {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Width of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (each such byte is replaced on its own).
size_t Utf8Width(std::string_view s, size_t i) {
  // Gives -1 past the end of s. No continuation test accepts -1, so a sequence cut off by the end
  // of the string yields 0.
  const auto at = [&](size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  const auto cont = [](int b) { return b >= 0x80 && b <= 0xBF; };
  const int b0 = at(0);
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; the raised lower
  // bounds after E0 and F0 reject overlong forms too. C0 80 yields 0 for each of its two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
    const int b1 = at(1);
    return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    const int b1 = at(1);
    return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
  }
  return 0;
}

void AppendU00(unsigned char c, std::string* out) {
  out->append("\\u00");
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xF]);
}

}  // namespace

// Needs i < s.size(). The result is at least 1 even for a bad byte, so loops that add it to i end.
size_t AppendEscapedUnit(std::string_view s, size_t i, std::string* out) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '<':
      case '>':
      case '&':
        AppendU00(c, out);
        break;
      default:
        if (c < 0x20) {
          AppendU00(c, out);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    return 1;
  }
  const size_t width = Utf8Width(s, i);
  if (width == 0) {
    out->append("\\ufffd");
    return 1;
  }
  // U+2028 and U+2029 end lines in some JavaScript readers.
  if (width == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    return 3;
  }
  out->append(s.substr(i, width));
  return width;
}

void AppendJSONString(std::string_view s, std::string* out) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain ASCII at once; escape the rest unit by unit.
    size_t j = i;
    // The characters that stop this run must include each one AppendEscapedUnit rewrites; one
    // missing here would be copied unescaped.
    while (j < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        break;
      }
      ++j;
    }
    out->append(s.substr(i, j - i));
    i = j;
    if (i < s.size()) i += AppendEscapedUnit(s, i, out);
  }
  out->push_back('"');
}

void AppendJSONFloat(double d, std::string* out) {
  if (std::isnan(d)) {
    AppendJSONString("NaN", out);
    return;
  }
  if (std::isinf(d)) {
    AppendJSONString(d > 0 ? "+Inf" : "-Inf", out);
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  // Zero stays in fixed form, so 0 gives "0" and -0.0 gives "-0". The limits also keep fixed text
  // short: 1e20 takes 21 of the 64 bytes.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // "1e-07" reads as "1e-7".
    const size_t n = text.size();
    // Matches the exponents -07 to -09. "1.5e-07" keeps "1.5e-" and then its last digit, giving
    // "1.5e-7"; "1e-10" has no zero to drop, and large exponents start at e+21.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out->append(text.substr(0, n - 2));
      out->push_back(text[n - 1]);
      return;
    }
  }
  out->append(text);
}

namespace {

void AppendBase64(const std::vector<uint8_t>& data, std::string* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.push_back(kAlphabet[(v >> 6) & 63]);
    text.push_back(kAlphabet[v & 63]);
  }
  if (i + 1 == data.size()) {
    // One byte left: its 8 bits fill two characters, the second padded with zero bits. The byte
    // 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
    const uint32_t v = data[i] << 16;
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.append("==");
  } else if (i + 2 == data.size()) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.push_back(kAlphabet[(v >> 6) & 63]);
    text.push_back('=');
  }
  AppendJSONString(text, out);
}

}  // namespace

// Calls itself for each element and member, so stack use grows with nesting depth. Commas go
// before every item but the first, so empty containers become [] and {}.
void AppendJSON(const nlohmann::json& value, std::string* out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out->append("null");
      return;
    case Type::boolean:
      out->append(value.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      out->append(std::to_string(value.get<int64_t>()));
      return;
    case Type::number_unsigned:
      out->append(std::to_string(value.get<uint64_t>()));
      return;
    case Type::number_float:
      AppendJSONFloat(value.get<double>(), out);
      return;
    case Type::string:
      AppendJSONString(value.get_ref<const std::string&>(), out);
      return;
    case Type::binary:
      AppendBase64(value.get_binary(), out);
      return;
    case Type::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out->push_back(',');
        first = false;
        AppendJSON(element, out);
      }
      out->push_back(']');
      return;
    }
    case Type::object: {
      // nlohmann::json keeps object members in a std::map, which already
      // orders keys by their bytes.
      out->push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out->push_back(',');
        first = false;
        AppendJSONString(k, out);
        out->push_back(':');
        AppendJSON(v, out);
      }
      out->push_back('}');
      return;
    }
  }
  out->append("null");
}

std::string FormatJSONTimestamp(const common::Time& t) {
  return common::FormatTime(t, {.fraction_digits = 6, .trim_fraction = false});
}

std::string FormatTextTimestamp(const common::Time& t) {
  return common::FormatTime(
      t,
      {.fraction_digits = 3, .trim_fraction = false, .zone = common::TimeLayout::Zone::kCompact});
}

FieldRank RankOfKey(std::string_view key) {
  if (key == "@level" || key == "@timestamp") return FieldRank::kNeverCut;
  if (key == "@message" || key == "@module") return FieldRank::kCutLast;
  return FieldRank::kCuttable;
}

namespace {

constexpr std::string_view kMarkerHead = "...[truncated ";
constexpr std::string_view kMarkerTail = " bytes]";
constexpr std::string_view kTruncatedFieldsKey = "truncated_fields";

size_t Digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// The bytes a shortened value keeps a prefix of.
std::string_view CutSource(const LineField& f) { return f.is_string ? f.raw : f.value; }

// Size of the shortest cut form: the quoted marker alone. The marker's count
// has at most as many digits as the source length.
size_t MinCutSize(const LineField& f) {
  // For a 500-byte source this is 2 + 14 + 3 + 7 = 26.
  return 2 + kMarkerHead.size() + Digits(CutSource(f).size()) + kMarkerTail.size();
}

// Size of f's value once capped at cap bytes: whole when it fits or when
// cutting would not make it shorter.
size_t SizeAtCap(const LineField& f, size_t cap) {
  const size_t len = f.value.size();
  if (len <= cap) return len;
  // An upper bound: CutToCap can end lower, because it does not split an escape and its count may
  // have fewer digits. With a minimum of 26, a 502-byte value gives 26 at cap 10 and 100 at cap
  // 100.
  return std::min(len, std::max(cap, MinCutSize(f)));
}

// Shortens f's value to at most max(cap, MinCutSize) bytes.
void CutToCap(LineField* f, size_t cap) {
  const size_t len = f->value.size();
  const size_t min = MinCutSize(*f);
  if (len <= cap || len <= min) return;
  const size_t avail = std::max(cap, min) - min;  // room for the escaped prefix
  // src may view f->value itself, so the new text grows in enc and f->value is replaced only after
  // the last use of src.
  const std::string_view src = CutSource(*f);
  std::string enc = "\"";
  size_t i = 0;
  while (i < src.size()) {
    const size_t before = enc.size();
    const size_t width = AppendEscapedUnit(src, i, &enc);
    // The opening quote is not counted. A unit that goes over is taken back whole, so no escape or
    // multibyte character is left half written. With cap 40 and min 26, the prefix gets at most 14
    // bytes.
    if (enc.size() - 1 > avail) {
      enc.resize(before);
      break;
    }
    i += width;
  }
  enc.append(kMarkerHead);
  enc.append(std::to_string(src.size() - i));
  enc.append(kMarkerTail);
  enc.push_back('"');
  f->value = std::move(enc);
  // A value of another kind, such as an array, is now its JSON text inside a string. Its raw stays
  // empty, so a second cut would find no source; a field must be cut only once.
  f->is_string = true;
}

// The fields of one candidate line, in key order.
struct Candidate {
  std::vector<LineField*> fields;
  size_t overhead = 0;  // braces, newline, commas, keys and colons

  void Add(LineField* f, size_t encoded_key_size) {
    // The encoded key includes its quotes; the colon and, after the first field, a comma are
    // added. Keys "a" and "b" give 4 + 5 = 9. TotalAt adds the braces and newline.
    overhead += encoded_key_size + 1 + (fields.empty() ? 0 : 1);
    fields.push_back(f);
  }
};

// A way to make a candidate fit: fields ranked below `rank` are cut to their
// shortest form and fields of `rank` are capped at `cap`.
struct Plan {
  int rank = -1;  // -1: everything fits whole
  size_t cap = 0;
};

size_t TotalAt(const Candidate& c, int rank, size_t cap) {
  size_t total = c.overhead + 3;  // "{", "}", "\n"
  for (const LineField* f : c.fields) {
    const int r = static_cast<int>(f->rank);
    if (r < rank) {
      total += SizeAtCap(*f, 0);
    } else if (r == rank) {
      total += SizeAtCap(*f, cap);
    } else {
      total += f->value.size();
    }
  }
  return total;
}

std::optional<Plan> FindPlan(const Candidate& c, int max_rank, size_t max_bytes) {
  if (TotalAt(c, -1, 0) <= max_bytes) return Plan{};
  for (int rank = 0; rank <= max_rank; ++rank) {
    // When even the shortest forms of this rank are too long, the next rank is tried with this one
    // fully cut. Passing the test also proves that cap 0 fits, where the search below starts.
    if (TotalAt(c, rank, 0) > max_bytes) continue;
    size_t hi = 0;
    for (const LineField* f : c.fields) {
      if (static_cast<int>(f->rank) == rank) hi = std::max(hi, f->value.size());
    }
    // The largest cap that fits; the total grows with the cap.
    size_t lo = 0;
    while (lo < hi) {
      // Rounding up keeps mid above lo; rounding down would loop forever at hi = lo + 1. Values of
      // 1000, 300 and 20 bytes with 50 bytes around them and a limit of 900 end at cap 530, which
      // shortens the first alone.
      const size_t mid = lo + (hi - lo + 1) / 2;
      if (TotalAt(c, rank, mid) <= max_bytes) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return Plan{rank, lo};
  }
  return std::nullopt;
}

void ApplyPlan(const Candidate& c, const Plan& plan) {
  for (LineField* f : c.fields) {
    const int r = static_cast<int>(f->rank);
    if (r < plan.rank) {
      CutToCap(f, 0);
    } else if (r == plan.rank) {
      CutToCap(f, plan.cap);
    }
  }
}

std::string Join(const Candidate& c, const std::vector<std::string>& encoded_keys,
                 const std::vector<LineField>& all) {
  std::string line;
  line.reserve(TotalAt(c, -1, 0));
  line.push_back('{');
  bool first = true;
  for (const LineField* f : c.fields) {
    if (!first) line.push_back(',');
    first = false;
    // The pointer's distance from the start of all is its key's index, so c must point into that
    // same vector.
    line.append(encoded_keys[static_cast<size_t>(f - all.data())]);
    line.push_back(':');
    line.append(f->value);
  }
  line.append("}\n");
  return line;
}

}  // namespace

std::string BuildJSONLine(std::vector<LineField> fields, size_t max_bytes) {
  // Sorting, and adding the slot below, can move fields, so both come before any pointer is taken.
  std::sort(fields.begin(), fields.end(),
            [](const LineField& a, const LineField& b) { return a.key < b.key; });
  // One slot past the given fields holds "truncated_fields" when needed.
  fields.push_back(
      LineField{std::string(kTruncatedFieldsKey), "0", "", false, FieldRank::kNeverCut});
  LineField* const counter = &fields.back();
  std::vector<std::string> keys(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) AppendJSONString(fields[i].key, &keys[i]);
  const size_t n = fields.size() - 1;

  Candidate whole;
  for (size_t i = 0; i < n; ++i) whole.Add(&fields[i], keys[i].size());
  const int kMaxCutRank = static_cast<int>(FieldRank::kCutLast);
  if (auto plan = FindPlan(whole, kMaxCutRank, max_bytes)) {
    ApplyPlan(whole, *plan);
    return Join(whole, keys, fields);
  }

  // Too many fields: keep the first `keep` cuttable ones (in key order),
  // every other field, and the count of those left out.
  std::vector<size_t> cuttable;
  // A cuttable field already named "truncated_fields" is not listed, so no reduced line keeps it
  // and the key is not written twice. It still counts as dropped through cuttable_count.
  for (size_t i = 0; i < n; ++i) {
    if (fields[i].rank == FieldRank::kCuttable && fields[i].key != kTruncatedFieldsKey) {
      cuttable.push_back(i);
    }
  }
  const size_t cuttable_count = static_cast<size_t>(
      std::count_if(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(n),
                    [](const LineField& f) { return f.rank == FieldRank::kCuttable; }));
  // Each call overwrites counter->value, so a candidate holds only until the next call. With 5
  // cuttable fields and keep = 2, the count becomes "3".
  const auto candidate = [&](size_t keep) {
    std::vector<bool> kept(n, false);
    for (size_t i = 0; i < n; ++i) kept[i] = fields[i].rank != FieldRank::kCuttable;
    for (size_t k = 0; k < keep && k < cuttable.size(); ++k) kept[cuttable[k]] = true;
    const size_t dropped = cuttable_count - std::min(keep, cuttable.size());
    counter->value = std::to_string(dropped);
    Candidate c;
    bool counter_added = dropped == 0;
    for (size_t i = 0; i < n; ++i) {
      if (!counter_added && !(fields[i].key < kTruncatedFieldsKey)) {
        c.Add(counter, keys[n].size());
        counter_added = true;
      }
      if (kept[i]) c.Add(&fields[i], keys[i].size());
    }
    if (!counter_added) c.Add(counter, keys[n].size());
    return c;
  };
  // Finds the largest keep that fits. Once the count is present, dropping a field frees more bytes
  // than an extra digit takes, so fewer fields never fit worse. Zero itself is not tested, hence
  // the check afterwards.
  size_t lo = 0, hi = cuttable.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (FindPlan(candidate(mid), kMaxCutRank, max_bytes)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // Built again because the last probe may have left another count in counter->value.
  Candidate c = candidate(lo);
  if (auto plan = FindPlan(c, kMaxCutRank, max_bytes)) {
    ApplyPlan(c, *plan);
    return Join(c, keys, fields);
  }
  // Only the reserved fields are left and even they are too long (a pair
  // replaced one of them with a huge value): cut them too.
  if (auto plan = FindPlan(c, static_cast<int>(FieldRank::kNeverCut), max_bytes)) {
    // The count has this rank too, but it is shorter than the marker, so CutToCap leaves it a
    // plain number.
    ApplyPlan(c, *plan);
    return Join(c, keys, fields);
  }
  return "{}\n";
}

}  // namespace logging
