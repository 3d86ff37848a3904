// Template definitions of the msgpack codec (see msgpack.h).
//
// The reader and writer are written here by hand rather than taken from a
// msgpack library: the bytes this codec writes (str family only, never 0xd9
// and never bin; the 15-byte time; record keys in sorted order) and the
// error texts it reports are a contract with the host and with stored task
// state, and no packaged library produces exactly those.
//
// Writer and Reader are per-call objects and are not shared between threads.
// The per-record key tables are function-local statics, built on first use
// (thread-safe initialisation) and read-only afterwards.
//
// A C++ container has no absent state, so an empty list or map is written as
// an empty array or map; nil is written only for a null std::shared_ptr.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace base {
namespace msgpack_internal {

// Containers nested deeper than this fail to decode instead of exhausting
// the stack.
inline constexpr int kMaxDepth = 1000;

// Appends msgpack forms to a buffer it does not own.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Nil() { out_->push_back(static_cast<char>(0xc0)); }
  void Bool(bool v) { out_->push_back(static_cast<char>(v ? 0xc3 : 0xc2)); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float32(float v);
  void Float64(double v);
  void Str(std::string_view v);
  void ArrayHeader(size_t count);
  void MapHeader(size_t count);
  common::Error Time(const common::Time& t);

 private:
  void Header(uint8_t fix_base, size_t fix_limit, uint8_t code16, uint8_t code32, size_t n);
  void Be(uint64_t v, int bytes);

  std::string* out_;
};

// Reads msgpack forms from the front of a byte range it does not own,
// counting the bytes consumed for the "[pos %d]: " prefix of its errors.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }

  // Consumes a nil if one comes next.
  bool TryNil();

  common::Error Bool(bool* out);
  // Integers checked against a field of the given width in bits.
  common::Error Signed(int bits, int64_t* out);
  common::Error Unsigned(int bits, uint64_t* out);
  common::Error Float(bool is32, double* out);
  // Text from the str or bin family; a view into the input.
  common::Error Text(std::string_view* out);
  // Bytes from the str or bin family, or an array of small integers.
  common::Error ByteList(std::vector<uint8_t>* out);
  common::Error ArrayLen(size_t* count);
  common::Error MapLen(size_t* count);
  // The header of a record: a map (is_map) or an array of fields.
  common::Error RecordHeader(bool* is_map, size_t* count);
  common::Error Time(common::Time* out);
  // Skips one complete value, whatever it holds.
  common::Error Skip();

  // Nesting bookkeeping around every container being read.
  common::Error Enter();
  void Leave() { --depth_; }

 private:
  // An integer in any msgpack integer form: a value below zero is held in
  // negative_value, any other in value.
  struct IntegerValue {
    bool negative = false;
    int64_t negative_value = 0;
    uint64_t value = 0;
  };

  common::Error Byte(uint8_t* out);
  // The integer after its descriptor byte b; matched is false for a form
  // that is not an integer.
  common::Error Integer(uint8_t b, bool* matched, IntegerValue* out);
  // Reads a whole integer where an integer field is expected; any other
  // form fails with the unhandled-byte text.
  common::Error IntegerField(IntegerValue* out);
  common::Error Take(size_t n, std::string_view* out);
  common::Error BigEndian(int bytes, uint64_t* out);
  common::Error BadDescriptor(const char* what, uint8_t b) const;
  common::Error ContainerLenError(uint8_t b) const;
  // Length of a str or bin header, or false for another form.
  common::Error StrLen(uint8_t b, bool* matched, size_t* len);
  common::Error ContainerLen(uint8_t b, uint8_t fix_base, uint8_t fix_mask, uint8_t code16,
                             uint8_t code32, size_t* count);

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Leaves the nesting level taken by Reader::Enter when it goes out of scope.
class DepthScope {
 public:
  explicit DepthScope(Reader* r) : r_(r) {}
  ~DepthScope() { r_->Leave(); }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  Reader* r_;
};

// ---- Type classification -------------------------------------------------

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(MsgpackFields(static_cast<const T*>(nullptr)))>>
    : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename X, typename A>
struct IsVector<std::vector<X, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename X, typename C, typename A>
struct IsStringMap<std::map<std::string, X, C, A>> : std::true_type {};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename X>
struct IsSharedPtr<std::shared_ptr<X>> : std::true_type {};

template <typename T>
inline constexpr bool kUnsupported = false;

// ---- Records ---------------------------------------------------------------

template <typename T>
using FieldsOf = decltype(MsgpackFields(static_cast<const T*>(nullptr)));

template <typename T>
inline constexpr size_t kFieldCount = std::tuple_size_v<FieldsOf<T>>;

template <typename T>
const std::array<std::string_view, kFieldCount<T>>& FieldKeys() {
  static const std::array<std::string_view, kFieldCount<T>> keys = [] {
    std::array<std::string_view, kFieldCount<T>> out{};
    const auto fields = MsgpackFields(static_cast<const T*>(nullptr));
    std::apply(
        [&out](const auto&... f) {
          size_t i = 0;
          ((out[i++] = std::string_view(f.key)), ...);
        },
        fields);
    return out;
  }();
  return keys;
}

// Field indices in ascending bytewise order of their keys.
template <typename T>
const std::array<size_t, kFieldCount<T>>& SortedFieldOrder() {
  static const std::array<size_t, kFieldCount<T>> order = [] {
    std::array<size_t, kFieldCount<T>> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = i;
    const auto& keys = FieldKeys<T>();
    // string_view compares as unsigned bytes (char_traits<char>::compare).
    // Equal keys keep their declared order. (std::stable_sort would do the
    // same, but its buffer helper is deprecated in libstdc++ 12 and clang
    // warns about that from within the header.)
    std::sort(out.begin(), out.end(), [&keys](size_t a, size_t b) {
      return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
    });
    return out;
  }();
  return order;
}

// Calls fn(field descriptor) for the field at runtime index i.
template <typename Fields, typename Fn, size_t... I>
common::Error VisitFieldImpl(const Fields& fields, size_t i, Fn&& fn, std::index_sequence<I...>) {
  common::Error err;
  auto visit = [&](auto index) {
    if (i != index) return false;
    err = fn(std::get<index>(fields));
    return true;
  };
  (visit(std::integral_constant<size_t, I>{}) || ...);
  return err;
}
template <typename Fields, typename Fn>
common::Error VisitField(const Fields& fields, size_t i, Fn&& fn) {
  return VisitFieldImpl(fields, i, std::forward<Fn>(fn),
                        std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

// ---- Encoding --------------------------------------------------------------

template <typename T>
common::Error EncodeValue(Writer& w, const T& v);

template <typename T>
common::Error EncodeRecord(Writer& w, const T& v) {
  const auto fields = MsgpackFields(static_cast<const T*>(nullptr));
  const auto& keys = FieldKeys<T>();
  w.MapHeader(kFieldCount<T>);
  for (size_t index : SortedFieldOrder<T>()) {
    w.Str(keys[index]);
    common::Error err =
        VisitField(fields, index, [&](const auto& f) { return EncodeValue(w, v.*(f.member)); });
    if (err) return err;
  }
  return common::Error();
}

template <typename T>
common::Error EncodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.Str(v);
  } else if constexpr (std::is_same_v<T, common::Time>) {
    return w.Time(v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    w.Str(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (IsVector<T>::value) {
    w.ArrayHeader(v.size());
    for (const auto& element : v) {
      common::Error err = EncodeValue(w, element);
      if (err) return err;
    }
  } else if constexpr (IsStringMap<T>::value) {
    w.MapHeader(v.size());
    for (const auto& [key, value] : v) {
      w.Str(key);
      common::Error err = EncodeValue(w, value);
      if (err) return err;
    }
  } else if constexpr (IsSharedPtr<T>::value) {
    if (v == nullptr) {
      w.Nil();
    } else {
      return EncodeValue(w, *v);
    }
  } else if constexpr (IsRecord<T>::value) {
    return EncodeRecord(w, v);
  } else {
    static_assert(kUnsupported<T>, "type has no msgpack form; describe it with MsgpackFields");
  }
  return common::Error();
}

// ---- Decoding --------------------------------------------------------------

template <typename T>
common::Error DecodeValue(Reader& r, T* v);

// A value that may be nil: nil sets the zero value.
template <typename T>
common::Error DecodeOrZero(Reader& r, T* v) {
  if (r.TryNil()) {
    *v = T{};
    return common::Error();
  }
  return DecodeValue(r, v);
}

template <typename T>
common::Error DecodeRecord(Reader& r, T* v) {
  bool is_map = false;
  size_t count = 0;
  common::Error err = r.RecordHeader(&is_map, &count);
  if (err) return err;
  err = r.Enter();
  if (err) return err;
  DepthScope scope(&r);
  const auto fields = MsgpackFields(static_cast<const T*>(nullptr));
  auto decode_field = [&](size_t index) {
    return VisitField(fields, index,
                      [&](const auto& f) { return DecodeOrZero(r, &(v->*(f.member))); });
  };
  const auto& keys = FieldKeys<T>();
  for (size_t n = 0; n < count; ++n) {
    size_t index = keys.size();
    if (is_map) {
      std::string_view key;
      if (!r.TryNil()) {
        err = r.Text(&key);
        if (err) return err;
      }
      index = static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
    } else {
      index = n;
    }
    err = index < keys.size() ? decode_field(index) : r.Skip();
    if (err) return err;
  }
  return common::Error();
}

template <typename X>
common::Error DecodeSharedPtr(Reader& r, std::shared_ptr<X>* v) {
  using Plain = std::remove_const_t<X>;
  if constexpr (std::is_const_v<X>) {
    // The pointee may be shared and must not change: read into a copy.
    auto fresh = *v ? std::make_shared<Plain>(**v) : std::make_shared<Plain>();
    common::Error err = DecodeValue(r, fresh.get());
    *v = std::move(fresh);
    return err;
  } else {
    if (*v == nullptr) *v = std::make_shared<Plain>();
    return DecodeValue(r, v->get());
  }
}

template <typename T>
common::Error DecodeValue(Reader& r, T* v) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    common::Error err = r.Signed(static_cast<int>(sizeof(T) * 8), &x);
    if (!err) *v = static_cast<T>(x);
    return err;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = 0;
    common::Error err = r.Unsigned(static_cast<int>(sizeof(T) * 8), &x);
    if (!err) *v = static_cast<T>(x);
    return err;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    double x = 0;
    common::Error err = r.Float(std::is_same_v<T, float>, &x);
    if (!err) *v = static_cast<T>(x);
    return err;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view text;
    common::Error err = r.Text(&text);
    if (!err) v->assign(text.data(), text.size());
    return err;
  } else if constexpr (std::is_same_v<T, common::Time>) {
    return r.Time(v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return r.ByteList(v);
  } else if constexpr (IsVector<T>::value) {
    size_t count = 0;
    common::Error err = r.ArrayLen(&count);
    if (err) return err;
    err = r.Enter();
    if (err) return err;
    DepthScope scope(&r);
    v->clear();
    // Every element takes at least one byte, so a damaged header announcing
    // more elements than the input holds reserves no more than the input
    // could fill; reading then ends with "EOF" or "unexpected EOF".
    v->reserve(std::min(count, r.remaining()));
    for (size_t i = 0; i < count; ++i) {
      typename T::value_type element{};
      err = DecodeOrZero(r, &element);
      if (err) return err;
      v->push_back(std::move(element));
    }
    return common::Error();
  } else if constexpr (IsStringMap<T>::value) {
    size_t count = 0;
    common::Error err = r.MapLen(&count);
    if (err) return err;
    err = r.Enter();
    if (err) return err;
    DepthScope scope(&r);
    v->clear();
    for (size_t i = 0; i < count; ++i) {
      std::string key;
      err = DecodeOrZero(r, &key);
      if (err) return err;
      typename T::mapped_type value{};
      err = DecodeOrZero(r, &value);
      if (err) return err;
      (*v)[std::move(key)] = std::move(value);
    }
    return common::Error();
  } else if constexpr (IsSharedPtr<T>::value) {
    return DecodeSharedPtr(r, v);
  } else if constexpr (IsRecord<T>::value) {
    return DecodeRecord(r, v);
  } else {
    static_assert(kUnsupported<T>, "type has no msgpack form; describe it with MsgpackFields");
    return common::Error();
  }
}

}  // namespace msgpack_internal

template <typename T>
common::Error MsgPackEncode(std::string* out, const T& value) {
  std::string buffer;
  msgpack_internal::Writer w(&buffer);
  common::Error err = msgpack_internal::EncodeValue(w, value);
  if (err) return err;
  *out = std::move(buffer);
  return common::Error();
}

template <typename T>
common::Error MsgPackDecode(std::string_view bytes, T* target) {
  msgpack_internal::Reader r(bytes);
  return msgpack_internal::DecodeOrZero(r, target);
}

}  // namespace base
