// The msgpack value codec: one pair of operations, MsgPackEncode and
// MsgPackDecode, with one set of settings shared by every call.
//
// A record type T is described once, by a function found through
// argument-dependent lookup in T's namespace:
//
//   inline auto MsgpackFields(const T*) {
//     return std::make_tuple(base::MsgpackField("key", &T::Member), ...);
//   }
//
// listing every written field in declared order (the order used when a
// record arrives as a msgpack array). The key is the declared key name, or
// the field's own name where the record declares none. Encoding writes the
// fields sorted by key name; decoding matches keys exactly.
//
// Field kinds: bool; signed and unsigned integers of any width; float and
// double; std::string (text or bytes: always written in the str family);
// std::vector<X>; std::map<std::string, X>; std::shared_ptr<X> for a
// described record X (null = nil); common::Time (the 15-byte binary form);
// and described records held by value.
//
// Both operations are safe to call concurrently; each call has its own
// reader or writer.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace base {

template <typename T, typename M>
struct MsgpackFieldDesc {
  const char* key;
  M T::*member;
};

template <typename T, typename M>
constexpr MsgpackFieldDesc<T, M> MsgpackField(const char* key, M T::*member) {
  return {key, member};
}

// Writes value into *out, which afterwards holds exactly the encoding.
template <typename T>
common::Error MsgPackEncode(std::string* out, const T& value);

// Reads one msgpack value from the start of bytes into *target (callers pass
// a fresh, zero-valued record). Bytes after the first value are ignored.
template <typename T>
common::Error MsgPackDecode(std::string_view bytes, T* target);

}  // namespace base

// The template definitions.
#include "plugins/base/msgpack_impl.h"
