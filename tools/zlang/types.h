// The compiler's types and the symbols that carry them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/zlang/ast.h"

namespace zlang {

// Lit: an integer constant whose type is not fixed yet (a literal, or a
// constant expression of literals); it takes the type of what it meets.
enum class K { Void, U8, U16, U32, S8, S16, S32, Bool, Float, Str, Array, Struct, Enum, Lit };

struct StructInfo;
struct EnumInfo;

struct Type {
  K k = K::Void;
  uint32_t cap = 0;  // Str: capacity
  uint32_t len = 0;  // Array: element count
  std::shared_ptr<const Type> elem;
  const StructInfo* st = nullptr;
  const EnumInfo* en = nullptr;

  bool integer() const { return k == K::U8 || k == K::U16 || k == K::U32 || k == K::S8 || k == K::S16 || k == K::S32 || k == K::Lit; }
  bool is_signed() const { return k == K::S8 || k == K::S16 || k == K::S32; }
  bool numeric() const { return integer() || k == K::Float; }
  // Kept in 1, 2 or 4 bytes and loaded into a register as a whole.
  bool scalar() const { return integer() || k == K::Bool || k == K::Enum || k == K::Float; }
  uint32_t size() const;
  std::string name() const;  // as written in the language
};

bool same_type(const Type& a, const Type& b);
// Does the constant fit the integer type (as a signed or an unsigned value)?
bool fits(int64_t v, K k);
Type int_type(K k);

struct Field {
  std::string name;
  Type t;
  uint32_t offset = 0;
  Loc loc;
};

struct StructInfo {
  std::string name;
  std::vector<Field> fields;
  uint32_t size = 0;
  const Field* find(const std::string& n) const {
    for (const Field& f : fields)
      if (f.name == n) return &f;
    return nullptr;
  }
};

struct EnumInfo {
  std::string name;
  std::vector<std::pair<std::string, int64_t>> items;
  uint32_t size = 1;
};

}  // namespace zlang
