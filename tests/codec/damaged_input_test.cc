// Damaged headers that announce far more elements or bytes than the input
// holds must fail with the end-of-input texts without the reader reserving
// memory for what was announced. This binary replaces the global allocation
// functions to record the largest single request made while a decode runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "codec/codec_test_util.h"
#include "plugins/base/msgpack.h"

namespace {
// Recording is switched on just around a decode, so allocations made by gtest or while building
// the table stay out of the maximum. Both are atomic because operator new may be called from any
// thread. Their constant initial values also make them valid for allocations that run before main.
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_largest{0};

void* Allocate(size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so n is compared again with the newer maximum. With n = 100
    // and seen = 50, if another thread stores 200 first, seen becomes 200 and the loop ends
    // without lowering the record.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which the next line would take for exhaustion, while operator new
  // has to return a usable pointer even for zero bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace codectest {
namespace {

// Runs one decode and reports its error text and the largest allocation.
template <typename T>
std::pair<std::string, size_t> Decode(const std::string& input) {
  // The target is built before arming and the message is copied after disarming, so g_largest
  // covers the decode alone. It is reset for each run, otherwise one large case would fail the
  // ones after it.
  T target{};
  g_largest = 0;
  g_armed = true;
  common::Error err = base::MsgPackDecode(input, &target);
  g_armed = false;
  return {err.message(), g_largest.load()};
}

using Runner = std::pair<std::string, size_t> (*)(const std::string&);

TEST(MsgpackDamagedInput, HugeCountsFailWithoutReservingTheirSize) {
  const std::string huge32 = Bytes("ff ff ff ff");
  struct Case {
    const char* name;
    std::string input;
    Runner run;
    const char* want;
  };
  // The wanted text depends on where the input stops: "EOF" when no byte of the next item is left,
  // "unexpected EOF" when an item has begun. So a5 61, a five-byte text with one byte present,
  // gives the second. The skipped cases wrap the header in a one-entry map (81) whose key Zz
  // matches no field of Inner, which sends the value through the skipping path instead of a typed
  // read.
  const Case cases[] = {
      {"str32 with a few bytes", Bytes("db") + huge32 + "ab", Decode<std::string>,
       "unexpected EOF"},
      {"str32 with nothing after", Bytes("db") + huge32, Decode<std::string>, "EOF"},
      {"bin32 with a few bytes", Bytes("c6") + huge32 + "a", Decode<std::string>, "unexpected EOF"},
      {"str16 with a few bytes", Bytes("da ff ff 61"), Decode<std::string>, "unexpected EOF"},
      {"array32 of text, empty", Bytes("dd") + huge32, Decode<std::vector<std::string>>, "EOF"},
      {"array32 of text, two elements", Bytes("dd") + huge32 + Bytes("a1 61 a1 62"),
       Decode<std::vector<std::string>>, "EOF"},
      {"array32 of text, cut element", Bytes("dd") + huge32 + Bytes("a5 61"),
       Decode<std::vector<std::string>>, "unexpected EOF"},
      {"array32 of integers", Bytes("dd") + huge32 + Bytes("01 02 03"),
       Decode<std::vector<int64_t>>, "EOF"},
      {"array32 of records", Bytes("dd") + huge32 + Bytes("80 80"),
       Decode<std::vector<std::shared_ptr<Inner>>>, "EOF"},
      {"array32 of bytes", Bytes("dd") + huge32 + Bytes("01 02"), Decode<std::vector<uint8_t>>,
       "EOF"},
      {"map32", Bytes("df") + huge32, Decode<std::map<std::string, int64_t>>, "EOF"},
      {"map32 with one entry", Bytes("df") + huge32 + Bytes("a1 61 01"),
       Decode<std::map<std::string, int64_t>>, "EOF"},
      {"record from map32", Bytes("df") + huge32 + Str("Name") + Str("x"), Decode<Inner>, "EOF"},
      {"record from array32", Bytes("dd") + huge32 + Str("x") + Bytes("05 01"), Decode<Inner>,
       "EOF"},
      {"skipped array32", Bytes("81") + Str("Zz") + Bytes("dd") + huge32 + Bytes("01 01"),
       Decode<Inner>, "EOF"},
      {"skipped map32", Bytes("81") + Str("Zz") + Bytes("df") + huge32 + Bytes("01 01"),
       Decode<Inner>, "EOF"},
      {"skipped str32", Bytes("81") + Str("Zz") + Bytes("db") + huge32 + Bytes("01 01"),
       Decode<Inner>, "unexpected EOF"},
      {"skipped ext32", Bytes("81") + Str("Zz") + Bytes("c9") + huge32 + Bytes("01 01"),
       Decode<Inner>, "unexpected EOF"},
      {"time in str32", Bytes("db") + huge32 + Bytes("01 02"), Decode<common::Time>,
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [message, largest] = c.run(c.input);
    EXPECT_EQ(message, c.want);
    // Far below the announced 4 GiB: nothing was reserved for it.
    EXPECT_LT(largest, size_t{4096});
  }
}

// The input is 8 bytes: five of header announcing 4294967295 elements, then three one-byte
// integers. An element takes at least one byte, so a capacity of up to 8 is enough for whatever
// the input could hold.
TEST(MsgpackDamagedInput, ReservationIsBoundedByTheInputLeft) {
  std::vector<int64_t> target;
  const std::string input = Bytes("dd ff ff ff ff 01 02 03");
  EXPECT_EQ(base::MsgPackDecode(input, &target).message(), "EOF");
  EXPECT_LE(target.capacity(), input.size());
  EXPECT_EQ(target.size(), 3u);  // filled up to the error
}

}  // namespace
}  // namespace codectest
