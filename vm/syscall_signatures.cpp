// The system-call signatures parsed from vm/syscall_signatures.def, with their checks.
#include "vm/syscall_signatures.h"

#include <array>
#include <cstdlib>
#include <cstdio>

#include "vm/syscall_table.h"

namespace {

// The signature table and the slot table describe the same calls: each
// signature names the implementation of its slot, and every slot with an
// implementation has exactly one signature.
constexpr std::array<std::string_view, SYSCALL_COUNT> slot_names = {
#define ZELK_SYSCALL(num, name) #name,
#define ZELK_SYSCALL_EMPTY(num) "empty",
#include "vm/syscall_table.def"
#undef ZELK_SYSCALL
#undef ZELK_SYSCALL_EMPTY
};

#define ZELK_SIGNATURE(num, name, object, member, access, params, description) \
  static_assert(slot_names[num] == #name, "signature " #num " names its slot's implementation");
#include "vm/syscall_signatures.def"
#undef ZELK_SIGNATURE

constexpr bool numbers_ascend() {
  int last = -1;
  bool ok = true;
#define ZELK_SIGNATURE(num, ...) ok = ok && (num) > last, last = (num);
#include "vm/syscall_signatures.def"
#undef ZELK_SIGNATURE
  return ok;
}
static_assert(numbers_ascend(), "signatures are listed by number, each once");

constexpr size_t implemented_slots() {
  size_t n = 0;
  for (std::string_view s : slot_names) n += s != "empty";
  return n;
}
constexpr size_t signature_count() {
  size_t n = 0;
#define ZELK_SIGNATURE(...) ++n;
#include "vm/syscall_signatures.def"
#undef ZELK_SIGNATURE
  return n;
}
static_assert(signature_count() == implemented_slots(), "every implemented slot has a signature");

struct KindName {
  ParamKind kind;
  std::string_view text;
  uint8_t width;
};
constexpr KindName kinds[] = {
    {ParamKind::u8, "u8", 1},           {ParamKind::u16, "u16", 2},
    {ParamKind::u32, "u32", 4},         {ParamKind::s8, "s8", 1},
    {ParamKind::s16, "s16", 2},         {ParamKind::s32, "s32", 4},
    {ParamKind::str, "str", 4},         {ParamKind::addr, "addr", 4},
    {ParamKind::ref_u32, "ref u32", 4}, {ParamKind::out_u8, "out u8", 4},
    {ParamKind::out_u16, "out u16", 4}, {ParamKind::out_u32, "out u32", 4},
    {ParamKind::out_str, "out str", 4}, {ParamKind::inout_str, "inout str", 4},
};

const KindName& kind_entry(ParamKind kind) { return kinds[static_cast<size_t>(kind)]; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_name(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::vector<SyscallSignature> build() {
  std::vector<SyscallSignature> all;
  all.reserve(signature_count());
#define ZELK_SIGNATURE(num, name, object, member, access, params, description) \
  all.push_back({num, #name, object, member, SyscallAccess::access, params, description, {}, 0});
#include "vm/syscall_signatures.def"
#undef ZELK_SIGNATURE
  for (SyscallSignature& sig : all) {
    std::string error;
    auto params = parse_syscall_params(sig.params_text, &error);
    if (!params) {  // the table is checked by its test; never ship a bad row
      std::fprintf(stderr, "syscall signature %u: %s\n", sig.number, error.c_str());
      std::abort();
    }
    sig.params = std::move(*params);
    for (const SyscallParam& p : sig.params) sig.param_bytes = p.offset + param_width(p.kind);
  }
  return all;
}

}  // namespace

uint8_t param_width(ParamKind kind) { return kind_entry(kind).width; }

bool param_is_address(ParamKind kind) { return kind >= ParamKind::str; }

bool param_is_result(ParamKind kind) { return kind >= ParamKind::out_u8; }

std::string_view param_kind_text(ParamKind kind) { return kind_entry(kind).text; }

uint8_t property_width(const SyscallSignature& sig) {
  if (sig.access == SyscallAccess::call || sig.params.size() != 1) return 0;
  switch (sig.params[0].kind) {
    case ParamKind::u8: case ParamKind::s8: case ParamKind::out_u8: return 1;
    case ParamKind::u16: case ParamKind::s16: case ParamKind::out_u16: return 2;
    case ParamKind::u32: case ParamKind::s32: case ParamKind::out_u32: return 4;
    default: return 0;
  }
}

std::optional<std::vector<SyscallParam>> parse_syscall_params(std::string_view text,
                                                              std::string* error) {
  std::vector<SyscallParam> params;
  unsigned offset = 0;
  text = trim(text);
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : trim(text.substr(comma + 1));
    const size_t space = item.rfind(' ');
    const std::string_view kind_text = space == std::string_view::npos ? "" : trim(item.substr(0, space));
    const std::string_view name = space == std::string_view::npos ? item : item.substr(space + 1);
    const KindName* found = nullptr;
    for (const KindName& k : kinds)
      if (k.text == kind_text) found = &k;
    if (found == nullptr || !is_name(name)) {
      *error = "bad parameter '" + std::string(item) + "'";
      return std::nullopt;
    }
    for (const SyscallParam& p : params)
      if (p.name == name) {
        *error = "parameter name '" + std::string(name) + "' used twice";
        return std::nullopt;
      }
    params.push_back({found->kind, static_cast<uint8_t>(offset), name});
    offset += found->width;
  }
  return params;
}

const std::vector<SyscallSignature>& syscall_signatures() {
  static const std::vector<SyscallSignature> all = build();
  return all;
}

const SyscallSignature* syscall_signature(uint16_t n) {
  static const std::array<const SyscallSignature*, SYSCALL_COUNT> by_number = [] {
    std::array<const SyscallSignature*, SYSCALL_COUNT> a{};
    for (const SyscallSignature& sig : syscall_signatures()) a[sig.number] = &sig;
    return a;
  }();
  return n < SYSCALL_COUNT ? by_number[n] : nullptr;
}

const SyscallSignature* syscall_signature(std::string_view name) {
  const std::optional<uint16_t> n = syscall_number(name);
  return n ? syscall_signature(*n) : nullptr;
}
