// Structured variables described by the compiler's descriptors in the
// constant data area: initialisation, the flat byte form and back, element
// addresses, copies; and the block load, memory move and jump table of the
// compiled code. Anything that would reach outside data memory is a range
// error (pm_stat 10).
#include <algorithm>
#include <cstring>

#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace {

constexpr uint8_t KIND_ARRAY = 4;
constexpr uint8_t KIND_STRUCT = 5;
constexpr uint8_t TYPE_STRING = 3;  // 0-2: values of 1, 2 and 4 bytes; above 3: nested object
constexpr uint32_t RECORD_SIZE = 5;
constexpr int MAX_LEVEL = 8;

void range_error() { syscall_state.pm_stat = PM_STAT_RANGE; }

// Reads len bytes of the constant data area at offset (zeros where the image
// cannot be read).
void rdata_read(uint64_t offset, uint32_t len, uint8_t* dst) {
  std::memset(dst, 0, len);
  const uint64_t addr = uint64_t{project.base_rdata} + offset;
  if (addr + len <= UINT32_MAX) fl_get_new(static_cast<uint32_t>(addr), len, dst);
}

uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

// A descriptor record: a header (kind, count, size) or a member (type,
// capacity or nested descriptor, size).
struct Record {
  uint8_t type;
  uint16_t arg;
  uint16_t size;
};

Record read_record(uint64_t offset) {
  uint8_t b[RECORD_SIZE];
  rdata_read(offset, RECORD_SIZE, b);
  return {b[0], le16(b + 1), le16(b + 3)};
}

// The descriptor offset in an object's first two bytes, if they are in data
// memory.
bool object_descriptor(uint32_t obj, uint16_t* d) {
  const uint8_t* p = user_buffer_range(obj, 2);
  if (p == nullptr) return false;
  *d = le16(p);
  return true;
}

enum class WalkMode : uint8_t { init = 0, to_flat = 1, from_flat = 2 };

// The object walk: one level per nesting depth, members in order.
class ObjectWalk {
 public:
  ObjectWalk(WalkMode mode, uint32_t obj, uint8_t* flat, uint32_t flat_limit)
      : mode_(mode), p_(obj), flat_(flat), limit_(flat_limit) {}

  // Walks the object from descriptor d; returns the flat bytes written or read.
  uint32_t run(uint16_t d) {
    if (!enter(d)) return o_;
    while (step()) {
    }
    return o_;
  }

 private:
  struct Level {
    uint8_t kind;
    uint16_t count;
    uint16_t index;
    uint64_t rec;  // offset of the current member record
    Record member;
  };

  bool enter(uint16_t d) {
    uint8_t* at = user_buffer_range(p_, 2);
    if (at == nullptr) return fail();
    if (mode_ == WalkMode::init) {
      at[0] = static_cast<uint8_t>(d);
      at[1] = static_cast<uint8_t>(d >> 8);
    }
    const Record header = read_record(d);
    levels_[level_] = {header.type, header.arg, 0, uint64_t{d} + RECORD_SIZE, read_record(uint64_t{d} + RECORD_SIZE)};
    p_ += 2;
    return true;
  }

  bool fail() {
    range_error();
    return false;
  }

  void next_member(Level& l) {
    if (l.kind != KIND_STRUCT) return;  // an array keeps its single member record
    l.rec += RECORD_SIZE;
    l.member = read_record(l.rec);
  }

  // One member (or a run of array values); false when the walk is over.
  bool step() {
    Level& l = levels_[level_];
    if (l.index >= l.count) {
      if (level_ == 0) return false;
      --level_;
      return true;
    }
    const Record m = l.member;
    if (m.type < TYPE_STRING) {
      const uint32_t r = l.kind == KIND_STRUCT ? 1 : l.count - l.index;
      const uint32_t n = r << m.type;
      uint8_t* at = user_buffer_range(p_, n);
      if (at == nullptr) return fail();
      if (!flat_bytes(at, n)) return false;
      p_ += n;
      l.index = static_cast<uint16_t>(l.index + r);
      next_member(l);
      return true;
    }
    if (m.type == TYPE_STRING) {
      const uint8_t c = static_cast<uint8_t>(m.arg);
      uint8_t* at = user_buffer_range(p_, 2u + c);
      if (at == nullptr) return fail();
      if (!string_member(at, c)) return false;
      p_ += 2u + c;
      ++l.index;
      next_member(l);
      return true;
    }
    ++l.index;
    next_member(l);
    if (level_ == MAX_LEVEL) return fail();
    ++level_;
    return enter(m.arg);
  }

  // A value's bytes in the flat form; false when the walk ends here.
  bool flat_bytes(uint8_t* at, uint32_t n) {
    const uint32_t take = std::min(n, limit_ - o_);
    if (mode_ == WalkMode::to_flat) {
      std::memcpy(flat_ + o_, at, take);
      o_ += take;
      return o_ < limit_;
    }
    if (mode_ == WalkMode::from_flat) {
      std::memcpy(at, flat_ + o_, take);
      o_ += take;
    }
    return true;
  }

  bool string_member(uint8_t* at, uint8_t c) {
    switch (mode_) {
      case WalkMode::init:
        at[0] = 0;
        at[1] = c;
        return true;
      case WalkMode::to_flat: {
        uint8_t chars[255] = {};
        std::memcpy(chars, at + 2, std::min(at[0], c));
        return flat_bytes(chars, c);
      }
      case WalkMode::from_flat: {
        const bool used_up = o_ == limit_;
        at[0] = static_cast<uint8_t>(std::min<uint32_t>(c, limit_ - o_));
        std::memcpy(at + 2, flat_ + o_, at[0]);
        o_ += at[0];
        return !used_up;
      }
    }
    return false;
  }

  WalkMode mode_;
  uint32_t p_;
  uint8_t* flat_;
  uint32_t limit_;
  uint32_t o_ = 0;
  int level_ = 0;
  Level levels_[MAX_LEVEL + 1] = {};
};

}  // namespace

// mode 0 initialises the object at offset 0 from the descriptor at offset 4;
// mode 1 writes its flat form into the string at offset 4, mode 2 fills it
// from the characters of that string.
void p2_object(uint8_t mode) {
  const uint32_t obj = os_api_user_buffer_get_u32(0);
  const auto walk_mode = static_cast<WalkMode>(mode);
  if (walk_mode == WalkMode::init) {
    ObjectWalk(walk_mode, obj, nullptr, 0).run(os_api_user_buffer_get_u16(4));
    return;
  }
  uint16_t d;
  if (!object_descriptor(obj, &d)) {
    range_error();
    if (walk_mode == WalkMode::to_flat) os_api_user_buffer_set_string(4, nullptr, 0);
    return;
  }
  uint8_t flat[255] = {};
  if (walk_mode == WalkMode::to_flat) {
    const uint32_t o = ObjectWalk(walk_mode, obj, flat, os_api_user_buffer_get_string_max_length(4)).run(d);
    os_api_user_buffer_set_string(4, flat, static_cast<uint8_t>(o));
  } else {
    const uint8_t len = os_api_user_buffer_get_string(4, flat);
    ObjectWalk(walk_mode, obj, flat, len).run(d);
  }
}

void p2_sc_initobj() { p2_object(0); }
void p2_sc_objtostr() { p2_object(1); }
void p2_sc_strtoobj() { p2_object(2); }

void p2_sc_gotoidx() {
  enum : uint32_t { OBJ = 0, COUNT = 4, INDICES = 5, RESULT = 21 };
  uint32_t a = os_api_user_buffer_get_u32(OBJ);
  uint16_t d;
  if (!object_descriptor(a, &d)) {
    range_error();
    os_api_user_buffer_set_u32(RESULT, a);
    return;
  }
  const unsigned n = std::min<unsigned>(os_api_user_buffer_get_u8(COUNT), 8);
  for (unsigned i = 0; i < n; ++i) {
    const Record header = read_record(d);
    a += 2;
    uint16_t index = os_api_user_buffer_get_u16(INDICES + 2 * i);
    if (header.arg == 0 || (header.type != KIND_ARRAY && header.type != KIND_STRUCT)) {
      range_error();
      break;
    }
    if (index >= header.arg) {
      range_error();
      index = static_cast<uint16_t>(header.arg - 1);
    }
    Record member = read_record(uint64_t{d} + RECORD_SIZE);
    if (header.type == KIND_ARRAY) {
      a += uint32_t{index} * member.size;
    } else {
      for (uint32_t k = 0; k < index; ++k) {
        a += member.size;
        member = read_record(uint64_t{d} + RECORD_SIZE * (k + 2));
      }
    }
    d = member.arg;
  }
  os_api_user_buffer_set_u32(RESULT, a);
}

void p2_sc_objcopy() {
  const uint32_t dst = os_api_user_buffer_get_u32(0);
  const uint32_t src = os_api_user_buffer_get_u32(4);
  uint16_t dst_d, src_d;
  if (!object_descriptor(dst, &dst_d) || !object_descriptor(src, &src_d)) return range_error();
  const Record dst_h = read_record(dst_d), src_h = read_record(src_d);
  if (dst_h.size < 2 || src_h.size < 2) return range_error();
  uint32_t n;
  if (dst_d == src_d) {
    n = src_h.size - 2u;
  } else if (dst_h.type == KIND_ARRAY && src_h.type == KIND_ARRAY) {
    n = std::min(dst_h.size, src_h.size) - 2u;
  } else {
    return range_error();
  }
  uint8_t* to = user_buffer_range(dst + 2, n);
  const uint8_t* from = user_buffer_range(src + 2, n);
  if (to == nullptr || from == nullptr) return range_error();
  std::memmove(to, from, n);
}

void p2_sc_load() {
  const uint32_t dst = os_api_user_buffer_get_u32(0);
  const uint32_t offset = os_api_user_buffer_get_u32(4);
  const uint16_t len = os_api_user_buffer_get_u16(8);
  uint8_t* to = user_buffer_range(dst, len);
  if (to == nullptr) return range_error();
  for (uint32_t done = 0; done < len;) {
    const uint32_t chunk = std::min<uint32_t>(len - done, 255);
    rdata_read(uint64_t{offset} + done, chunk, to + done);
    done += chunk;
  }
}

void p2_sc_memcpy() {
  const uint32_t dst = os_api_user_buffer_get_u32(0);
  const uint32_t src = os_api_user_buffer_get_u32(4);
  const uint16_t len = os_api_user_buffer_get_u16(8);
  uint8_t* to = user_buffer_range(dst, len);
  const uint8_t* from = user_buffer_range(src, len);
  if (to == nullptr || from == nullptr) return range_error();
  std::memmove(to, from, len);
}

namespace {

struct JumpEntry {
  uint16_t key, target;
};

JumpEntry jump_entry(uint64_t table, uint32_t i) {
  uint8_t b[4];
  rdata_read(table + 4 + 4 * uint64_t{i}, 4, b);
  return {le16(b), le16(b + 2)};
}

// The binary search over the entries (ascending keys): the target of the
// entry whose key is `value`, or the default.
uint16_t jump_target(uint64_t table, uint16_t value) {
  uint8_t header[4];
  rdata_read(table, 4, header);
  const uint16_t fallback = le16(header);
  uint32_t n = le16(header + 2), b = 0;
  while (n > 1) {
    const uint32_t m = b + n / 2;
    const JumpEntry first = jump_entry(table, m);
    if (value >= first.key) {
      if (first.key == value) return first.target;
      if (n % 2 == 1) {
        const JumpEntry second = jump_entry(table, m + 1);
        if (second.key == value) return second.target;
      }
      b = m + n % 2;
    }
    n /= 2;
  }
  if (n == 1) {
    const JumpEntry only = jump_entry(table, b);
    if (only.key == value) return only.target;
  }
  return fallback;
}

}  // namespace

// The program counter holds the address after the system call; the
// interpreter goes on at that address plus the target.
void p2_sc_jmptbl() {
  const uint16_t target = jump_target(os_api_user_buffer_get_u32(2), os_api_user_buffer_get_u16(0));
  pcode.set_pc((pcode.pc() + target) & 0xFFFFFF);
}
