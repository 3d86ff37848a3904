// The byte-level reader and writer behind the msgpack codec templates.

#include "plugins/base/msgpack.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace msgpack_internal {
namespace {

// Turns scalars, text, times and container headers into msgpack bytes appended to the Writer's
// string, and reads them back through the Reader's cursor. The templates walk records, lists and
// maps and call these methods for each piece, so container elements must follow their header in
// order. On the read side a descriptor byte is consumed first, then a helper interprets it and
// takes the payload, with the bounds check in one place. Errors come back as values and usually
// carry the cursor position; after one, the cursor may stand in the middle of a value.
constexpr const char* kBadDescriptor = "Unrecognized descriptor byte";

// The version byte and length of the binary form of a point in time.
constexpr uint8_t kTimeVersion = 1;
// One version byte, eight of seconds, four of nanoseconds and two of zone offset in minutes: 1 + 8
// + 4 + 2.
constexpr size_t kTimeLength = 15;

// The %v text of a double in the form the host's messages use: the shortest
// digits that read back to the same value, in exponent form ("1e+39") when
// the decimal exponent is below -4 or at least 6, in plain form otherwise.
std::string ShortestFloatText(double v) {
  // These values have no exponent in their text, so they must leave before the search for 'e'
  // below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  // atoi accepts the sign that follows 'e': "1.25e-03" gives -3 and "1e+39" gives 39.
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;  // to_chars writes at least two exponent digits
  std::string mantissa = sci.substr(0, e);
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // The digits without their point are placed again by exponent. With digits "125", exponent -3
  // gives "0.00125", exponent 1 gives "12.5", and exponent 3 is padded to "1250".
  if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
          digits.substr(static_cast<size_t>(exp) + 1);
  }
  return negative ? "-" + out : out;
}

// These ranges must agree with the codes passed to ContainerLen, so that a byte accepted here is
// never refused there as a bad descriptor.
bool IsMapForm(uint8_t b) { return (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf; }
bool IsArrayForm(uint8_t b) { return (b >= 0x90 && b <= 0x9f) || b == 0xdc || b == 0xdd; }

}  // namespace

// ---- Writer ----------------------------------------------------------------

void Writer::Be(uint64_t v, int bytes) {
  // Most significant byte first: Be(0x1234, 2) appends 0x12, 0x34. Bits above the requested width
  // are dropped, which lets Int and Time pass sign-extended negative numbers.
  for (int i = bytes - 1; i >= 0; --i) out_->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Chooses the shortest header the family allows. The low bits of fix_base must be clear, since a
// small count is ORed into them: text of 5 bytes gets 0xa5, text of 40 bytes gets 0xda 0x00 0x28.
void Writer::Header(uint8_t fix_base, size_t fix_limit, uint8_t code16, uint8_t code32, size_t n) {
  if (n < fix_limit) {
    out_->push_back(static_cast<char>(fix_base | n));
  } else if (n <= 0xffff) {
    out_->push_back(static_cast<char>(code16));
    Be(n, 2);
  } else {
    out_->push_back(static_cast<char>(code32));
    Be(n, 4);
  }
}

// Takes the narrowest form that holds the value, whatever the width of the field it came from: 100
// is the single byte 0x64, 200 is 0xcc 0xc8, 300 is 0xcd 0x01 0x2c.
void Writer::Uint(uint64_t v) {
  if (v <= 0x7f) {
    out_->push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out_->push_back(static_cast<char>(0xcc));
    Be(v, 1);
  } else if (v <= 0xffff) {
    out_->push_back(static_cast<char>(0xcd));
    Be(v, 2);
  } else if (v <= 0xffffffffULL) {
    out_->push_back(static_cast<char>(0xce));
    Be(v, 4);
  } else {
    out_->push_back(static_cast<char>(0xcf));
    Be(v, 8);
  }
}

void Writer::Int(int64_t v) {
  // Values from zero up use the unsigned forms, so a signed and an unsigned field holding the same
  // number encode alike. The branches below therefore see negative values only.
  if (v >= 0) return Uint(static_cast<uint64_t>(v));
  const uint64_t bits = static_cast<uint64_t>(v);
  // The low byte of -32..-1 in two's complement is 0xe0..0xff, which is itself the descriptor: -5
  // is written as 0xfb, while -100 needs 0xd0 0x9c.
  if (v >= -32) {
    out_->push_back(static_cast<char>(bits & 0xff));
  } else if (v >= INT8_MIN) {
    out_->push_back(static_cast<char>(0xd0));
    Be(bits, 1);
  } else if (v >= INT16_MIN) {
    out_->push_back(static_cast<char>(0xd1));
    Be(bits, 2);
  } else if (v >= INT32_MIN) {
    out_->push_back(static_cast<char>(0xd2));
    Be(bits, 4);
  } else {
    out_->push_back(static_cast<char>(0xd3));
    Be(bits, 8);
  }
}

void Writer::Float32(float v) {
  uint32_t bits;
  // Copies the bit pattern instead of converting the value, so NaN payloads and the sign of zero
  // survive.
  std::memcpy(&bits, &v, sizeof(bits));
  out_->push_back(static_cast<char>(0xca));
  Be(bits, 4);
}

void Writer::Float64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  out_->push_back(static_cast<char>(0xcb));
  Be(bits, 8);
}

// Text and bytes alike go in the str family; str8 (0xd9) is never used.
void Writer::Str(std::string_view v) {
  Header(0xa0, 32, 0xda, 0xdb, v.size());
  out_->append(v.data(), v.size());
}

void Writer::ArrayHeader(size_t count) { Header(0x90, 16, 0xdc, 0xdd, count); }

void Writer::MapHeader(size_t count) { Header(0x80, 16, 0xde, 0xdf, count); }

common::Error Writer::Time(const common::Time& t) {
  int64_t offset_minutes = -1;  // marks a time held in UTC itself
  if (!t.utc) {
    // The format holds the zone in whole minutes: 5400 seconds becomes 90, while 5430 is refused.
    // Both zone checks come before the header, so a refused time adds no bytes of its own.
    if (t.offset_seconds % 60 != 0) {
      return common::Error::Msg("Time.MarshalBinary: zone offset has fractional minute");
    }
    offset_minutes = t.offset_seconds / 60;
    // A real offset of -1 minute would read back as UTC, because that value is the UTC mark; it is
    // refused along with offsets that don't fit 16 bits.
    if (offset_minutes < -32768 || offset_minutes > 32767 || offset_minutes == -1) {
      return common::Error::Msg("Time.MarshalBinary: unexpected zone offset");
    }
  }
  Header(0xa0, 32, 0xda, 0xdb, kTimeLength);
  out_->push_back(static_cast<char>(kTimeVersion));
  Be(static_cast<uint64_t>(t.seconds), 8);
  Be(static_cast<uint64_t>(static_cast<uint32_t>(t.nanos)), 4);
  Be(static_cast<uint64_t>(offset_minutes), 2);
  return common::Error();
}

// ---- Reader ----------------------------------------------------------------

bool Reader::TryNil() {
  // Any other byte stays unread, so the caller can go on to decode it as a value. At the end of
  // input this returns false and the next read reports "EOF".
  if (pos_ < in_.size() && static_cast<uint8_t>(in_[pos_]) == 0xc0) {
    ++pos_;
    return true;
  }
  return false;
}

common::Error Reader::Byte(uint8_t* out) {
  if (pos_ >= in_.size()) return common::Error::Msg("EOF");
  *out = static_cast<uint8_t>(in_[pos_++]);
  return common::Error();
}

// Checks the input left before anything is taken, so a length from a damaged
// header never leads to a large allocation.
common::Error Reader::Take(size_t n, std::string_view* out) {
  // An empty string may be the last thing in the input, so zero length must succeed before the
  // check for bytes left.
  if (n == 0) {
    *out = std::string_view();
    return common::Error();
  }
  const size_t left = in_.size() - pos_;
  // "EOF" means nothing was left at all, "unexpected EOF" that the value was cut short. The cursor
  // doesn't move in either case.
  if (left == 0) return common::Error::Msg("EOF");
  if (left < n) return common::Error::Msg("unexpected EOF");
  *out = in_.substr(pos_, n);
  pos_ += n;
  return common::Error();
}

common::Error Reader::BigEndian(int bytes, uint64_t* out) {
  std::string_view raw;
  common::Error err = Take(static_cast<size_t>(bytes), &raw);
  if (err) return err;
  uint64_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte such as 0x80 would otherwise be
  // sign-extended and set the higher bits of v.
  for (char c : raw) v = (v << 8) | static_cast<uint8_t>(c);
  *out = v;
  return common::Error();
}

common::Error Reader::BadDescriptor(const char* what, uint8_t b) const {
  // The descriptor has already been consumed, so the reported position is one past the offending
  // byte.
  return common::Errorf("[pos %zu]: %s: %s: %x", pos_, what, kBadDescriptor,
                        static_cast<unsigned>(b));
}

common::Error Reader::ContainerLenError(uint8_t b) const {
  return common::Errorf("[pos %zu]: readContainerLen: %s: hex: %x, decimal: %d", pos_,
                        kBadDescriptor, static_cast<unsigned>(b), static_cast<int>(b));
}

common::Error Reader::Enter() {
  // A refused level isn't counted, so a DepthScope may be created only after Enter succeeds;
  // otherwise depth_ would be lowered once too often.
  if (depth_ >= kMaxDepth) {
    return common::Errorf("[pos %zu]: msgpack: nesting deeper than %d levels", pos_, kMaxDepth);
  }
  ++depth_;
  return common::Error();
}

common::Error Reader::Integer(uint8_t b, bool* matched, IntegerValue* out) {
  *matched = true;
  if (b <= 0x7f) {
    out->value = b;
    return common::Error();
  }
  if (b >= 0xe0) {
    out->negative = true;
    out->negative_value = static_cast<int8_t>(b);
    return common::Error();
  }
  // 0xcc..0xcf unsigned and 0xd0..0xd3 signed, of 1, 2, 4 and 8 bytes.
  if (b < 0xcc || b > 0xd3) {
    *matched = false;
    return common::Error();
  }
  // The low two bits give the width as a power of two: 0xcc gives 1 byte, 0xd2 gives 4, 0xcf gives
  // 8.
  const int bytes = 1 << (b & 0x03);
  const bool is_signed = b >= 0xd0;
  uint64_t raw = 0;
  common::Error err = BigEndian(bytes, &raw);
  if (err) return err;
  if (!is_signed) {
    out->value = raw;
    return common::Error();
  }
  int64_t v = 0;
  // BigEndian returns unsigned bits, so narrowing to the encoded width restores the sign: the
  // single byte 0x9c arrives as 156 and becomes -100.
  switch (bytes) {
    case 1:
      v = static_cast<int8_t>(raw);
      break;
    case 2:
      v = static_cast<int16_t>(raw);
      break;
    case 4:
      v = static_cast<int32_t>(raw);
      break;
    default:
      v = static_cast<int64_t>(raw);
      break;
  }
  // A signed form holding zero or more goes into value, which lets an unsigned field accept 0xd0
  // 0x05 as 5.
  if (v < 0) {
    out->negative = true;
    out->negative_value = v;
  } else {
    out->value = static_cast<uint64_t>(v);
  }
  return common::Error();
}

common::Error Reader::Bool(bool* out) {
  uint8_t b = 0;
  common::Error err = Byte(&b);
  if (err) return err;
  // The integers 0 and 1 are accepted as false and true besides the two bool forms.
  if (b == 0xc2 || b == 0x00) {
    *out = false;
  } else if (b == 0xc3 || b == 0x01) {
    *out = true;
  } else {
    return BadDescriptor("Invalid single-byte value for bool", b);
  }
  return common::Error();
}

common::Error Reader::IntegerField(IntegerValue* out) {
  uint8_t b = 0;
  common::Error err = Byte(&b);
  if (err) return err;
  bool matched = false;
  err = Integer(b, &matched, out);
  if (err) return err;
  if (!matched) return BadDescriptor("Unhandled single-byte unsigned integer value", b);
  return common::Error();
}

common::Error Reader::Signed(int bits, int64_t* out) {
  IntegerValue v;
  common::Error err = IntegerField(&v);
  if (err) return err;
  // For 8 bits the range is -128..127. Width 64 is handled apart because the shift and subtraction
  // would overflow int64_t.
  const int64_t max = bits >= 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = bits >= 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
  if (v.negative) {
    if (v.negative_value < min) {
      return common::Errorf("[pos %zu]: Overflow int value: %lld", pos_,
                            static_cast<long long>(v.negative_value));
    }
    *out = v.negative_value;
  } else {
    // A value beyond the signed range is refused rather than wrapped.
    if (v.value > static_cast<uint64_t>(max)) {
      return common::Errorf("[pos %zu]: Overflow int value: %llu", pos_,
                            static_cast<unsigned long long>(v.value));
    }
    *out = static_cast<int64_t>(v.value);
  }
  return common::Error();
}

common::Error Reader::Unsigned(int bits, uint64_t* out) {
  IntegerValue v;
  common::Error err = IntegerField(&v);
  if (err) return err;
  if (v.negative) {
    return common::Errorf("[pos %zu]: Assigning negative signed value: %lld, to unsigned type",
                          pos_, static_cast<long long>(v.negative_value));
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 bits give 255.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  if (v.value > max) {
    return common::Errorf("[pos %zu]: Overflow uint value: %llu", pos_,
                          static_cast<unsigned long long>(v.value));
  }
  *out = v.value;
  return common::Error();
}

common::Error Reader::Float(bool is32, double* out) {
  uint8_t b = 0;
  common::Error err = Byte(&b);
  if (err) return err;
  double x = 0;
  if (b == 0xca) {
    uint64_t raw = 0;
    err = BigEndian(4, &raw);
    if (err) return err;
    const uint32_t bits = static_cast<uint32_t>(raw);
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    x = f;
  } else if (b == 0xcb) {
    uint64_t raw = 0;
    err = BigEndian(8, &raw);
    if (err) return err;
    std::memcpy(&x, &raw, sizeof(x));
  } else {
    // A float field also accepts any integer form, so 0x05 reads as 5.0.
    bool matched = false;
    IntegerValue v;
    err = Integer(b, &matched, &v);
    if (err) return err;
    if (!matched) return BadDescriptor("Unhandled single-byte unsigned integer value", b);
    x = v.negative ? static_cast<double>(v.negative_value) : static_cast<double>(v.value);
  }
  if (is32) {
    const double magnitude = std::fabs(x);
    // Only finite values too large for a float are refused, such as 1e39. Infinity exceeds DBL_MAX
    // and NaN fails both comparisons, so both pass through.
    if (magnitude > FLT_MAX && magnitude <= DBL_MAX) {
      return common::Errorf("[pos %zu]: msgpack: float32 overflow: %s", pos_,
                            ShortestFloatText(x).c_str());
    }
  }
  *out = x;
  return common::Error();
}

common::Error Reader::StrLen(uint8_t b, bool* matched, size_t* len) {
  *matched = true;
  if (b >= 0xa0 && b <= 0xbf) {
    *len = b & 0x1f;
    return common::Error();
  }
  int bytes = 0;
  switch (b) {
    // The bin codes share these cases with the str codes, and the one-byte length is understood
    // although Writer doesn't produce it. An unmatched byte consumes nothing further, so Skip can
    // try other forms with it.
    case 0xd9:
    case 0xc4:
      bytes = 1;
      break;
    case 0xda:
    case 0xc5:
      bytes = 2;
      break;
    case 0xdb:
    case 0xc6:
      bytes = 4;
      break;
    default:
      *matched = false;
      return common::Error();
  }
  uint64_t n = 0;
  common::Error err = BigEndian(bytes, &n);
  if (err) return err;
  *len = static_cast<size_t>(n);
  return common::Error();
}

common::Error Reader::Text(std::string_view* out) {
  uint8_t b = 0;
  common::Error err = Byte(&b);
  if (err) return err;
  bool matched = false;
  size_t len = 0;
  err = StrLen(b, &matched, &len);
  if (err) return err;
  if (!matched) return ContainerLenError(b);
  // The view points into the reader's input and is valid only as long as that input; callers that
  // keep the text must copy it.
  return Take(len, out);
}

common::Error Reader::ByteList(std::vector<uint8_t>* out) {
  // Peeks without consuming, because ArrayLen and Text each read the descriptor themselves.
  if (pos_ < in_.size() && IsArrayForm(static_cast<uint8_t>(in_[pos_]))) {
    size_t count = 0;
    common::Error err = ArrayLen(&count);
    if (err) return err;
    out->clear();
    // The count comes from the input, so the reservation is capped by the bytes left; each element
    // takes at least one.
    out->reserve(std::min(count, remaining()));
    for (size_t i = 0; i < count; ++i) {
      uint64_t v = 0;
      // A nil element becomes 0; an element outside 0..255 fails the whole list.
      if (!TryNil()) {
        err = Unsigned(8, &v);
        if (err) return err;
      }
      out->push_back(static_cast<uint8_t>(v));
    }
    return common::Error();
  }
  std::string_view raw;
  common::Error err = Text(&raw);
  if (err) return err;
  out->assign(raw.begin(), raw.end());
  return common::Error();
}

common::Error Reader::ContainerLen(uint8_t b, uint8_t fix_base, uint8_t fix_mask, uint8_t code16,
                                   uint8_t code32, size_t* count) {
  // Clearing the count bits leaves the family: 0x93 & ~0x0f is 0x90, an array, and 0x93 & 0x0f is
  // its count, 3.
  if ((b & ~fix_mask) == fix_base) {
    *count = b & fix_mask;
    return common::Error();
  }
  uint64_t n = 0;
  common::Error err;
  if (b == code16) {
    err = BigEndian(2, &n);
  } else if (b == code32) {
    err = BigEndian(4, &n);
  } else {
    return ContainerLenError(b);
  }
  if (err) return err;
  *count = static_cast<size_t>(n);
  return common::Error();
}

common::Error Reader::ArrayLen(size_t* count) {
  uint8_t b = 0;
  common::Error err = Byte(&b);
  if (err) return err;
  return ContainerLen(b, 0x90, 0x0f, 0xdc, 0xdd, count);
}

common::Error Reader::MapLen(size_t* count) {
  uint8_t b = 0;
  common::Error err = Byte(&b);
  if (err) return err;
  return ContainerLen(b, 0x80, 0x0f, 0xde, 0xdf, count);
}

common::Error Reader::RecordHeader(bool* is_map, size_t* count) {
  uint8_t b = 0;
  common::Error err = Byte(&b);
  if (err) return err;
  if (IsMapForm(b)) {
    *is_map = true;
    return ContainerLen(b, 0x80, 0x0f, 0xde, 0xdf, count);
  }
  if (IsArrayForm(b)) {
    *is_map = false;
    return ContainerLen(b, 0x90, 0x0f, 0xdc, 0xdd, count);
  }
  return common::Error::Msg("only encoded map or array can be decoded into a struct");
}

common::Error Reader::Time(common::Time* out) {
  uint8_t b = 0;
  common::Error err = Byte(&b);
  if (err) return err;
  bool matched = false;
  size_t len = 0;
  err = StrLen(b, &matched, &len);
  if (err) return err;
  if (!matched) return ContainerLenError(b);
  std::string_view raw;
  err = Take(len, &raw);
  if (err) return err;
  if (raw.empty()) return common::Error::Msg("Time.UnmarshalBinary: no data");
  // Checked before the length, so data of another version is reported as such whatever its size.
  if (static_cast<uint8_t>(raw[0]) != kTimeVersion) {
    return common::Error::Msg("Time.UnmarshalBinary: unsupported version");
  }
  if (raw.size() != kTimeLength) return common::Error::Msg("Time.UnmarshalBinary: invalid length");
  auto be = [&raw](size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(raw[at + i]);
    return v;
  };
  common::Time t;
  // Nanoseconds beyond one second are carried into the seconds, so the
  // value keeps the invariant 0 <= nanos < 1e9. The carry is added in
  // unsigned arithmetic, so that at the top of the range it wraps instead of
  // overflowing.
  const uint64_t nanos = be(9, 4);
  // For example, 1500000000 stored nanoseconds add 1 to the seconds and leave 500000000.
  t.seconds = static_cast<int64_t>(be(1, 8) + nanos / 1000000000ULL);
  t.nanos = static_cast<int32_t>(nanos % 1000000000ULL);
  // The narrowing restores the sign, so stored 0xffff becomes -1, the UTC mark, and the other
  // values are minutes from UTC.
  const int16_t offset_minutes = static_cast<int16_t>(be(13, 2));
  if (offset_minutes == -1) {
    t.utc = true;
    t.offset_seconds = 0;
  } else {
    t.utc = false;
    t.offset_seconds = int32_t{offset_minutes} * 60;
  }
  *out = t;
  return common::Error();
}

common::Error Reader::Skip() {
  uint8_t b = 0;
  common::Error err = Byte(&b);
  if (err) return err;
  // Small integers, nil and the bools are complete in their descriptor byte.
  if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return common::Error();
  std::string_view ignored;
  bool matched = false;
  size_t len = 0;
  err = StrLen(b, &matched, &len);
  if (err) return err;
  if (matched) return Take(len, &ignored);
  size_t count = 0;
  if (IsArrayForm(b) || IsMapForm(b)) {
    err = IsArrayForm(b) ? ContainerLen(b, 0x90, 0x0f, 0xdc, 0xdd, &count)
                         : ContainerLen(b, 0x80, 0x0f, 0xde, 0xdf, &count);
    if (err) return err;
    // Skip calls itself for nested values, so unknown fields count against the same depth limit as
    // decoded ones.
    err = Enter();
    if (err) return err;
    DepthScope scope(this);
    // Each value takes at least one byte: a damaged count ends with "EOF" or
    // "unexpected EOF" once the input runs out.
    const uint64_t values = IsMapForm(b) ? 2 * uint64_t{count} : uint64_t{count};
    for (uint64_t i = 0; i < values; ++i) {
      err = Skip();
      if (err) return err;
    }
    return common::Error();
  }
  uint64_t ext_len = 0;
  switch (b) {
    case 0xcc:
    case 0xd0:
      return Take(1, &ignored);
    case 0xcd:
    case 0xd1:
      return Take(2, &ignored);
    case 0xce:
    case 0xd2:
    case 0xca:
      return Take(4, &ignored);
    case 0xcf:
    case 0xd3:
    case 0xcb:
      return Take(8, &ignored);
    case 0xd4:
      return Take(2, &ignored);  // fixext 1: type and data
    case 0xd5:
      return Take(3, &ignored);
    case 0xd6:
      return Take(5, &ignored);
    case 0xd7:
      return Take(9, &ignored);
    case 0xd8:
      return Take(17, &ignored);
    case 0xc7:
      err = BigEndian(1, &ext_len);
      break;
    case 0xc8:
      err = BigEndian(2, &ext_len);
      break;
    case 0xc9:
      err = BigEndian(4, &ext_len);
      break;
    default:
      return common::Errorf("[pos %zu]: %s: %x", pos_, kBadDescriptor, static_cast<unsigned>(b));
  }
  if (err) return err;
  // The stored length covers the data alone; the type byte is extra, so a length of 5 skips 6
  // bytes.
  return Take(static_cast<size_t>(ext_len) + 1, &ignored);  // type byte and data
}

}  // namespace msgpack_internal
}  // namespace base
