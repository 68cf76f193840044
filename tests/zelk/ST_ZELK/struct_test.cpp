// Structured variables from descriptors in the constant data area, the block
// load, the memory move and the jump table.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "tests/support/syscall_fixture.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_flash.h"

using zelk::test::SyscallCall;

namespace {

// Offset of the constant data from the start of the application in flash; descriptor offsets and
// rdata() offsets count from here.
constexpr uint32_t RDATA = 0x4000;
// First byte of a 5-byte record. ARRAY and STRUCT open a descriptor, the others describe a member;
// the word after the type is the capacity for STR and the offset of another descriptor for NESTED.
constexpr uint8_t ARRAY = 4, STRUCT = 5, U8 = 0, U16 = 1, U32 = 2, STR = 3, NESTED = 6;

class Struct : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flash outlives a single test, so the whole area used here is cleared to keep old descriptors
    // and tables from being read.
    std::memset(os_api_flash + FLASH_APP_BASE + RDATA, 0, 0x4000);
    project.base_rdata = RDATA;
  }

  using Member = std::array<uint16_t, 3>;  // type, capacity or descriptor, size

  // A descriptor: the header and member records; returns its offset.
  uint16_t descriptor(uint8_t kind, uint16_t count, uint16_t size, const std::vector<Member>& members) {
    // The offset is taken before record() moves used_ on. A first descriptor with three members
    // has its header at 0x10 and members at 0x15, 0x1A and 0x1F, and the next descriptor starts at
    // 0x24. A nested descriptor must therefore be written before the one that refers to it.
    const uint16_t d = used_;
    record(kind, count, size);
    for (const auto& m : members) record(static_cast<uint8_t>(m[0]), m[1], m[2]);
    return d;
  }
  // An array: count elements, each described by the one member record.
  uint16_t array(uint16_t count, uint16_t size, uint8_t type, uint16_t arg, uint16_t elem_size) {
    return descriptor(ARRAY, count, size, {{type, arg, elem_size}});
  }
  uint16_t structure(uint16_t size, const std::vector<Member>& members) {
    return descriptor(STRUCT, static_cast<uint16_t>(members.size()), size, members);
  }
  void rdata(uint32_t offset, const std::string& bytes) {
    std::memcpy(os_api_flash + FLASH_APP_BASE + RDATA + offset, bytes.data(), bytes.size());
  }

  // The object's address takes argument bytes 0 to 3 and the descriptor offset bytes 4 and 5; the
  // result is the call's status, 0 for success and 10 for a range error.
  static uint8_t init(SyscallCall& c, uint32_t obj, uint16_t d) {
    c.u32(0, obj);
    c.u16(4, d);
    return c.call("p2_sc_initobj");
  }
  // The descriptor isn't passed: the call finds it through the object's first two bytes, so init()
  // or a direct store must have put it there.
  static std::string to_flat(SyscallCall& c, uint32_t obj, uint8_t capacity, uint8_t* stat = nullptr) {
    c.u32(0, obj);
    const uint32_t s = c.str(4, "", capacity);
    const uint8_t st = c.call("p2_sc_objtostr");
    if (stat != nullptr) *stat = st;
    return SyscallCall::text(s);
  }
  // Source length and capacity are separate here, so a test can give a source that is shorter than
  // its buffer.
  static uint8_t from_flat(SyscallCall& c, uint32_t obj, const std::string& src, uint8_t capacity) {
    c.u32(0, obj);
    c.str(4, src, capacity);
    return c.call("p2_sc_strtoobj");
  }
  // The u8/string/u16 structure of the examples.
  uint16_t sample() { return structure(12, {{U8, 0, 1}, {STR, 5, 7}, {U16, 0, 2}}); }

 private:
  void record(uint8_t b0, uint16_t w1, uint16_t w3) {
    // Both words are stored low byte first, without padding, which makes each record exactly 5
    // bytes.
    const char r[5] = {static_cast<char>(b0), static_cast<char>(w1), static_cast<char>(w1 >> 8),
                       static_cast<char>(w3), static_cast<char>(w3 >> 8)};
    rdata(used_, std::string(r, 5));
    used_ += 5;
  }
  // Next free offset in the constant data. Each test gets a new fixture object, so it starts again
  // at 0x10.
  uint16_t used_ = 0x10;
};

TEST_F(Struct, InitWritesDescriptorsAndStringHeadersOnly) {
  SyscallCall c;
  const uint16_t d = sample();
  const uint32_t obj = c.alloc(12);
  // The 0xEE fill shows which bytes the call leaves alone.
  std::memset(user_buffer + obj, 0xEE, 12);
  ASSERT_EQ(init(c, obj, d), 0);
  // Twelve bytes: the descriptor field (2), the untouched u8, the string's length 0 and capacity
  // 5, then 5 characters and the u16, all untouched. The descriptor offset is 0x10 here, so its
  // high byte is 0.
  const std::string expected = std::string{static_cast<char>(d), 0, '\xEE', 0, 5} + std::string(7, '\xEE');
  EXPECT_EQ(SyscallCall::bytes(obj, 12), expected);
}

TEST_F(Struct, FlatFormAndBack) {
  SyscallCall c;
  const uint16_t d = sample();
  const uint32_t obj = c.alloc(12);
  init(c, obj, d);
  user_buffer[obj + 2] = 7;
  // Length 2, capacity 5, then the text. The literal is split because "a" and "b" are hex digits
  // and would otherwise join the \x05 escape.
  std::memcpy(user_buffer + obj + 3, "\x02\x05" "ab", 4);
  user_buffer_store(obj + 10, 2, 0x1234);
  // The flat form drops descriptor fields and string headers but keeps a string's full capacity: 1
  // + 5 + 2 = 8 bytes. With capacity 4 it is simply cut after the fourth byte.
  EXPECT_EQ(to_flat(c, obj, 255), std::string("\x07" "ab\0\0\0\x34\x12", 8));
  EXPECT_EQ(to_flat(c, obj, 4), std::string("\x07" "ab\0", 4));

  // Byte 9 goes to the u8 and "xy" to the string, which uses up the source before the u16 is
  // reached.
  ASSERT_EQ(from_flat(c, obj, "\x09xy", 3), 0);
  EXPECT_EQ(user_buffer[obj + 2], 9);
  EXPECT_EQ(SyscallCall::text(obj + 3), "xy");
  EXPECT_EQ(user_buffer_load(obj + 10, 2), 0x1234u) << "a value past the source keeps its contents";

  // The source ends at its length: bytes up to its capacity are not taken.
  ASSERT_EQ(from_flat(c, obj, "\x05", 8), 0);
  EXPECT_EQ(user_buffer[obj + 2], 5);
  EXPECT_EQ(SyscallCall::text(obj + 3), "") << "the first string after the source is used up is emptied";

  // Every source byte given to a string counts in its length, zeros too.
  ASSERT_EQ(from_flat(c, obj, std::string("\x01" "hi\0\0\0\x78\x56", 8), 8), 0);
  EXPECT_EQ(SyscallCall::text(obj + 3), std::string("hi\0\0\0", 5));
  EXPECT_EQ(user_buffer_load(obj + 10, 2), 0x5678u);
}

TEST_F(Struct, ArrayOfValuesMovesInOnePieceAndFillsPartly) {
  SyscallCall c;
  // Size 22 is the 2-byte descriptor field plus 10 elements of 2 bytes.
  const uint16_t d = array(10, 22, U16, 0, 2);
  const uint32_t obj = c.alloc(22);
  init(c, obj, d);
  for (int i = 0; i < 10; ++i) user_buffer_store(obj + 2 + 2 * i, 2, 0x100 + i);
  const std::string flat = to_flat(c, obj, 255);
  EXPECT_EQ(flat, SyscallCall::bytes(obj + 2, 20));
  // Five bytes fill elements 0 and 1 and only the low byte of element 2, so 0x0102 becomes 0x0155,
  // while element 3 keeps 0x0103.
  from_flat(c, obj, "\x11\x22\x33\x44\x55", 5);
  EXPECT_EQ(user_buffer_load(obj + 2, 4), 0x44332211u);
  EXPECT_EQ(user_buffer_load(obj + 6, 2), 0x0155u) << "a value at the end of the source takes its first bytes";
  EXPECT_EQ(user_buffer_load(obj + 8, 2), 0x103u);
}

// struct { u8; array[3] of struct { u16; u32 } }: descriptor fields at every
// nested object, element addresses through all levels.
TEST_F(Struct, NestedObjectsAndElementAddresses) {
  SyscallCall c;
  // Every size includes the object's own 2-byte descriptor field: 2 + 2 + 4 = 8 for the element, 2
  // + 3 * 8 = 26 for the array, 2 + 1 + 26 = 29 for the outer structure.
  const uint16_t elem = structure(8, {{U16, 0, 2}, {U32, 0, 4}});
  const uint16_t arr = array(3, 26, NESTED, elem, 8);
  const uint16_t outer = structure(29, {{U8, 0, 1}, {NESTED, arr, 26}});
  const uint32_t obj = c.alloc(29);
  ASSERT_EQ(init(c, obj, outer), 0);
  EXPECT_EQ(user_buffer_load(obj, 2), outer);
  EXPECT_EQ(user_buffer_load(obj + 3, 2), arr);
  // The array starts at 3 and its own field takes two bytes, so the elements lie at 5, 13 and 21.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(user_buffer_load(obj + 5 + 8 * i, 2), elem) << i;
  EXPECT_EQ(to_flat(c, obj, 255).size(), 1u + 3 * 6);

  // Each index steps one level down. For {1, 2, 1}: member 1 is at 3, element 2 at 3 + 2 + 16 =
  // 21, its member 1 at 21 + 2 + 2 = 25. An index past the end gives status 10 and the address of
  // the last element or member, as {1, 3} gives 21. An index into a plain value also gives 10,
  // with 2 added to the address.
  struct Case {
    std::vector<uint16_t> idx;
    uint32_t offset;
    uint8_t stat;
  } cases[] = {
      {{}, 0, 0},           {{1}, 3, 0},         {{1, 2}, 21, 0},         {{1, 2, 1}, 25, 0},
      {{0}, 2, 0},          {{1, 3}, 21, 10},    {{1, 2, 1, 0}, 27, 10},  {{2}, 3, 10},
  };
  for (const auto& tc : cases) {
    c.u32(0, obj);
    c.u8(4, static_cast<uint8_t>(tc.idx.size()));
    // Indices are 16-bit values from argument byte 5 on; eight of them end at byte 20, just before
    // the result's address at 21.
    for (size_t i = 0; i < tc.idx.size(); ++i) c.u16(static_cast<uint32_t>(5 + 2 * i), tc.idx[i]);
    const uint32_t result = c.var(21, 4);
    EXPECT_EQ(c.call("p2_sc_gotoidx"), tc.stat) << tc.idx.size();
    EXPECT_EQ(SyscallCall::load(result, 4), obj + tc.offset) << tc.idx.size();
  }
}

TEST_F(Struct, ElementOfArrayAndIndexPastTheEnd) {
  SyscallCall c;
  const uint16_t d = array(10, 42, U32, 0, 4);
  const uint32_t obj = c.alloc(42);
  init(c, obj, d);
  // Index 3 lies at 2 + 3 * 4 = 14 and index 9 at 38; index 10 is refused and leaves the address
  // of element 9.
  for (auto [index, offset, stat] : {std::tuple{3, 14u, 0}, {10, 38u, 10}, {9, 38u, 0}}) {
    c.u32(0, obj);
    c.u8(4, 1);
    c.u16(5, static_cast<uint16_t>(index));
    const uint32_t result = c.var(21, 4);
    EXPECT_EQ(c.call("p2_sc_gotoidx"), stat);
    EXPECT_EQ(SyscallCall::load(result, 4), obj + offset) << index;
  }
}

// Levels 0 to 8 are walked; a ninth nested level is a range error.
TEST_F(Struct, NestingDepth) {
  for (int depth : {8, 9}) {
    SyscallCall c;
    uint16_t d = structure(3, {{U8, 0, 1}});
    uint16_t size = 3;
    // Each round wraps the previous structure in a new one, adding only a descriptor field: depth
    // 8 gives 3 + 8 * 2 = 19 bytes, with the single u8 value in the last.
    for (int level = 0; level < depth; ++level) {
      size = static_cast<uint16_t>(size + 2);
      d = structure(size, {{NESTED, d, static_cast<uint16_t>(size - 2)}});
    }
    const uint32_t obj = c.alloc(size);
    EXPECT_EQ(init(c, obj, d), depth == 8 ? 0 : 10) << depth;
    user_buffer[obj + size - 1] = 0x5A;
    uint8_t stat = 0;
    const std::string flat = to_flat(c, obj, 255, &stat);
    EXPECT_EQ(stat, depth == 8 ? 0 : 10);
    EXPECT_EQ(flat, depth == 8 ? "\x5A" : "");
  }
}

TEST_F(Struct, ObjectReachingPastDataMemoryIsARangeError) {
  SyscallCall c;
  const uint16_t d = array(100, 202, U16, 0, 2);
  // Only 50 of the object's 202 bytes fit before the end of data memory.
  const uint32_t obj = USER_BUFF_SIZE - 50;
  EXPECT_EQ(init(c, obj, d), 10);
  // The outermost descriptor field is written despite the error, and the to_flat() call below
  // finds its descriptor through it.
  EXPECT_EQ(user_buffer_load(obj, 2), d);
  uint8_t stat = 0;
  EXPECT_EQ(to_flat(c, obj, 255, &stat), "");
  EXPECT_EQ(stat, 10);
  // From the last byte of memory not even the 2-byte descriptor field fits.
  EXPECT_EQ(from_flat(c, USER_BUFF_SIZE - 1, "x", 1), 10);
  c.u32(0, USER_BUFF_SIZE);
  c.u32(4, obj);
  EXPECT_EQ(c.call("p2_sc_objcopy"), 10);
}

TEST_F(Struct, ObjectCopy) {
  SyscallCall c;
  const uint16_t s = sample();
  const uint16_t other = structure(12, {{U16, 0, 2}, {STR, 5, 7}, {U8, 0, 1}});
  const uint16_t small = array(4, 10, U16, 0, 2), large = array(6, 14, U16, 0, 2);
  const uint16_t tiny = structure(1, {});
  // The copied count leaves out the descriptor field. Equal structures copy 12 - 2 = 10 bytes, and
  // arrays of different lengths copy the shorter one's data, 4 * 2 = 8. Structures whose members
  // differ are refused though their sizes match, and so is one whose size of 1 is less than its
  // descriptor field.
  struct Case {
    uint16_t dst_d, src_d;
    uint32_t copied;
    uint8_t stat;
  } cases[] = {{s, s, 10, 0}, {small, large, 8, 0}, {large, small, 8, 0}, {s, other, 0, 10}, {tiny, tiny, 0, 10}};
  for (const auto& tc : cases) {
    const uint32_t dst = c.alloc(16), src = c.alloc(16);
    // The two fills differ, so the first byte after the copied part must still be 0xD0; the
    // 16-byte blocks leave room for that byte behind a 12-byte object.
    std::memset(user_buffer + dst, 0xD0, 16);
    for (uint32_t i = 0; i < 16; ++i) user_buffer[src + i] = static_cast<uint8_t>(i);
    user_buffer_store(dst, 2, tc.dst_d);
    user_buffer_store(src, 2, tc.src_d);
    c.u32(0, dst);
    c.u32(4, src);
    EXPECT_EQ(c.call("p2_sc_objcopy"), tc.stat);
    EXPECT_EQ(user_buffer_load(dst, 2), tc.dst_d) << "the descriptor field stays";
    EXPECT_EQ(SyscallCall::bytes(dst + 2, tc.copied), SyscallCall::bytes(src + 2, tc.copied));
    EXPECT_EQ(user_buffer[dst + 2 + tc.copied], 0xD0) << tc.copied;
  }
}

TEST_F(Struct, MemoryMoveHandlesOverlapAndRange) {
  // The ranges overlap by 6 bytes in both directions, so a plain copy from one fixed end would
  // overwrite source bytes before reading them in one of the two cases.
  for (auto [from, to] : {std::pair{100u, 104u}, {104u, 100u}}) {
    SyscallCall c;
    for (int i = 0; i < 32; ++i) user_buffer[96 + i] = static_cast<uint8_t>(i + 1);
    // Saved before the call, since the move changes part of the source.
    const std::string expected = SyscallCall::bytes(from, 10);
    c.u32(0, to);
    c.u32(4, from);
    c.u16(8, 10);
    EXPECT_EQ(c.call("p2_sc_memcpy"), 0);
    EXPECT_EQ(SyscallCall::bytes(to, 10), expected);
  }
  SyscallCall c;
  // A range may end exactly at the end of memory but not one byte later, for target and source
  // alike. In the last case 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a check on the wrapped
  // sum alone would accept it.
  for (auto [dst, src, len, stat] : {std::tuple{USER_BUFF_SIZE - 10, 100u, 10, 0}, {USER_BUFF_SIZE - 10, 100u, 11, 10},
                                     {100u, USER_BUFF_SIZE - 5, 6, 10}, {0xFFFFFFF0u, 100u, 0x20, 10}}) {
    user_buffer[USER_BUFF_SIZE - 10] = 0x77;
    user_buffer[100] = 0x11;
    c.u32(0, dst);
    c.u32(4, src);
    c.u16(8, static_cast<uint16_t>(len));
    EXPECT_EQ(c.call("p2_sc_memcpy"), stat);
    EXPECT_EQ(user_buffer[USER_BUFF_SIZE - 10], stat == 0 ? 0x11 : 0x77);
  }
}

TEST_F(Struct, BlockLoadFromConstantData) {
  std::string data(600, '\0');
  // The pattern repeats only after 256 bytes, so data loaded from a slightly wrong offset would
  // not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  rdata(0x1000, data);
  for (auto [dst, len, stat] : {std::tuple{0x500u, 600, 0}, {USER_BUFF_SIZE - 600, 600, 0}, {USER_BUFF_SIZE - 599, 600, 10}}) {
    SyscallCall c;
    c.u32(0, dst);
    c.u32(4, 0x1000);
    c.u16(8, static_cast<uint16_t>(len));
    EXPECT_EQ(c.call("p2_sc_load"), stat);
    // For the refused load the window moves back to the last 600 bytes of memory and must be all
    // zero: nothing is loaded in part. The case before filled the same bytes, so this relies on
    // data memory being cleared between two SyscallCall objects.
    EXPECT_EQ(SyscallCall::bytes(std::min(dst, USER_BUFF_SIZE - 600), 600), stat == 0 ? data : std::string(600, '\0'));
  }
}

class JumpTable : public Struct {
 protected:
  // Writes the table; returns its offset.
  uint32_t table(uint16_t fallback, const std::vector<std::pair<uint16_t, uint16_t>>& entries) {
    // Layout, low bytes first: the default distance, the number of entries, then a key and a
    // distance for each entry.
    std::string t = {static_cast<char>(fallback), static_cast<char>(fallback >> 8),
                     static_cast<char>(entries.size()), static_cast<char>(entries.size() >> 8)};
    for (auto [key, target] : entries) {
      t += {static_cast<char>(key), static_cast<char>(key >> 8), static_cast<char>(target),
            static_cast<char>(target >> 8)};
    }
    // Every table goes to the same place, so a new one replaces the one before and its offset must
    // not be used for the old entries again.
    rdata(0x2000, t);
    return 0x2000;
  }
  // Targets are distances from the program counter at the call, so the counter is set first and
  // the result is the difference from it.
  static uint32_t jump(uint32_t table_offset, uint16_t value, uint32_t pc = 0x1000) {
    SyscallCall c;
    c.u16(0, value);
    c.u32(2, table_offset);
    pcode.set_pc(pc);
    EXPECT_EQ(c.call("p2_sc_jmptbl"), 0);
    return pcode.pc() - pc;
  }
};

TEST_F(JumpTable, KeysDefaultAndEmpty) {
  const uint32_t t = table(999, {{10, 100}, {20, 200}, {30, 300}});
  EXPECT_EQ(jump(t, 20), 200u);
  EXPECT_EQ(jump(t, 10), 100u);
  EXPECT_EQ(jump(t, 30), 300u);
  EXPECT_EQ(jump(t, 25), 999u);
  EXPECT_EQ(jump(t, 0), 999u);
  const uint32_t none = table(55, {});
  EXPECT_EQ(jump(none, 0), 55u);
  // 0xFFFFF0 + 0x20 is 0x1000010, which leaves 0x10. The counter is read directly because jump()'s
  // difference would be negative here.
  jump(table(0x20, {}), 1, 0xFFFFF0);
  EXPECT_EQ(pcode.pc(), 0x10u) << "the program counter wraps at 24 bits";
}

// Every table size up to 40: each key finds its own target, every value
// between keys the default.
TEST_F(JumpTable, BinarySearchFindsEveryKey) {
  // The fixed seed makes each run use the same tables.
  std::mt19937 rng(5);
  for (uint16_t n = 1; n <= 40; ++n) {
    std::vector<std::pair<uint16_t, uint16_t>> entries;
    uint16_t key = static_cast<uint16_t>(rng() % 5);
    for (uint16_t i = 0; i < n; ++i) {
      entries.push_back({key, static_cast<uint16_t>(1000 + i)});
      // Keys rise by 2 to 4, so they are sorted and unique and leave at least one missing value
      // between neighbours. After the last entry, key is a value beyond the table, which the loop
      // below also tries.
      key = static_cast<uint16_t>(key + 2 + rng() % 3);
    }
    const uint32_t t = table(1, entries);
    for (uint16_t v = 0; v <= key; ++v) {
      uint32_t expected = 1;
      // A plain scan of all entries serves as the reference; the default 1 can't be mistaken for a
      // target, since those start at 1000.
      for (auto [k, target] : entries) expected = k == v ? target : expected;
      ASSERT_EQ(jump(t, v), expected) << "n " << n << " value " << v;
    }
  }
}

}  // namespace
