// The copying string calls read their sources in place and store with one
// move. Against a model that reads every source into a copy first and then
// stores (the plain meaning of each call), on random layouts where the
// variables overlap one another, their own headers and the end of data
// memory, with lengths and capacities from 0 to 255.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/syscall_fixture.h"

namespace {

using Memory = std::vector<uint8_t>;

uint32_t param32(const Memory& m, uint32_t k) {
  uint32_t v = 0;
  std::memcpy(&v, m.data() + k, 4);
  return v;
}

struct Str {
  bool present = false;  // the header lies inside data memory
  uint32_t addr = 0;
  uint8_t capacity = 0;
  std::string text;
};

Str read_str(const Memory& m, uint32_t k) {
  Str s;
  s.addr = param32(m, k);
  if (s.addr > USER_BUFF_SIZE - 2) return s;
  s.present = true;
  const uint32_t room = USER_BUFF_SIZE - s.addr - 2;
  s.capacity = static_cast<uint8_t>(std::min<uint32_t>(m[s.addr + 1], room));
  if (m[s.addr] <= room) s.text.assign(reinterpret_cast<const char*>(m.data() + s.addr + 2), m[s.addr]);
  return s;
}

void store(Memory& m, const Str& r, const std::string& text) {
  if (!r.present) return;
  const size_t n = std::min<size_t>(text.size(), r.capacity);
  m[r.addr] = static_cast<uint8_t>(n);
  std::memcpy(m.data() + r.addr + 2, text.data(), n);
}

void store_u8(Memory& m, uint32_t k, uint8_t v) {
  const uint32_t addr = param32(m, k);
  if (addr < USER_BUFF_SIZE) m[addr] = v;
}

// The model of each call: sources first, then the stores.
void model(const std::string& call, Memory& m) {
  if (call == "p2_sc_strcpy") {
    store(m, read_str(m, 0), read_str(m, 4).text);
  } else if (call == "p2_sc_strcat") {
    const Str r = read_str(m, 0);
    store(m, r, r.text + read_str(m, 4).text);
  } else if (call == "p2_sc_left" || call == "p2_sc_right") {
    const std::string s = read_str(m, 0).text;
    const size_t n = std::min<size_t>(m[4], s.size());
    store(m, read_str(m, 5), call == "p2_sc_left" ? s.substr(0, n) : s.substr(s.size() - n));
  } else if (call == "p2_sc_mid") {
    const std::string s = read_str(m, 0).text;
    const size_t start = std::max<uint8_t>(m[4], 1);
    store(m, read_str(m, 6), start > s.size() ? "" : s.substr(start - 1, m[5]));
  } else if (call == "p2_sc_insert") {
    const Str r = read_str(m, 0);
    const std::string s = read_str(m, 5).text;
    const size_t pos = std::clamp<size_t>(m[4], 1, r.text.size() + 1);
    const size_t copied = std::min<size_t>(s.size(), r.capacity + 1u > pos ? r.capacity + 1u - pos : 0);
    std::string text = r.text;
    text.resize(std::max(text.size(), pos - 1 + copied));
    text.replace(pos - 1, copied, s, 0, copied);
    store(m, r, text);
    store_u8(m, 9, static_cast<uint8_t>(std::min<size_t>(text.size(), r.capacity)));
  } else if (call == "p2_sc_bintostr") {
    const uint32_t d = param32(m, 4);
    const uint32_t n = d < USER_BUFF_SIZE ? std::min<uint32_t>(m[8], USER_BUFF_SIZE - d) : 0;
    store(m, read_str(m, 0), std::string(reinterpret_cast<const char*>(m.data()) + (n ? d : 0), n));
  } else if (call == "p2_sc_strtobin") {
    const uint32_t d = param32(m, 0);
    const uint32_t n = m[8];
    if (static_cast<uint64_t>(d) + n + 2 > USER_BUFF_SIZE) return;
    std::string bytes = read_str(m, 4).text.substr(0, n);
    bytes.resize(n, '\0');
    std::memcpy(m.data() + d, bytes.data(), n);
  }
}

// Each call's parameters: 'v' the address of a variable (or a data
// address), 'b' a byte.
struct Layout {
  const char* call;
  const char* params;  // by offset: 'v' takes four
};

TEST(StringCalls, OverlappingVariablesGiveWhatCopiesWould) {
  const Layout layouts[] = {
      {"p2_sc_strcpy", "vv"},  {"p2_sc_strcat", "vv"},    {"p2_sc_left", "vbv"},     {"p2_sc_right", "vbv"},
      {"p2_sc_mid", "vbbv"},   {"p2_sc_insert", "vbvv"},  {"p2_sc_bintostr", "vvb"}, {"p2_sc_strtobin", "vvb"},
  };
  std::mt19937 rng(2027);
  // Variables inside a small window, so that they overlap; the window lies
  // low in memory or against its end. Lengths, capacities and counts are
  // mostly small, a quarter of them anything up to 255.
  constexpr uint32_t WINDOW = 48;
  auto small_or_any = [&] { return static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 24); };
  for (const Layout& l : layouts) {
    for (int trial = 0; trial < 1500; ++trial) {
      zelk::test::SyscallCall sc;
      const uint32_t base = trial % 3 == 0 ? USER_BUFF_SIZE - WINDOW + 4 : 0x40;
      for (uint32_t a = base; a < std::min(base + WINDOW + 260, USER_BUFF_SIZE); ++a) user_buffer[a] = small_or_any();
      uint32_t k = 0;
      for (const char* p = l.params; *p != '\0'; ++p) {
        if (*p == 'b') {
          sc.u8(k++, small_or_any());
        } else {
          sc.u32(k, base + rng() % WINDOW);
          k += 4;
        }
      }
      Memory expected(user_buffer, user_buffer + USER_BUFF_SIZE);
      model(l.call, expected);
      sc.call(l.call);
      ASSERT_EQ(std::memcmp(user_buffer, expected.data(), USER_BUFF_SIZE), 0) << l.call << " trial " << trial;
    }
  }
}

}  // namespace
