// The compiler's types and symbols.
#include "tools/zlang/types.h"

#include <cstdint>

namespace zlang {

uint32_t Type::size() const {
  switch (k) {
    case K::U8:
    case K::S8:
    case K::Bool: return 1;
    case K::U16:
    case K::S16: return 2;
    case K::U32:
    case K::S32:
    case K::Float:
    case K::Lit: return 4;
    case K::Str: return cap + 2;
    case K::Array: return len * elem->size();
    case K::Struct: return st->size;
    case K::Enum: return en->size;
    case K::Void: return 0;
  }
  return 0;
}

std::string Type::name() const {
  switch (k) {
    case K::Void: return "nothing";
    case K::U8: return "u8";
    case K::U16: return "u16";
    case K::U32: return "u32";
    case K::S8: return "s8";
    case K::S16: return "s16";
    case K::S32: return "s32";
    case K::Bool: return "bool";
    case K::Float: return "float";
    case K::Lit: return "integer";
    case K::Str: return "string[" + std::to_string(cap) + "]";
    case K::Array: return elem->name() + "[" + std::to_string(len) + "]";
    case K::Struct: return st->name;
    case K::Enum: return en->name;
  }
  return "?";
}

bool same_type(const Type& a, const Type& b) {
  if (a.k != b.k) return false;
  switch (a.k) {
    case K::Str: return a.cap == b.cap;
    case K::Array: return a.len == b.len && same_type(*a.elem, *b.elem);
    case K::Struct: return a.st == b.st;
    case K::Enum: return a.en == b.en;
    default: return true;
  }
}

bool fits(int64_t v, K k) {
  switch (k) {
    case K::U8:
    case K::S8: return v >= -128 && v <= 255;
    case K::U16:
    case K::S16: return v >= -32768 && v <= 65535;
    default: return v >= INT32_MIN && v <= UINT32_MAX;
  }
}

Type int_type(K k) {
  Type t;
  t.k = k;
  return t;
}

}  // namespace zlang
