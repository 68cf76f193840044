// The system-call signature table (vm/syscall_signatures.def) in parsed form:
// the parameters of every call with their kinds, widths and offsets. Used by
// the assembler to check `sys` arguments, by the disassembler to show them,
// by zelkctl for property widths, by the reference generator and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SyscallAccess : uint8_t { get, set, call };

enum class ParamKind : uint8_t {
  u8, u16, u32, s8, s16, s32,   // the value itself
  str,                          // address of a string the call reads
  addr,                         // a raw data address
  ref_u32,                      // address of a 32-bit value the call reads
  out_u8, out_u16, out_u32, out_str,  // address of a result variable
  inout_str,                    // address of a string read and rewritten
};

struct SyscallParam {
  ParamKind kind;
  uint8_t offset;  // in the parameter area
  std::string_view name;
};

struct SyscallSignature {
  uint16_t number;
  std::string_view name, object, member;
  SyscallAccess access;
  std::string_view params_text, description;
  std::vector<SyscallParam> params;
  uint8_t param_bytes;  // bytes of parameter area the call uses
};

// Bytes a parameter of this kind takes in the parameter area.
uint8_t param_width(ParamKind kind);
// True for the kinds passed as a data address.
bool param_is_address(ParamKind kind);
// True for results (out and inout).
bool param_is_result(ParamKind kind);
// "u8", "str", "out u16", ... as written in the table.
std::string_view param_kind_text(ParamKind kind);
// The width of a property's value: the result of a getter, the value of a
// setter (0 for strings and for calls that are not properties).
uint8_t property_width(const SyscallSignature& sig);

// A parameter list in the table's notation; nullopt (with `error` set) when
// it does not parse.
std::optional<std::vector<SyscallParam>> parse_syscall_params(std::string_view text,
                                                              std::string* error);

// Every signature, in number order.
const std::vector<SyscallSignature>& syscall_signatures();
// The signature of slot n or of the call named `name`; nullptr for empty
// slots and unknown names.
const SyscallSignature* syscall_signature(uint16_t n);
const SyscallSignature* syscall_signature(std::string_view name);
