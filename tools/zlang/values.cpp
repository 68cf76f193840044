// Values that do not live in a register: strings, floats (kept in A as bits
// but worked on by system calls), arrays and structures; the platform
// objects and the built-in functions, all reached through system calls
// laid out from the signature table.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "tools/zlang/compiler.h"
#include "vm/syscall_signatures.h"

namespace zlang {
namespace {

constexpr uint16_t SC_STRLOAD = 511, SC_STRCPY = 512, SC_STRCAT = 513, SC_STRCMP = 523;
constexpr uint16_t SC_LSTR = 283, SC_LSTRI = 284, SC_LHEX = 285, SC_LBIN = 286, SC_LVAL = 294;
constexpr uint16_t SC_FADD = 273, SC_FMUL = 274, SC_FSUB = 275, SC_FDIV = 276, SC_FCMP = 282;
constexpr uint16_t SC_LTOF = 277, SC_ULTOF = 278, SC_LROUND = 279, SC_STRTOF = 288, SC_FSTR = 296;
constexpr uint16_t SC_MEMCPY = 18, SC_HALT = 69, SC_JMPTBL = 506;

const std::set<std::string>& object_names() {
  static const std::set<std::string> names = [] {
    std::set<std::string> s;
    for (const SyscallSignature& sig : syscall_signatures()) s.insert(std::string(sig.object));
    return s;
  }();
  return names;
}

const SyscallSignature* find_member(const std::string& object, const std::string& member, SyscallAccess access) {
  for (const SyscallSignature& sig : syscall_signatures())
    if (sig.object == object && sig.member == member && sig.access == access) return &sig;
  return nullptr;
}

std::vector<std::string> members_of(const std::string& object) {
  std::vector<std::string> out;
  for (const SyscallSignature& sig : syscall_signatures())
    if (sig.object == object) out.emplace_back(sig.member);
  return out;
}

Type str_type(uint32_t cap) {
  Type t;
  t.k = K::Str;
  t.cap = cap;
  return t;
}

Type result_type(ParamKind k) {
  switch (k) {
    case ParamKind::out_u8: return int_type(K::U8);
    case ParamKind::out_u16: return int_type(K::U16);
    case ParamKind::out_u32: return int_type(K::U32);
    case ParamKind::out_str: return str_type(255);
    default: return int_type(K::U32);
  }
}

Type value_type(ParamKind k) {
  switch (k) {
    case ParamKind::u8: return int_type(K::U8);
    case ParamKind::u16: return int_type(K::U16);
    case ParamKind::s8: return int_type(K::S8);
    case ParamKind::s16: return int_type(K::S16);
    case ParamKind::s32: return int_type(K::S32);
    case ParamKind::str: return str_type(255);
    default: return int_type(K::U32);
  }
}

bool is_out(ParamKind k) {
  return k == ParamKind::out_u8 || k == ParamKind::out_u16 || k == ParamKind::out_u32 || k == ParamKind::out_str;
}

uint32_t float_bits(double d) {
  const float f = static_cast<float>(d);
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

std::string asm_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "\"";
}

}  // namespace

// --- Built-in functions: name -> how they are checked and generated.

bool Compiler::is_object(const std::string& name) const {
  return object_names().count(name) && !find_var_const(name) && !consts_.count(name) && !enums_.count(name);
}

const Var* Compiler::find_var_const(const std::string& name) const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
    if (auto v = it->find(name); v != it->end()) return v->second;
  if (auto g = globals_.find(name); g != globals_.end()) return g->second.get();
  return nullptr;
}

// --- Places

void Compiler::addr_to_a(const Place& p) {
  if (p.indirect) emit("lda.32 " + p.addr);
  else emit("ldi " + p.addr);
}

Place Compiler::offset_place(const Place& p, uint32_t off, const Type& t) {
  Place r;
  r.t = t;
  if (off == 0) {
    r.addr = p.addr;
    r.indirect = p.indirect;
    return r;
  }
  if (!p.indirect) {
    r.addr = p.addr + " + " + std::to_string(off);
    return r;
  }
  emit("lda.32 " + p.addr);
  load_imm(true, off);
  emit("add");
  r = temp(int_type(K::U32));
  store(r);
  r.t = t;
  r.indirect = true;
  return r;
}

Type Compiler::check_index(Expr& e) {
  Expr& base = *e.a[0];
  if (base.k == EK::Name && is_object(base.s)) {
    error(e.loc, "select an object with '" + base.s + "[n].member'");
    return Type{};
  }
  const Type bt = type_of(base);
  const Type it = type_of(*e.a[1]);
  if (bt.k == K::Void || it.k == K::Void) return Type{};
  if (bt.k != K::Array) {
    error(e.loc, "only arrays can be indexed; this is " + bt.name());
    return Type{};
  }
  if (!it.integer() && it.k != K::Enum) {
    error(e.a[1]->loc, "an index must be an integer, found " + it.name());
    return Type{};
  }
  if (auto cv = info_[e.a[1].get()].cv; cv && (*cv < 0 || *cv >= bt.len)) {
    error(e.a[1]->loc, "index " + std::to_string(*cv) + " is outside " + bt.name());
    return Type{};
  }
  return note(e, *bt.elem).t;
}

// An array element or a structure field: the base's place, moved.
std::optional<Place> Compiler::element_place(Expr& e) {
  Expr& base = *e.a[0];
  const auto bp = memory_place(base);
  if (!bp) return std::nullopt;
  const Type t = info_[&e].t;
  if (e.k == EK::Member) {
    const Field* f = bp->t.st->find(e.s);
    return offset_place(*bp, f->offset, t);
  }
  Expr& ix = *e.a[1];
  const uint32_t size = t.size();
  if (auto cv = info_[&ix].cv) return offset_place(*bp, static_cast<uint32_t>(*cv) * size, t);
  // A = index, checked: an index outside the array halts the VM (in a
  // debug build it stops there) and element 0 is used.
  gen(ix);
  const std::string ok = label();
  load_imm(true, bp->t.len);
  emit("cmp");
  emit("jlo " + ok);
  emit("sys8 " + std::to_string(SC_HALT));
  load_imm(false, 0);
  place_label(ok);
  if (size != 1) {
    load_imm(true, size);
    emit("mul");
  }
  if (bp->indirect) emit("ldb.32 " + bp->addr);
  else emit("ldb.32 #" + bp->addr);
  emit("add");
  Place r = temp(int_type(K::U32));
  store(r);
  r.t = t;
  r.indirect = true;
  return r;
}

// The memory place of a variable, element or field (not reported as
// written: for reading).
std::optional<Place> Compiler::memory_place(Expr& e) {
  if (e.k == EK::Name) {
    if (Var* v = info_[&e].var) return v->place;
    return std::nullopt;
  }
  if (e.k == EK::Index || (e.k == EK::Member && info_[&e].field)) return element_place(e);
  return std::nullopt;
}

bool Compiler::is_lvalue(Expr& e) {
  if (e.k == EK::Name) return info_[&e].var != nullptr;
  if (e.k == EK::Index) return is_lvalue(*e.a[0]);
  if (e.k == EK::Member) return info_[&e].field && is_lvalue(*e.a[0]);
  return false;
}

Var* Compiler::root_var(Expr& e) {
  if (e.k == EK::Name) return info_[&e].var;
  if ((e.k == EK::Index || e.k == EK::Member) && !e.a.empty()) return root_var(*e.a[0]);
  return nullptr;
}

// Does `e` read variable `v`, or call anything (which might)?
bool Compiler::touches(Expr& e, const Var* v) {
  if (e.k == EK::Call) return true;
  if (e.k == EK::Member && info_[&e].sig) return true;
  if (e.k == EK::Name && info_[&e].var == v) return true;
  for (ExprP& x : e.a)
    if (touches(*x, v)) return true;
  return false;
}

// --- Objects: sock.num = 1, n = sock.rxlen, sock.send(), sock[2].send().

std::string Compiler::object_of(Expr& obj, Expr** selector) {
  *selector = nullptr;
  if (obj.k == EK::Name && is_object(obj.s)) return obj.s;
  if (obj.k == EK::Index && obj.a[0]->k == EK::Name && is_object(obj.a[0]->s)) {
    *selector = obj.a[1].get();
    return obj.a[0]->s;
  }
  return "";
}

Type Compiler::check_member(Expr& e) {
  Expr& obj = *e.a[0];
  if (obj.k == EK::Name && !find_var(obj.s)) {
    if (auto en = enums_.find(obj.s); en != enums_.end()) {
      Type t;
      t.k = K::Enum;
      t.en = &en->second;
      for (const auto& [n, v] : en->second.items)
        if (n == e.s) return note(e, t, v).t;
      std::vector<std::string> names;
      for (const auto& [n, v] : en->second.items) names.push_back(n);
      error(e.loc, "'" + obj.s + "' has no item '" + e.s + "'" + did_you_mean(e.s, names));
      return Type{};
    }
  }
  Expr* selector = nullptr;
  const std::string object = object_of(obj, &selector);
  if (!object.empty()) {
    if (selector) check_selector(object, *selector);
    const SyscallSignature* sig = find_member(object, e.s, assigning_ ? SyscallAccess::set : SyscallAccess::get);
    if (!sig && !assigning_) {
      // A call that only gives a result reads like a property.
      const SyscallSignature* c = find_member(object, e.s, SyscallAccess::call);
      if (c && c->params.size() == 1 && is_out(c->params[0].kind)) sig = c;
    }
    if (!sig) {
      if (find_member(object, e.s, SyscallAccess::call)) {
        error(e.loc, "'" + object + "." + e.s + "' is a method: call it with ( )");
      } else if (find_member(object, e.s, SyscallAccess::get)) {
        error(e.loc, "the property '" + object + "." + e.s + "' cannot be set");
      } else if (find_member(object, e.s, SyscallAccess::set)) {
        error(e.loc, "the property '" + object + "." + e.s + "' cannot be read");
      } else {
        error(e.loc, "'" + object + "' has no property '" + e.s + "'" + did_you_mean(e.s, members_of(object)));
      }
      return Type{};
    }
    info_[&e].sig = sig;
    if (sig->access != SyscallAccess::set) return note(e, result_type(sig->params[0].kind)).t;
    return note(e, value_type(sig->params[0].kind)).t;
  }
  const Type bt = type_of(obj);
  if (bt.k == K::Void) return bt;
  if (bt.k != K::Struct) {
    error(e.loc, "'." + e.s + "' needs a structure, an enumeration or an object; this is " + bt.name());
    return Type{};
  }
  const Field* f = bt.st->find(e.s);
  if (!f) {
    std::vector<std::string> names;
    for (const Field& x : bt.st->fields) names.push_back(x.name);
    error(e.loc, "'" + bt.name() + "' has no field '" + e.s + "'" + did_you_mean(e.s, names));
    return Type{};
  }
  info_[&e].field = true;
  return note(e, f->t).t;
}

void Compiler::check_selector(const std::string& object, Expr& sel) {
  const Type t = type_of(sel);
  if (!find_member(object, "num", SyscallAccess::set)) error(sel.loc, "'" + object + "' has no numbered objects to select");
  else if (t.k != K::Void && !t.integer()) error(sel.loc, "an object number must be an integer, found " + t.name());
}

void Compiler::select_object(const std::string& object, Expr& sel) {
  const SyscallSignature* num = find_member(object, "num", SyscallAccess::set);
  gen(sel);
  put_param(0, param_width(num->params[0].kind));
  sys(num->number);
}

// Arguments of a method: everything but a last "out" parameter, which is
// the call's value.
Type Compiler::check_method(Expr& e) {
  Expr& m = *e.a[0];
  Expr* selector = nullptr;
  const std::string object = object_of(*m.a[0], &selector);
  if (selector) check_selector(object, *selector);
  const SyscallSignature* sig = find_member(object, m.s, SyscallAccess::call);
  if (!sig) {
    if (find_member(object, m.s, SyscallAccess::get) || find_member(object, m.s, SyscallAccess::set))
      error(m.loc, "'" + object + "." + m.s + "' is a property: use it without ( )");
    else
      error(m.loc, "'" + object + "' has no method '" + m.s + "'" + did_you_mean(m.s, members_of(object)));
    for (size_t i = 1; i < e.a.size(); ++i) type_of(*e.a[i]);
    return Type{};
  }
  return check_syscall_args(e, *sig, object + "." + m.s);
}

Type Compiler::check_syscall_args(Expr& e, const SyscallSignature& sig, const std::string& name) {
  info_[&e].sig = &sig;
  const size_t n = sig.params.size();
  const bool returns = n > 0 && is_out(sig.params[n - 1].kind);
  const size_t wanted = returns ? n - 1 : n;
  const size_t given = e.a.size() - 1;
  if (given != wanted) {
    std::string list;
    for (size_t i = 0; i < wanted; ++i)
      list += std::string(i ? ", " : "") + std::string(param_kind_text(sig.params[i].kind)) + " " +
              std::string(sig.params[i].name);
    error(e.loc, "'" + name + "' takes " + std::to_string(wanted) + " argument" + (wanted == 1 ? "" : "s") + " (" +
                     list + "), given " + std::to_string(given));
    for (size_t i = 1; i < e.a.size(); ++i) type_of(*e.a[i]);
    return Type{};
  }
  for (size_t i = 0; i < wanted; ++i) {
    Expr& a = *e.a[i + 1];
    const ParamKind k = sig.params[i].kind;
    const std::string what = "argument " + std::to_string(i + 1) + " of '" + name + "'";
    const bool wants_place = is_out(k) || k == ParamKind::inout_str || k == ParamKind::addr;
    if (wants_place) assigning_ = true;
    const Type t = type_of(a);
    assigning_ = false;
    if (t.k == K::Void) continue;
    if (wants_place) {
      if (!is_lvalue(a)) {
        if (k == ParamKind::addr && t.integer()) continue;  // an address worked out as a number
        error(a.loc, what + " must be a variable (the call writes it)");
        continue;
      }
      if (Var* v = root_var(a)) v->written = v->read = true;
      if ((k == ParamKind::inout_str || k == ParamKind::out_str) && t.k != K::Str)
        error(a.loc, what + ": expected a string, found " + t.name());
      continue;
    }
    if (k == ParamKind::str) {
      if (t.k != K::Str) error(a.loc, what + ": expected a string, found " + t.name());
      continue;
    }
    if (k == ParamKind::ref_u32) {
      if (!(t.integer() || t.k == K::Float)) error(a.loc, what + ": expected a 32-bit value, found " + t.name());
      continue;
    }
    if (!(t.integer() || t.k == K::Bool || t.k == K::Enum))
      error(a.loc, what + ": expected " + std::string(param_kind_text(k)) + ", found " + t.name());
    else if (auto cv = info_[&a].cv; cv && t.k == K::Lit && !fits(*cv, value_type(k).k))
      error(a.loc, "value " + std::to_string(*cv) + " does not fit " + std::string(param_kind_text(k)));
  }
  return note(e, returns ? result_type(sig.params[n - 1].kind) : Type{}).t;
}

// Lays out the parameter area and calls. `args` are the source arguments
// (without the returned result); `result` receives a last "out" parameter.
void Compiler::gen_syscall(const SyscallSignature& sig, std::vector<Expr*> args, const std::optional<Place>& result,
                           const std::string& object, Expr* selector) {
  // First everything that needs code of its own (it may use the parameter
  // area), then the area, then the call.
  std::vector<Operand> ops;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    const ParamKind k = sig.params[i].kind;
    if (i >= args.size()) {
      ops.push_back(Operand::at(*result));
      continue;
    }
    Expr& a = *args[i];
    const Type t = info_[&a].t;
    if (is_out(k) || k == ParamKind::inout_str || (k == ParamKind::addr && is_lvalue(a))) {
      ops.push_back(Operand::at(*memory_place(a)));
    } else if (k == ParamKind::str) {
      ops.push_back(Operand::at(string_value(a)));
    } else if (k == ParamKind::ref_u32) {
      if (is_lvalue(a) && t.size() == 4 && t.k != K::Lit) {
        ops.push_back(Operand::at(*memory_place(a)));
      } else {
        Place p = temp(int_type(K::U32));
        gen(a);
        store(p);
        ops.push_back(Operand::at(p));
      }
    } else {
      ops.push_back(value_operand(a));
    }
  }
  if (selector) select_object(object, *selector);
  for (size_t i = 0; i < sig.params.size(); ++i) {
    operand_to_a(ops[i]);
    put_param(sig.params[i].offset, param_width(sig.params[i].kind));
  }
  sys(sig.number);
}

Compiler::Operand Compiler::value_operand(Expr& a) {
  const Info& in = info_[&a];
  if (in.cv) return Operand::num(static_cast<uint32_t>(*in.cv));
  if (simple(a)) return Operand::val(in.var->place);
  Place p = temp(in.t.k == K::Lit ? int_type(K::U32) : in.t);
  gen(a);
  store(p);
  return Operand::val(p);
}

void Compiler::operand_to_a(const Operand& o) {
  switch (o.k) {
    case Operand::immediate: return load_imm(false, o.imm);
    case Operand::value: return load(false, o.place);
    case Operand::address: return addr_to_a(o.place);
    case Operand::immediate_label: return emit("ldi " + o.label);
  }
}

void Compiler::put_param(uint32_t offset, uint32_t width) {
  emit(std::string(width == 1 ? "sta.8 " : width == 2 ? "sta.16 " : "sta.32 ") + std::to_string(offset));
  params_ = std::max(params_, offset + width);
}

void Compiler::sys(uint16_t number) { emit((number < 256 ? "sys8 " : "sys16 ") + std::to_string(number)); }

// Calls a system call on places and immediates alone.
void Compiler::sys_places(uint16_t number, const std::vector<Operand>& ops) {
  const SyscallSignature* sig = syscall_signature(number);
  for (size_t i = 0; i < ops.size(); ++i) {
    operand_to_a(ops[i]);
    put_param(sig->params[i].offset, param_width(sig->params[i].kind));
  }
  sys(number);
}

void Compiler::gen_property_get(Expr& e) {
  Info& in = info_[&e];
  Expr* selector = nullptr;
  const std::string object = object_of(*e.a[0], &selector);
  Place r = in.t.k == K::Str ? string_temp(in.t.cap) : temp(in.t);
  gen_syscall(*in.sig, {}, r, object, selector);
  load(false, r);
}

// --- Strings

Place Compiler::string_temp(uint32_t cap) {
  Place p = temp(str_type(cap));
  load_imm(false, cap << 8);
  emit("sta.16 " + p.addr);
  return p;
}

std::string Compiler::literal_label(const std::string& text) {
  auto it = literals_.find(text);
  if (it != literals_.end()) return it->second;
  const std::string l = "_s" + std::to_string(literals_.size());
  literals_[text] = l;
  rdata_.push_back(l + ": .vstr " + asm_text(text) + ", " + std::to_string(std::max<size_t>(1, text.size())));
  return l;
}

// A place holding the string's value: the variable itself, or a temporary.
Place Compiler::string_value(Expr& e) {
  if (is_lvalue(e)) return *memory_place(e);
  const Info& in = info_[&e];
  Place t = string_temp(e.k == EK::Str ? std::max<uint32_t>(1, in.t.cap) : 255);
  gen_str_into(t, e, nullptr);
  return t;
}

// `root` is dst's own variable (nullptr: a fresh temporary that nothing
// reads): a value that reads it before it is complete is built in a
// temporary first.
void Compiler::gen_str_into(const Place& dst, Expr& e, const Var* root) {
  Info& in = info_[&e];
  if (in.t.k == K::Void) return;
  const bool lval = is_lvalue(e);
  if (lval) {
    const Place src = *memory_place(e);
    if (src.addr == dst.addr && src.indirect == dst.indirect) return;
    return sys_places(SC_STRCPY, {Operand::at(dst), Operand::at(src)});
  }
  if (e.k == EK::Str) {
    if (e.s.empty()) {
      load_imm(false, 0);
      emit(std::string("sta.8 ") + (dst.indirect ? "[" + dst.addr + "]" : dst.addr));
      return;
    }
    const std::string l = literal_label(e.s);
    return sys_places(SC_STRLOAD, {Operand::at(dst), Operand::lbl(l)});
  }
  if (e.k == EK::Binary && e.s == "+") {
    std::vector<Expr*> parts;
    std::function<void(Expr&)> flat = [&](Expr& x) {
      if (x.k == EK::Binary && x.s == "+" && info_[&x].t.k == K::Str) {
        flat(*x.a[0]);
        flat(*x.a[1]);
      } else {
        parts.push_back(&x);
      }
    };
    flat(e);
    bool alias = false;
    if (root)
      for (Expr* part : parts) alias |= touches(*part, root);
    // s = s + t + u appends to s in place.
    const bool starts_with_dst = root && parts[0]->k == EK::Name && info_[parts[0]].var == root &&
                                 !dst.indirect && root->place.addr == dst.addr;
    bool rest_alias = false;
    if (root)
      for (size_t i = 1; i < parts.size(); ++i) rest_alias |= touches(*parts[i], root);
    if (alias && !(starts_with_dst && !rest_alias)) {
      const uint32_t mark = fn_->top;
      Place t = string_temp(255);
      gen_str_into(t, e, nullptr);
      sys_places(SC_STRCPY, {Operand::at(dst), Operand::at(t)});
      fn_->top = mark;
      return;
    }
    if (!starts_with_dst) gen_str_into(dst, *parts[0], root);
    for (size_t i = 1; i < parts.size(); ++i) {
      const uint32_t mark = fn_->top;
      const Place src = string_value(*parts[i]);
      sys_places(SC_STRCAT, {Operand::at(dst), Operand::at(src)});
      fn_->top = mark;
    }
    return;
  }
  if (e.k == EK::Call && in.callee) {
    gen_call(e);
    return sys_places(SC_STRCPY, {Operand::at(dst), Operand::at(in.callee->ret_place)});
  }
  if (e.k == EK::Call && (in.sig || in.builtin)) {
    // Straight into dst unless an argument reads it.
    bool alias = false;
    if (root)
      for (size_t i = 1; i < e.a.size(); ++i) alias |= touches(*e.a[i], root);
    if (alias) {
      const uint32_t mark = fn_->top;
      Place t = string_temp(255);
      gen_str_call(t, e);
      sys_places(SC_STRCPY, {Operand::at(dst), Operand::at(t)});
      fn_->top = mark;
      return;
    }
    return gen_str_call(dst, e);
  }
  if (e.k == EK::Member && in.sig) {
    Expr* selector = nullptr;
    const std::string object = object_of(*e.a[0], &selector);
    return gen_syscall(*in.sig, {}, dst, object, selector);
  }
  error(e.loc, "this string expression has no code");
}

// A call whose value is a string (a method, or str(), hex(), left() ...).
void Compiler::gen_str_call(const Place& dst, Expr& e) {
  Info& in = info_[&e];
  if (in.sig) {
    Expr* selector = nullptr;
    std::string object;
    if (e.a[0]->k == EK::Member) object = object_of(*e.a[0]->a[0], &selector);
    std::vector<Expr*> args;
    for (size_t i = 1; i < e.a.size(); ++i) args.push_back(e.a[i].get());
    return gen_syscall(*in.sig, args, dst, object, selector);
  }
  gen_builtin(e, &dst);
}

// Comparison of two strings: strcmp's result as -1, 0 or 1, compared with 0.
void Compiler::gen_str_compare(Expr& l, Expr& r) {
  const uint32_t mark = fn_->top;
  const Place a = string_value(l);
  const Place b = string_value(r);
  Place res = temp(int_type(K::S8));
  sys_places(SC_STRCMP, {Operand::at(a), Operand::at(b), Operand::at(res)});
  load(false, res);
  load_imm(true, 0);
  emit("cmp");
  fn_->top = mark;
}

// --- Floats: the bits travel in A; the arithmetic is done by system calls
// on places.

Place Compiler::float_place(Expr& e) {
  const Type t = info_[&e].t;
  if (t.k == K::Float && is_lvalue(e)) return *memory_place(e);
  Place p = temp(int_type(K::Float));
  gen_float(e);
  store(p);
  return p;
}

void Compiler::gen_float(Expr& e) {
  const Info& in = info_[&e];
  if (in.t.k != K::Float) {
    // An integer made a float.
    const uint32_t mark = fn_->top;
    Place i = temp(int_type(K::U32));
    gen(e);
    store(i);
    Place r = temp(int_type(K::Float));
    const bool is_signed = in.t.is_signed() || (in.t.k == K::Lit && in.cv && *in.cv < 0);
    sys_places(is_signed ? SC_LTOF : SC_ULTOF, {Operand::at(i), Operand::at(r)});
    load(false, r);
    fn_->top = mark;
    return;
  }
  gen(e);
}

void Compiler::gen_float_binary(Expr& e) {
  const uint32_t mark = fn_->top;
  const Place a = float_place_any(*e.a[0]);
  const Place b = float_place_any(*e.a[1]);
  Place r = temp(int_type(K::Float));
  const uint16_t n = e.s == "+" ? SC_FADD : e.s == "-" ? SC_FSUB : e.s == "*" ? SC_FMUL : SC_FDIV;
  sys_places(n, {Operand::at(a), Operand::at(b), Operand::at(r)});
  load(false, r);
  fn_->top = mark;
}

// Either operand of a float operation: floats as they are, integers made floats.
Place Compiler::float_place_any(Expr& e) {
  if (info_[&e].t.k == K::Float) return float_place(e);
  Place p = temp(int_type(K::Float));
  gen_float(e);
  store(p);
  return p;
}

void Compiler::gen_float_compare(Expr& l, Expr& r) {
  const uint32_t mark = fn_->top;
  const Place a = float_place_any(l);
  const Place b = float_place_any(r);
  sys_places(SC_FCMP, {Operand::at(a), Operand::at(b)});
  fn_->top = mark;
}

// --- Built-in functions

Type Compiler::check_builtin(Expr& e, const std::string& name) {
  const size_t n = e.a.size() - 1;
  std::vector<Type> t;
  for (size_t i = 1; i < e.a.size(); ++i) t.push_back(type_of(*e.a[i]));
  for (const Type& x : t)
    if (x.k == K::Void) return Type{};
  auto want = [&](size_t count) {
    if (n == count) return true;
    error(e.loc, "'" + name + "' takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") + ", given " + std::to_string(n));
    return false;
  };
  auto want_str = [&](size_t i) {
    if (t[i].k == K::Str) return true;
    error(e.a[i + 1]->loc, "argument " + std::to_string(i + 1) + " of '" + name + "' must be a string, found " + t[i].name());
    return false;
  };
  auto want_int = [&](size_t i) {
    if (t[i].integer()) return true;
    error(e.a[i + 1]->loc, "argument " + std::to_string(i + 1) + " of '" + name + "' must be an integer, found " + t[i].name());
    return false;
  };
  info_[&e].builtin = true;
  if (name == "len") {
    if (want(1) && want_str(0)) return note(e, int_type(K::U8)).t;
  } else if (name == "str") {
    if (want(1) && (t[0].numeric() || (error(e.a[1]->loc, "'str' needs a number, found " + t[0].name()), false)))
      return note(e, str_type(255)).t;
  } else if (name == "hex" || name == "bin") {
    if (want(1) && want_int(0)) return note(e, str_type(255)).t;
  } else if (name == "val") {
    if (want(1) && want_str(0)) return note(e, int_type(K::S32)).t;
  } else if (name == "float") {
    if (want(1) && (t[0].numeric() || t[0].k == K::Str ||
                    (error(e.a[1]->loc, "'float' needs a number or a string, found " + t[0].name()), false)))
      return note(e, int_type(K::Float)).t;
  } else if (name == "left" || name == "right") {
    if (want(2) && want_str(0) && want_int(1)) {
      info_[&e].sig = syscall_signature(name == "left" ? "p2_sc_left" : "p2_sc_right");
      return note(e, str_type(255)).t;
    }
  } else if (name == "mid") {
    if (want(3) && want_str(0) && want_int(1) && want_int(2)) {
      info_[&e].sig = syscall_signature("p2_sc_mid");
      return note(e, str_type(255)).t;
    }
  } else if (name == "chr") {
    if (want(1) && want_int(0)) {
      info_[&e].sig = syscall_signature("p2_sc_chr");
      return note(e, str_type(1)).t;
    }
  } else if (name == "asc") {
    if (want(1) && want_str(0)) {
      info_[&e].sig = syscall_signature("p2_sc_asc");
      return note(e, int_type(K::U8)).t;
    }
  } else if (name == "find") {
    if (want(2) && want_str(0) && want_str(1)) return note(e, int_type(K::U8)).t;
  }
  return Type{};
}

bool Compiler::is_builtin(const std::string& name) const {
  static const std::set<std::string> names = {"len", "str", "hex", "bin", "val", "float", "left", "right", "mid", "chr", "asc", "find"};
  return names.count(name) > 0;
}

// Integer-valued built-ins (A), or string-valued ones into `dst`.
void Compiler::gen_builtin(Expr& e, const Place* dst) {
  Info& in = info_[&e];
  const std::string& name = e.a[0]->s;
  Expr& x = *e.a[1];
  const uint32_t mark = fn_->top;
  if (in.sig) {  // left, right, mid, chr, asc: the table's own layout
    std::vector<Expr*> args;
    for (size_t i = 1; i < e.a.size(); ++i) args.push_back(e.a[i].get());
    if (dst) {
      gen_syscall(*in.sig, args, *dst, "", nullptr);
    } else {
      Place r = temp(in.t);
      gen_syscall(*in.sig, args, r, "", nullptr);
      load(false, r);
    }
    fn_->top = mark;
    return;
  }
  if (name == "len") {
    const Place s = string_value(x);
    emit(std::string("lda.u8 ") + (s.indirect ? "[" + s.addr + "]" : s.addr));
  } else if (name == "str" || name == "hex" || name == "bin") {
    const Type t = info_[&x].t;
    if (t.k == K::Float) {
      const Place f = float_place(x);
      sys_places(SC_FSTR, {Operand::at(f), Operand::at(*dst)});
    } else {
      Place v = temp(int_type(K::U32));
      gen(x);
      store(v);
      const bool is_signed = t.is_signed() || (t.k == K::Lit && in.cv.value_or(0) < 0) || (t.k == K::Lit && info_[&x].cv && *info_[&x].cv < 0);
      const uint16_t n = name == "hex" ? SC_LHEX : name == "bin" ? SC_LBIN : is_signed ? SC_LSTRI : SC_LSTR;
      sys_places(n, {Operand::at(v), Operand::at(*dst)});
    }
  } else if (name == "val") {
    const Place s = string_value(x);
    Place r = temp(int_type(K::S32));
    sys_places(SC_LVAL, {Operand::at(s), Operand::at(r)});
    load(false, r);
  } else if (name == "float") {
    if (info_[&x].t.k == K::Str) {
      const Place s = string_value(x);
      Place r = temp(int_type(K::Float));
      sys_places(SC_STRTOF, {Operand::at(s), Operand::at(r)});
      load(false, r);
    } else {
      gen_float(x);
    }
  } else if (name == "find") {
    const Place s = string_value(x);
    const Place f = string_value(*e.a[2]);
    Place r = temp(int_type(K::U8));
    sys_places(syscall_signature("p2_sc_instr")->number, {Operand::num(1),
                                                           Operand::at(s),
                                                           Operand::at(f),
                                                           Operand::num(1),
                                                           Operand::at(r)});
    load(false, r);
  }
  fn_->top = mark;
}

// A float converted to an integer type: truncated toward zero, saturated
// at the 32-bit limits, then cut to the width.
void Compiler::gen_float_to_int(Expr& x) {
  const uint32_t mark = fn_->top;
  const Place f = float_place(x);
  Place r = temp(int_type(K::S32));
  sys_places(SC_LROUND, {Operand::at(f), Operand::at(r)});
  load(false, r);
  fn_->top = mark;
}

void Compiler::gen_float_literal(double d) { load_imm(false, float_bits(d)); }

// --- Aggregates

// Sets the capacity (and an empty length) of every string inside a place.
void Compiler::init_strings(const Place& p, const Type& t) {
  if (t.k == K::Str) {
    load_imm(false, t.cap << 8);
    emit("sta.16 " + p.addr);
  } else if (t.k == K::Array) {
    for (uint32_t i = 0; i < t.len; ++i) init_strings(offset_place(p, i * t.elem->size(), *t.elem), *t.elem);
  } else if (t.k == K::Struct) {
    for (const Field& f : t.st->fields) init_strings(offset_place(p, f.offset, f.t), f.t);
  }
}

bool Compiler::has_strings(const Type& t) const {
  if (t.k == K::Str) return true;
  if (t.k == K::Array) return has_strings(*t.elem);
  if (t.k == K::Struct)
    for (const Field& f : t.st->fields)
      if (has_strings(f.t)) return true;
  return false;
}

void Compiler::copy_aggregate(const Place& dst, const Place& src, uint32_t size) {
  sys_places(SC_MEMCPY, {Operand::at(dst), Operand::at(src), Operand::num(size)});
}

void Compiler::declare_struct(StructDecl& sd) {
  if (structs_.count(sd.name) || enums_.count(sd.name)) error(sd.loc, "'" + sd.name + "' is already a type");
  StructInfo& st = structs_[sd.name];
  st.name = sd.name;
  for (Param& p : sd.fields) {
    if (st.find(p.name)) error(p.loc, "'" + sd.name + "' already has a field '" + p.name + "'");
    if (p.type.name == sd.name) {
      error(p.type.loc, "a structure cannot hold itself");
      continue;
    }
    const Type t = resolve_type(p.type);
    st.fields.push_back({p.name, t, st.size, p.loc});
    st.size += t.size();
  }
  if (st.size == 0) st.size = 1;
}

// --- switch: a chain of compares, or the jump-table call for many cases.

void Compiler::gen_switch(Stmt& s) {
  const Type t = type_of(*s.value);
  if (t.k == K::Void) return;
  if (!t.integer() && t.k != K::Enum) return error(s.value->loc, "'switch' needs an integer or an enumeration, found " + t.name());
  struct Entry {
    int64_t key;
    size_t c;
  };
  std::vector<Entry> entries;
  int default_case = -1;
  std::set<int64_t> seen;
  for (size_t i = 0; i < s.cases.size(); ++i) {
    SwitchCase& c = s.cases[i];
    if (c.values.empty()) {
      if (default_case >= 0) error(c.loc, "'switch' has one 'default'");
      default_case = static_cast<int>(i);
    }
    for (ExprP& v : c.values) {
      const Type vt = type_of(*v);
      if (vt.k == K::Void) continue;
      const auto cv = info_[v.get()].cv;
      if (!cv) {
        error(v->loc, "a case value must be a constant");
        continue;
      }
      if (t.k == K::Enum ? !same_type(t, vt) : !vt.integer()) {
        error(v->loc, "case value: expected " + t.name() + ", found " + vt.name());
        continue;
      }
      const int64_t key = static_cast<uint32_t>(*cv);
      if (!seen.insert(key).second) error(v->loc, "case " + std::to_string(*cv) + " appears twice");
      entries.push_back({key, i});
    }
  }
  const uint32_t mark = fn_->top;
  std::vector<std::string> labels;
  for (size_t i = 0; i < s.cases.size(); ++i) labels.push_back(label());
  const std::string end = label();
  const std::string fallback = default_case >= 0 ? labels[default_case] : end;
  const bool table = entries.size() >= 8 &&
                     std::all_of(entries.begin(), entries.end(), [](const Entry& x) { return x.key <= 0xFFFF; });
  if (table) {
    // The table: default target, count, then key and target in key order;
    // targets count from the instruction after the call.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    const std::string tbl = "_jt" + std::to_string(label_counter_++), back = label();
    gen(*s.value);
    put_param(0, 2);
    emit("ldi " + tbl);
    put_param(2, 4);
    sys(SC_JMPTBL);
    place_label(back);
    emit("jmp " + fallback);
    rdata_.push_back(tbl + ": .u16 0, " + std::to_string(entries.size()));
    for (const Entry& x : entries) rdata_.push_back("        .u16 " + std::to_string(x.key) + ", " + labels[x.c] + " - " + back);
  } else {
    if (simple(*s.value)) gen_simple(false, *s.value);
    else gen(*s.value);
    for (const Entry& x : entries) {
      load_imm(true, static_cast<uint32_t>(x.key));
      emit("cmp");
      emit("jz " + labels[x.c]);
    }
    emit("jmp " + fallback);
  }
  fn_->top = mark;
  for (size_t i = 0; i < s.cases.size(); ++i) {
    place_label(labels[i]);
    gen_block(s.cases[i].body);
    emit("jmp " + end);
  }
  place_label(end);
}

}  // namespace zlang
