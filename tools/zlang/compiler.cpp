// Checks the modules and lowers them to Zelk assembly.
//
// Data: globals are variables of their own; each function and handler has a
// static frame (parameters, locals and expression temporaries at fixed
// addresses), so every access is a direct load or store. A call to a
// function of the caller's own cycle of calls (recursion) saves the live
// part of the caller's frame on the frame stack first and restores it after.
#include "tools/zlang/compiler.h"

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

namespace zlang {
namespace {

const std::map<std::string, K> scalar_names = {{"u8", K::U8},   {"u16", K::U16}, {"u32", K::U32},
                                               {"s8", K::S8},   {"s16", K::S16}, {"s32", K::S32},
                                               {"bool", K::Bool}, {"float", K::Float}};

struct EventDef {
  int code;
  int data_bytes;
};

const std::map<std::string, EventDef>& events() {
  static const std::map<std::string, EventDef> table = [] {
    std::map<std::string, EventDef> m;
#define ZELK_EVENT(code, byte, name, ...) m[std::string(#name).substr(3)] = {code, (byte) >> 6};
#include "vm/event_codes.def"
#undef ZELK_EVENT
    m.erase("events_end");  // "doevents_end" is internal
    return m;
  }();
  return table;
}

// Edits between two names, a swap of neighbours counting as one.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

int64_t wrap32(int64_t v, bool is_signed) {
  const uint32_t u = static_cast<uint32_t>(v);
  return is_signed ? static_cast<int64_t>(static_cast<int32_t>(u)) : static_cast<int64_t>(u);
}

bool has_call(const Expr& e) {
  if (e.k == EK::Call) return true;
  for (const ExprP& x : e.a)
    if (has_call(*x)) return true;
  return false;
}

}  // namespace

// --- Diagnostics

void Compiler::error(Loc loc, const std::string& msg) { errors_.push_back({files_[loc.file], loc.line, loc.col, msg}); }
void Compiler::warning(Loc loc, const std::string& msg) {
  warnings_.push_back({files_[loc.file], loc.line, loc.col, msg});
}

std::string Compiler::did_you_mean(const std::string& name, const std::vector<std::string>& candidates) const {
  std::string best;
  size_t best_d = std::max<size_t>(1, name.size() / 3) + 1;
  for (const std::string& c : candidates) {
    const size_t d = edit_distance(name, c);
    if (d < best_d) {
      best_d = d;
      best = c;
    }
  }
  return best.empty() ? "" : "; did you mean '" + best + "'?";
}

std::vector<std::string> Compiler::visible_names() const {
  std::vector<std::string> out;
  for (const auto& scope : scopes_)
    for (const auto& [n, v] : scope) out.push_back(n);
  for (const auto& [n, g] : globals_) out.push_back(n);
  for (const auto& [n, c] : consts_) out.push_back(n);
  for (const auto& [n, f] : fns_) out.push_back(n);
  for (const auto& [n, e] : enums_) out.push_back(n);
  return out;
}

// --- Emission

std::string Compiler::label() { return "_L" + std::to_string(label_counter_++); }
void Compiler::emit(const std::string& line) { code_.push_back("        " + line); }
void Compiler::place_label(const std::string& l) { code_.push_back(l + ":"); }

void Compiler::load_imm(bool into_b, uint32_t v) {
  const std::string r = into_b ? "ldb" : "lda";
  const int32_t s = static_cast<int32_t>(v);
  if (v <= 0xFF) emit(r + ".u8 #" + std::to_string(v));
  else if (v <= 0xFFFF) emit(r + ".u16 #" + std::to_string(v));
  else if (s >= -128 && s < 0) emit(r + ".s8 #" + std::to_string(s));
  else if (s >= -32768 && s < 0) emit(r + ".s16 #" + std::to_string(s));
  else if (into_b) emit("ldb.32 #" + std::to_string(v));
  else emit("ldi " + std::to_string(v));
}

std::string Compiler::load_op(bool into_b, const Type& t) const {
  const std::string r = into_b ? "ldb" : "lda";
  switch (t.size()) {
    case 1: return r + (t.is_signed() ? ".s8" : ".u8");
    case 2: return r + (t.is_signed() ? ".s16" : ".u16");
    default: return r + ".32";
  }
}

void Compiler::load(bool into_b, const Place& p) {
  emit(load_op(into_b, p.t) + " " + (p.indirect ? "[" + p.addr + "]" : p.addr));
}

void Compiler::store(const Place& p) {
  const uint32_t sz = p.t.size();
  emit(std::string(sz == 1 ? "sta.8" : sz == 2 ? "sta.16" : "sta.32") + " " +
       (p.indirect ? "[" + p.addr + "]" : p.addr));
}

// --- Frames

std::string Compiler::frame_addr(uint32_t off) const { return fn_->frame + " + " + std::to_string(off); }

uint32_t Compiler::alloc(uint32_t size) {
  // No padding: the VM reads unaligned values, and a handler's parameters
  // must lie packed as the event's data bytes.
  const uint32_t at = fn_->top;
  fn_->top += size;
  fn_->size = std::max(fn_->size, fn_->top);
  return at;
}

Place Compiler::temp(const Type& t) {
  Place p;
  p.t = t;
  p.addr = frame_addr(alloc(t.size()));
  return p;
}

// --- Types

Type Compiler::resolve_type(const TypeSyntax& ts) {
  Type t;
  if (auto it = scalar_names.find(ts.name); it != scalar_names.end()) {
    t.k = it->second;
  } else if (ts.name == "string") {
    t.k = K::Str;
    t.cap = 32;
    if (ts.capacity) {
      const auto v = const_int(*ts.capacity);
      if (v && (*v < 1 || *v > 255)) error(ts.capacity->loc, "a string's capacity is 1 to 255");
      else if (v) t.cap = static_cast<uint32_t>(*v);
    }
  } else if (auto st = structs_.find(ts.name); st != structs_.end()) {
    t.k = K::Struct;
    t.st = &st->second;
  } else if (auto en = enums_.find(ts.name); en != enums_.end()) {
    t.k = K::Enum;
    t.en = &en->second;
  } else {
    std::vector<std::string> names;
    for (const auto& [n, k] : scalar_names) names.push_back(n);
    names.push_back("string");
    for (const auto& [n, s] : structs_) names.push_back(n);
    for (const auto& [n, e] : enums_) names.push_back(n);
    error(ts.loc, "unknown type '" + ts.name + "'" + did_you_mean(ts.name, names));
    t.k = K::U32;
  }
  for (auto it = ts.dims.rbegin(); it != ts.dims.rend(); ++it) {
    const auto n = const_int(**it);
    Type arr;
    arr.k = K::Array;
    arr.len = 1;
    if (n && (*n < 1 || *n > 65535)) error((*it)->loc, "an array has 1 to 65535 elements");
    else if (n) arr.len = static_cast<uint32_t>(*n);
    arr.elem = std::make_shared<Type>(t);
    t = arr;
  }
  if (t.size() > 60000) error(ts.loc, "type '" + t.name() + "' is too large for data memory");
  return t;
}

std::optional<int64_t> Compiler::const_int(Expr& e) {
  const Type t = type_of(e);
  const Info& in = info_[&e];
  if (!t.integer() || !in.cv) {
    if (t.k != K::Void) error(e.loc, "a constant integer is needed here");
    return std::nullopt;
  }
  return in.cv;
}

// The type both integer operands are widened to: u32 when either is u32,
// else s32 when either is signed, else u32; two constants stay constant.
Type Compiler::promote(const Type& a, const Type& b) const {
  if (a.k == K::Lit && b.k == K::Lit) return int_type(K::Lit);
  if (a.k == K::U32 || b.k == K::U32) return int_type(K::U32);
  if (a.is_signed() || b.is_signed()) return int_type(K::S32);
  return int_type(K::U32);
}

// Can a value of type `from` (constant `cv`) be stored in `to`? Reports
// the error at `loc` when not.
bool Compiler::assignable(const Type& to, const Type& from, const std::optional<int64_t>& cv, Loc loc,
                          const std::string& what) {
  if (from.k == K::Void && errors_.size() > 0) return false;  // already reported
  if (to.integer() && from.integer()) {
    if (cv && from.k == K::Lit && !fits(*cv, to.k)) {
      error(loc, "value " + std::to_string(*cv) + " does not fit " + to.name());
      return false;
    }
    return true;
  }
  if (to.k == K::Float && from.numeric()) return true;
  if (to.k == K::Str && from.k == K::Str) return true;
  if (same_type(to, from)) return true;
  error(loc, what + ": expected " + to.name() + ", found " + from.name());
  return false;
}

// --- Names

Var* Compiler::find_var(const std::string& name) {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
    if (auto v = it->find(name); v != it->end()) return v->second;
  if (auto g = globals_.find(name); g != globals_.end()) return g->second.get();
  return nullptr;
}

Var* Compiler::declare_local(const std::string& name, const Type& t, Loc loc, bool param) {
  if (scopes_.back().count(name)) error(loc, "'" + name + "' is already declared in this block");
  else if (consts_.count(name) || fns_.count(name)) error(loc, "'" + name + "' is already a constant or function");
  auto v = std::make_unique<Var>();
  v->name = name;
  v->t = t;
  v->loc = loc;
  v->param = param;
  v->place.t = t;
  v->place.addr = frame_addr(alloc(t.size()));
  Var* raw = v.get();
  fn_->vars.push_back(std::move(v));
  scopes_.back()[name] = raw;
  return raw;
}

void Compiler::open_scope() { scopes_.emplace_back(); }

void Compiler::close_scope() {
  for (const auto& [n, v] : scopes_.back()) {
    if (!v->read && !v->param && n != "_") {
      warning(v->loc, v->written ? "variable '" + n + "' is assigned but never used" : "unused variable '" + n + "'");
    }
  }
  scopes_.pop_back();
}

// --- Expression types

Compiler::Info& Compiler::note(Expr& e, const Type& t, std::optional<int64_t> cv) {
  Info& in = info_[&e];
  in.t = t;
  in.cv = cv;
  in.done = true;
  return in;
}

Type Compiler::type_of(Expr& e) {
  if (auto it = info_.find(&e); it != info_.end() && it->second.done) return it->second.t;
  const Type t = check(e);
  if (!info_[&e].done) note(e, t);
  return t;
}

Type Compiler::check(Expr& e) {
  switch (e.k) {
    case EK::Int: return note(e, int_type(K::Lit), e.i).t;
    case EK::Bool: return note(e, int_type(K::Bool), e.i).t;
    case EK::Float: return note(e, int_type(K::Float)).t;
    case EK::Str: {
      Type t;
      t.k = K::Str;
      t.cap = static_cast<uint32_t>(e.s.size());
      if (e.s.size() > 255) error(e.loc, "a text holds at most 255 characters");
      return note(e, t).t;
    }
    case EK::Name: return check_name(e);
    case EK::Unary: return check_unary(e);
    case EK::Binary: return check_binary(e);
    case EK::Call: return check_call(e);
    case EK::Member: return check_member(e);
    case EK::Index: return check_index(e);
  }
  return Type{};
}

Type Compiler::check_name(Expr& e) {
  if (Var* v = find_var(e.s)) {
    info_[&e].var = v;
    if (!assigning_) v->read = true;
    return note(e, v->t).t;
  }
  if (auto c = consts_.find(e.s); c != consts_.end()) return note(e, c->second.t, c->second.v).t;
  if (fns_.count(e.s)) {
    error(e.loc, "'" + e.s + "' is a function: call it with ( )");
    return Type{};
  }
  error(e.loc, "unknown name '" + e.s + "'" + did_you_mean(e.s, visible_names()));
  return Type{};
}

Type Compiler::check_unary(Expr& e) {
  const Type t = type_of(*e.a[0]);
  const auto cv = info_[e.a[0].get()].cv;
  if (t.k == K::Void) return t;
  if (e.s == "not") {
    if (t.k != K::Bool) error(e.loc, "'not' needs a bool, found " + t.name());
    return note(e, int_type(K::Bool), cv ? std::optional<int64_t>(!*cv) : std::nullopt).t;
  }
  if (t.k == K::Float && e.s == "-") return note(e, t).t;  // the sign bit flipped
  if (!t.integer()) {
    error(e.loc, "'" + e.s + "' needs an integer, found " + t.name());
    return Type{};
  }
  const Type r = t.k == K::Lit ? t : promote(t, t);
  std::optional<int64_t> v;
  if (cv) v = wrap32(e.s == "-" ? -*cv : ~*cv, r.k != K::U32);
  return note(e, r, v).t;
}

Type Compiler::check_binary(Expr& e) {
  const std::string& op = e.s;
  const Type l = type_of(*e.a[0]);
  const Type r = type_of(*e.a[1]);
  if (l.k == K::Void || r.k == K::Void) return Type{};
  const auto lv = info_[e.a[0].get()].cv, rv = info_[e.a[1].get()].cv;
  if (op == "and" || op == "or") {
    if (l.k != K::Bool || r.k != K::Bool) {
      error(e.loc, "'" + op + "' needs bool operands, found " + l.name() + " and " + r.name());
      return Type{};
    }
    std::optional<int64_t> v;
    if (lv && rv) v = op == "and" ? (*lv && *rv) : (*lv || *rv);
    return note(e, int_type(K::Bool), v).t;
  }
  const bool comparison = op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
  if (l.integer() && r.integer()) {
    const Type p = promote(l, r);
    const bool is_signed = p.k != K::U32;
    std::optional<int64_t> v;
    if (lv && rv) {
      const int64_t a = wrap32(*lv, is_signed), b = wrap32(*rv, is_signed);
      if (op == "+") v = a + b;
      else if (op == "-") v = a - b;
      else if (op == "*") v = static_cast<int64_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
      else if (op == "/" || op == "%") {
        if (b == 0) {
          error(e.loc, "division by zero");
          v = 0;
        } else if (is_signed && a == INT32_MIN && b == -1) {
          v = op == "/" ? a : 0;
        } else {
          v = op == "/" ? a / b : a % b;
        }
      } else if (op == "&") v = a & b;
      else if (op == "|") v = a | b;
      else if (op == "^") v = a ^ b;
      else if (op == "<<") v = (b & 0xFF) >= 32 ? 0 : static_cast<int64_t>(static_cast<uint32_t>(a) << (b & 0xFF));
      else if (op == ">>") v = (b & 0xFF) >= 32 ? 0 : static_cast<int64_t>(static_cast<uint32_t>(a) >> (b & 0xFF));
      else if (op == "==") v = a == b;
      else if (op == "!=") v = a != b;
      else if (op == "<") v = a < b;
      else if (op == "<=") v = a <= b;
      else if (op == ">") v = a > b;
      else if (op == ">=") v = a >= b;
      if (v && !comparison) v = wrap32(*v, is_signed);
    }
    if (comparison) return note(e, int_type(K::Bool), v).t;
    return note(e, p, v).t;
  }
  if (l.k == K::Str && r.k == K::Str) {
    if (comparison) return note(e, int_type(K::Bool)).t;
    if (op == "+") {
      Type t = l;
      t.cap = std::min<uint32_t>(255, l.cap + r.cap);
      return note(e, t).t;
    }
  }
  if (l.numeric() && r.numeric() && (l.k == K::Float || r.k == K::Float)) {
    if (comparison) return note(e, int_type(K::Bool)).t;
    if (op == "+" || op == "-" || op == "*" || op == "/") return note(e, int_type(K::Float)).t;
  }
  if (comparison && (op == "==" || op == "!=") && (l.k == K::Bool || l.k == K::Enum) && same_type(l, r)) {
    std::optional<int64_t> v;
    if (lv && rv) v = (op == "==") == (*lv == *rv);
    return note(e, int_type(K::Bool), v).t;
  }
  error(e.loc, "'" + op + "' cannot combine " + l.name() + " and " + r.name());
  return Type{};
}

Type Compiler::check_call(Expr& e) {
  Expr& callee = *e.a[0];
  if (callee.k == EK::Member) {
    Expr* selector = nullptr;
    if (!object_of(*callee.a[0], &selector).empty()) return check_method(e);
  }
  if (callee.k != EK::Name) {
    error(e.loc, "only functions and methods can be called");
    return Type{};
  }
  const std::string& name = callee.s;
  auto f = fns_.find(name);
  if (f == fns_.end() && is_builtin(name)) return check_builtin(e, name);
  if (f == fns_.end()) {
    if (auto k = scalar_names.find(name); k != scalar_names.end() && k->second != K::Float && k->second != K::Bool) {
      // A conversion: u8(x) keeps the low 8 bits, s16(x) the low 16 as signed.
      if (e.a.size() != 2) {
        error(e.loc, "'" + name + "(...)' converts one value");
        return Type{};
      }
      const Type t = type_of(*e.a[1]);
      if (!t.integer() && t.k != K::Enum && t.k != K::Bool && t.k != K::Float) {
        if (t.k != K::Void) error(e.a[1]->loc, "cannot convert " + t.name() + " to " + name);
        return Type{};
      }
      std::optional<int64_t> v = info_[e.a[1].get()].cv;
      const Type r = int_type(k->second);
      if (v) {
        const uint32_t bits = r.size() * 8;
        uint64_t u = static_cast<uint32_t>(*v);
        if (bits < 32) u &= (1ull << bits) - 1;
        int64_t s = static_cast<int64_t>(u);
        if (r.is_signed() && bits < 64 && (u >> (bits - 1)) & 1) s = static_cast<int64_t>(u) - (int64_t{1} << bits);
        v = s;
      }
      return note(e, r, v).t;
    }
    std::vector<std::string> names;
    for (const auto& [n, fn] : fns_) names.push_back(n);
    for (const char* b : {"len", "str", "hex", "bin", "val", "float", "left", "right", "mid", "chr", "asc", "find"})
      names.push_back(b);
    error(callee.loc, "unknown function '" + name + "'" + did_you_mean(name, names));
    for (size_t i = 1; i < e.a.size(); ++i) type_of(*e.a[i]);
    return Type{};
  }
  Function& fn = *f->second;
  if (fn.decl->handler) {
    error(e.loc, "event handlers are not called");
    return Type{};
  }
  const size_t given = e.a.size() - 1;
  if (given != fn.params.size()) {
    error(e.loc, "'" + name + "' takes " + std::to_string(fn.params.size()) + " argument" +
                     (fn.params.size() == 1 ? "" : "s") + ", given " + std::to_string(given));
  }
  for (size_t i = 0; i < given; ++i) {
    const Type t = type_of(*e.a[i + 1]);
    if (i < fn.params.size())
      assignable(fn.params[i].t, t, info_[e.a[i + 1].get()].cv, e.a[i + 1]->loc,
                 "argument " + std::to_string(i + 1) + " of '" + name + "'");
  }
  info_[&e].callee = &fn;
  return note(e, fn.ret).t;
}

// --- Expression code: the value ends in A.

bool Compiler::simple(Expr& e) {
  const Info& in = info_[&e];
  if (in.cv) return true;
  return e.k == EK::Name && in.var && in.t.scalar();
}

void Compiler::gen_simple(bool into_b, Expr& e) {
  const Info& in = info_[&e];
  if (in.cv) return load_imm(into_b, static_cast<uint32_t>(*in.cv));
  load(into_b, in.var->place);
}

void Compiler::gen(Expr& e) {
  Info& in = info_[&e];
  if (in.t.k == K::Void && !in.callee && !in.sig) return;  // an error, already reported
  if (in.cv) return load_imm(false, static_cast<uint32_t>(*in.cv));
  if (in.t.k == K::Str || in.t.k == K::Array || in.t.k == K::Struct) {
    return error(e.loc, "a " + in.t.name() + " is not a single value here");
  }
  switch (e.k) {
    case EK::Name: return load(false, in.var->place);
    case EK::Float: return gen_float_literal(e.f);
    case EK::Index: return load(false, *element_place(e));
    case EK::Member:
      if (in.sig) return gen_property_get(e);
      return load(false, *element_place(e));
    case EK::Unary:
      if (in.t.k == K::Float) {
        gen(*e.a[0]);
        load_imm(true, 0x80000000u);
        return emit("xor");
      }
      if (e.s == "not") {
        gen(*e.a[0]);
        load_imm(true, 1);
        return emit("xor");
      }
      gen(*e.a[0]);
      return emit(e.s == "-" ? "neg" : "not");
    case EK::Binary:
      if (in.t.k == K::Float) return gen_float_binary(e);
      return gen_binary(e);
    case EK::Call:
      if (in.builtin) return gen_builtin(e, nullptr);
      if (in.sig) {
        // A method: its result, if any, comes back through a temporary.
        Expr* selector = nullptr;
        const std::string object = object_of(*e.a[0]->a[0], &selector);
        std::vector<Expr*> args;
        for (size_t i = 1; i < e.a.size(); ++i) args.push_back(e.a[i].get());
        const uint32_t mark = fn_->top;
        std::optional<Place> r;
        if (in.t.k != K::Void) r = temp(in.t);
        gen_syscall(*in.sig, args, r, object, selector);
        if (r) load(false, *r);
        fn_->top = mark;
        return;
      }
      return gen_call(e);
    default: error(e.loc, "this expression has no code");
  }
}

// Leaves the left operand in A and the right one in B. `swap` puts the
// right one in A instead (for comparisons turned round; both operands are
// then free of calls).
void Compiler::gen_operands(Expr& l, Expr& r, bool swap) {
  Expr& first = swap ? r : l;
  Expr& second = swap ? l : r;
  if (simple(second)) {
    gen(first);
    gen_simple(true, second);
  } else if (simple(first)) {
    gen(second);
    emit("xchg");
    gen_simple(false, first);
  } else {
    const uint32_t mark = fn_->top;
    gen(first);
    const Place t = temp(int_type(K::U32));
    store(t);
    gen(second);
    emit("xchg");
    load(false, t);
    fn_->top = mark;
  }
}

void Compiler::gen_binary(Expr& e) {
  const std::string& op = e.s;
  if (info_[&e].t.k == K::Bool) {
    // A comparison or a logical operator as a value: 0 or 1.
    const std::string yes = label(), end = label();
    gen_cond(e, yes, true);
    load_imm(false, 0);
    emit("jmp " + end);
    place_label(yes);
    load_imm(false, 1);
    place_label(end);
    return;
  }
  const Type p = promote(info_[e.a[0].get()].t, info_[e.a[1].get()].t);
  const bool is_signed = p.k == K::S32;
  gen_operands(*e.a[0], *e.a[1], false);
  static const std::map<std::string, std::string> plain = {{"+", "add"}, {"-", "sub"}, {"*", "mul"},
                                                           {"&", "and"}, {"|", "or"},  {"^", "xor"},
                                                           {"<<", "shl"}, {">>", "shr"}};
  if (auto it = plain.find(op); it != plain.end()) return emit(it->second);
  if (op == "/") return emit(is_signed ? "divs" : "divu");
  if (op == "%") return emit(is_signed ? "mods" : "modu");
}

// Jumps to `target` when the condition's value is `when`, else falls through.
void Compiler::gen_cond(Expr& e, const std::string& target, bool when) {
  Info& in = info_[&e];
  if (in.cv) {
    if ((*in.cv != 0) == when) emit("jmp " + target);
    return;
  }
  if (e.k == EK::Unary && e.s == "not") return gen_cond(*e.a[0], target, !when);
  if (e.k == EK::Binary && (e.s == "and" || e.s == "or")) {
    // and: both true; or: either true.
    const bool is_and = e.s == "and";
    if (is_and != when) {
      // and/false or or/true: either operand decides alone.
      gen_cond(*e.a[0], target, when);
      gen_cond(*e.a[1], target, when);
    } else {
      const std::string skip = label();
      gen_cond(*e.a[0], skip, !when);
      gen_cond(*e.a[1], target, when);
      place_label(skip);
    }
    return;
  }
  static const std::map<std::string, std::string> negated = {{"==", "!="}, {"!=", "=="}, {"<", ">="},
                                                             {">=", "<"},  {">", "<="},  {"<=", ">"}};
  if (e.k == EK::Binary && negated.count(e.s)) {
    Expr& l = *e.a[0];
    Expr& r = *e.a[1];
    std::string op = when ? e.s : negated.at(e.s);
    const Type lt = info_[&l].t, rt = info_[&r].t;
    const bool text = lt.k == K::Str, real = lt.k == K::Float || rt.k == K::Float;
    // Strings compare as strcmp's -1, 0 or 1 against 0; floats set the
    // flags of a signed compare.
    const bool is_signed = (lt.integer() && rt.integer()) ? promote(lt, rt).k == K::S32 : text || real;
    // "<=" and ">" have no jump of their own: turn the operands round.
    bool swap = false;
    if ((op == "<=" || op == ">") && !has_call(l) && !has_call(r)) {
      swap = true;
      op = op == "<=" ? ">=" : "<";
    }
    if (text) gen_str_compare(swap ? r : l, swap ? l : r);
    else if (real) gen_float_compare(swap ? r : l, swap ? l : r);
    else {
      gen_operands(l, r, swap);
      emit("cmp");
    }
    if (op == "==") return emit("jz " + target);
    if (op == "!=") return emit("jnz " + target);
    if (op == "<") return emit((is_signed ? "jlt " : "jlo ") + target);
    if (op == ">=") return emit((is_signed ? "jge " : "jhs ") + target);
    // The remaining two with calls in their operands: jump round a jump.
    const std::string skip = label();
    if (op == ">") {
      emit((is_signed ? "jlt " : "jlo ") + skip);
      emit("jz " + skip);
      emit("jmp " + target);
    } else {  // "<="
      emit("jz " + target);
      emit((is_signed ? "jlt " : "jlo ") + target);
    }
    place_label(skip);
    return;
  }
  gen(e);
  load_imm(true, 0);
  emit("cmp");
  emit((when ? "jnz " : "jz ") + target);
}

void Compiler::gen_call(Expr& e) {
  Info& in = info_[&e];
  if (!in.callee) {
    // A conversion: cut to the width, sign-extending the signed ones.
    if (info_[e.a[1].get()].t.k == K::Float) gen_float_to_int(*e.a[1]);
    else gen(*e.a[1]);
    const Type r = in.t;
    if (r.size() == 4) return;
    load_imm(true, r.size() == 1 ? 0xFF : 0xFFFF);
    emit("and");
    if (r.is_signed()) {
      const uint32_t shift = 32 - r.size() * 8;
      // Sign-extend through the top bits: (x << s) then an arithmetic shift
      // back, made of a logical shift and the sign's mask.
      const Place t = temp(int_type(K::U32));
      store(t);
      const std::string done = label();
      load_imm(true, r.size() == 1 ? 0x80 : 0x8000);
      emit("and");
      load_imm(true, 0);
      emit("cmp");
      load(false, t);
      emit("jz " + done);
      load_imm(true, ~((1u << (32 - shift)) - 1));
      emit("or");
      place_label(done);
      fn_->top -= 4;
    }
    return;
  }
  Function& callee = *in.callee;
  callee.called = true;
  fn_->calls.insert(&callee);
  const size_t n = std::min(callee.params.size(), e.a.size() - 1);
  const bool recursive = same_cycle(*fn_, callee);
  const uint32_t mark = fn_->top;
  // Arguments that call functions, or that read the frame the call writes,
  // are worked out into temporaries first.
  bool via_temps = false;
  for (size_t i = 0; i < n; ++i) via_temps |= has_call(*e.a[i + 1]);
  if (&callee == fn_ && n > 1) via_temps = true;
  std::vector<Place> temps;
  if (via_temps) {
    for (size_t i = 0; i < n; ++i) {
      const Type& t = callee.params[i].t;
      temps.push_back(t.k == K::Str ? string_temp(t.cap) : temp(t));
      assign_value(temps.back(), *e.a[i + 1], nullptr);
    }
  }
  const uint32_t live = fn_->top;
  if (recursive) save_frame(live);
  for (size_t i = 0; i < n; ++i) {
    const Place& to = callee.params[i].place;
    if (!via_temps) assign_value(to, *e.a[i + 1], callee.param_vars[i]);
    else if (to.t.k == K::Str) sys_places(512, {Operand::at(to), Operand::at(temps[i])});
    else {
      load(false, temps[i]);
      store(to);
    }
  }
  emit("call " + callee.label);
  if (recursive) {
    const bool value = callee.ret.k != K::Void && callee.ret.k != K::Str;
    if (value) emit("sta.32 _zl_rv");
    restore_frame(live);
    if (value) emit("lda.32 _zl_rv");
  }
  fn_->top = mark;
}

// Pushes frame bytes [0, size) on the frame stack, a word at a time.
void Compiler::save_frame(uint32_t size) {
  for (uint32_t off = 0; off < size; off += 4) {
    emit("lda.32 " + frame_addr(off));
    emit("sta.32 [_zl_sp]");
    emit("lda.32 _zl_sp");
    load_imm(true, 4);
    emit("add");
    emit("sta.32 _zl_sp");
  }
  frame_words_ = std::max(frame_words_, (size + 3) / 4);
}

void Compiler::restore_frame(uint32_t size) {
  const uint32_t words = (size + 3) / 4;
  for (uint32_t w = words; w-- > 0;) {
    emit("lda.32 _zl_sp");
    load_imm(true, 4);
    emit("sub");
    emit("sta.32 _zl_sp");
    emit("lda.32 [_zl_sp]");
    emit("sta.32 " + frame_addr(w * 4));
  }
}

bool Compiler::same_cycle(const Function& caller, const Function& callee) const {
  return caller.cycle >= 0 && caller.cycle == callee.cycle;
}

// --- Statements

void Compiler::line_mark(Loc loc) {
  if (loc.line == last_line_ && loc.file == last_file_) return;
  last_line_ = loc.line;
  last_file_ = loc.file;
  const std::string l = "_ln" + std::to_string(lines_.size());
  lines_.push_back({files_[loc.file], loc.line, 0});
  place_label(l);
}

void Compiler::gen_block(Block& b) {
  open_scope();
  bool dead = false;
  for (StmtP& s : b) {
    if (dead) {
      warning(s->loc, "this code is never reached");
      dead = false;
    }
    gen_stmt(*s);
    dead = s->k == SK::Return || s->k == SK::Break || s->k == SK::Continue;
  }
  close_scope();
}

void Compiler::assign_to(const Place& p, Expr& value) { assign_value(p, value, nullptr); }

// Stores the value of `value` into `p`; `root` is the variable `p` belongs
// to (a string value that reads it goes through a temporary), nullptr for
// a fresh temporary.
void Compiler::assign_value(const Place& p, Expr& value, const Var* root) {
  switch (p.t.k) {
    case K::Str: return gen_str_into(p, value, root);
    case K::Float:
      gen_float(value);
      return store(p);
    case K::Array:
    case K::Struct: {
      const auto src = memory_place(value);
      if (src) copy_aggregate(p, *src, p.t.size());
      return;
    }
    default:
      gen(value);
      store(p);
  }
}

void Compiler::gen_stmt(Stmt& s) {
  line_mark(s.loc);
  switch (s.k) {
    case SK::Var: {
      Type t;
      if (s.type) t = resolve_type(*s.type);
      if (s.value) {
        const Type vt = type_of(*s.value);
        if (!s.type) {
          t = vt.k == K::Lit ? int_type(K::S32) : vt;
          if (vt.k == K::Str) t.cap = std::max<uint32_t>(32, vt.cap);
          if (vt.k == K::Void) t = int_type(K::U32);
        } else {
          assignable(t, vt, info_[s.value.get()].cv, s.value->loc, "value of '" + s.name + "'");
        }
      }
      Var* v = declare_local(s.name, t, s.loc, false);
      const uint32_t mark = fn_->top;
      if (has_strings(t)) init_strings(v->place, t);
      if (s.value) {
        assign_value(v->place, *s.value, v);
      } else if (t.scalar()) {
        load_imm(false, 0);
        store(v->place);
      }
      fn_->top = mark;
      return;
    }
    case SK::Assign: return gen_assign(s);
    case SK::Expr: {
      const uint32_t mark = fn_->top;
      const Type t = type_of(*s.value);
      if (s.value->k != EK::Call) error(s.value->loc, "this expression does nothing");
      else if (t.k == K::Str) {
        Place tmp = string_temp(t.cap);
        gen_str_into(tmp, *s.value, nullptr);
      } else gen(*s.value);
      fn_->top = mark;
      return;
    }
    case SK::If: {
      const std::string end = label();
      for (size_t i = 0; i < s.conds.size(); ++i) {
        require_bool(*s.conds[i], "the condition of 'if'");
        const std::string next = label();
        gen_cond(*s.conds[i], next, false);
        gen_block(s.blocks[i]);
        if (i + 1 < s.blocks.size()) emit("jmp " + end);
        place_label(next);
      }
      if (s.blocks.size() > s.conds.size()) gen_block(s.blocks.back());
      place_label(end);
      return;
    }
    case SK::While: {
      require_bool(*s.value, "the condition of 'while'");
      const std::string body = label(), test = label(), end = label();
      emit("jmp " + test);
      place_label(body);
      loops_.push_back({end, test});
      gen_block(s.body);
      loops_.pop_back();
      place_label(test);
      line_mark(s.loc);
      last_line_ = -1;
      gen_cond(*s.value, body, true);
      place_label(end);
      return;
    }
    case SK::For: return gen_for(s);
    case SK::Break:
    case SK::Continue:
      if (loops_.empty()) return error(s.loc, std::string("'") + (s.k == SK::Break ? "break" : "continue") + "' outside a loop");
      emit("jmp " + (s.k == SK::Break ? loops_.back().exit : loops_.back().next));
      return;
    case SK::Return: {
      if (s.value) {
        const Type t = type_of(*s.value);
        const uint32_t mark = fn_->top;
        if (fn_->ret.k == K::Void) error(s.value->loc, "'" + fn_->name + "' returns no value");
        else if (!assignable(fn_->ret, t, info_[s.value.get()].cv, s.value->loc, "returned value")) {
        } else if (fn_->ret.k == K::Str) gen_str_into(fn_->ret_place, *s.value, fn_->ret_var.get());
        else if (fn_->ret.k == K::Float) gen_float(*s.value);
        else gen(*s.value);
        fn_->top = mark;
      } else if (fn_->ret.k != K::Void) {
        error(s.loc, "'" + fn_->name + "' must return a " + fn_->ret.name());
      }
      emit("ret");
      return;
    }
    case SK::Switch: return gen_switch(s);
  }
}

void Compiler::require_bool(Expr& e, const std::string& what) {
  const Type t = type_of(e);
  if (t.k != K::Bool && t.k != K::Void) error(e.loc, what + " must be bool, found " + t.name());
}

std::optional<Place> Compiler::place_of(Expr& e) {
  if (e.k == EK::Name) {
    assigning_ = true;
    const Type t = type_of(e);
    assigning_ = false;
    if (Var* v = info_[&e].var) {
      v->written = true;
      if (v->loop) warning(e.loc, "the loop variable '" + v->name + "' is changed inside its loop");
      return v->place;
    }
    if (t.k != K::Void) error(e.loc, "'" + e.s + "' is a constant");
    return std::nullopt;
  }
  const Type t = type_of(e);
  if (t.k == K::Void) return std::nullopt;
  if ((e.k == EK::Index || e.k == EK::Member) && is_lvalue(e)) {
    if (Var* v = root_var(e)) v->written = true;
    return element_place(e);
  }
  error(e.loc, "this cannot be assigned to");
  return std::nullopt;
}

void Compiler::gen_assign(Stmt& s) {
  Expr* selector = nullptr;
  if (s.target->k == EK::Member && !object_of(*s.target->a[0], &selector).empty()) return gen_property_set(s);
  const uint32_t mark = fn_->top;
  const auto p = place_of(*s.target);
  const Type vt = type_of(*s.value);
  if (!p) return;
  Var* root = root_var(*s.target);
  const std::string op = s.op.substr(0, s.op.size() - 1);
  if (s.op == "=") {
    if (assignable(p->t, vt, info_[s.value.get()].cv, s.value->loc, "assigned value")) assign_value(*p, *s.value, root);
    fn_->top = mark;
    return;
  }
  if (p->t.k == K::Str && op == "+") {
    // s += t: appended in place (through a temporary when t reads s).
    if (vt.k != K::Str) return error(s.value->loc, "'+=' on a string needs a string, found " + vt.name());
    Place src;
    if (touches(*s.value, root)) {
      src = string_temp(255);
      gen_str_into(src, *s.value, nullptr);
    } else {
      src = string_value(*s.value);
    }
    sys_places(513, {Operand::at(*p), Operand::at(src)});
    fn_->top = mark;
    return;
  }
  if (p->t.k == K::Float && vt.numeric() && (op == "+" || op == "-" || op == "*" || op == "/")) {
    const Place v = float_place_any(*s.value);
    const uint16_t n = op == "+" ? 273 : op == "-" ? 275 : op == "*" ? 274 : 276;
    sys_places(n, {Operand::at(*p), Operand::at(v), Operand::at(*p)});
    fn_->top = mark;
    return;
  }
  // x op= v: x = x op v, with x read once.
  if (!p->t.integer() || !vt.integer()) {
    error(s.loc, "'" + s.op + "' needs integers, found " + p->t.name() + " and " + vt.name());
    return;
  }
  const bool is_signed = promote(p->t, vt).k == K::S32;
  Expr& v = *s.value;
  if (simple(v)) {
    load(false, *p);
    gen_simple(true, v);
  } else {
    gen(v);
    emit("xchg");
    load(false, *p);
  }
  static const std::map<std::string, std::string> ops = {{"+", "add"}, {"-", "sub"}, {"*", "mul"}, {"&", "and"},
                                                         {"|", "or"},  {"^", "xor"}, {"<<", "shl"}, {">>", "shr"}};
  if (auto it = ops.find(op); it != ops.end()) emit(it->second);
  else if (op == "/") emit(is_signed ? "divs" : "divu");
  else emit(is_signed ? "mods" : "modu");
  store(*p);
  fn_->top = mark;
}

void Compiler::gen_property_set(Stmt& s) {
  Expr& t = *s.target;
  assigning_ = true;
  const Type pt = type_of(t);
  assigning_ = false;
  const Type vt = type_of(*s.value);
  if (pt.k == K::Void || vt.k == K::Void) return;
  const SyscallSignature& sig = *info_[&t].sig;
  if (s.op != "=") return error(s.loc, "a property is set with '='");
  if (pt.k == K::Str ? vt.k != K::Str : !(vt.integer() || vt.k == K::Bool || vt.k == K::Enum))
    return error(s.value->loc, "value of '" + t.s + "': expected " + pt.name() + ", found " + vt.name());
  if (auto cv = info_[s.value.get()].cv; cv && vt.k == K::Lit && !fits(*cv, pt.k))
    return error(s.value->loc, "value " + std::to_string(*cv) + " does not fit " + pt.name());
  Expr* selector = nullptr;
  const std::string object = object_of(*t.a[0], &selector);
  const uint32_t mark = fn_->top;
  gen_syscall(sig, {s.value.get()}, std::nullopt, object, selector);
  fn_->top = mark;
}

// for i in a..b: i runs from a while below b (b is worked out once). The
// loop's end is the update, compare and jump that the VM runs as one step.
void Compiler::gen_for(Stmt& s) {
  const Type ft = type_of(*s.from), tt = type_of(*s.to);
  if ((ft.k != K::Void && !ft.integer()) || (tt.k != K::Void && !tt.integer())) {
    error(s.loc, "a range needs integers, found " + ft.name() + " and " + tt.name());
    return;
  }
  Type it = promote(ft, tt);
  if (it.k == K::Lit) it = int_type(K::S32);
  const auto from_v = info_[s.from.get()].cv, to_v = info_[s.to.get()].cv;
  const bool is_signed = it.k == K::S32;
  const uint32_t mark = fn_->top;
  open_scope();
  Var* v = declare_local(s.name, it, s.loc, false);
  v->loop = true;
  v->read = true;  // a loop variable may serve only to count
  gen(*s.from);
  store(v->place);
  std::optional<Place> end;
  if (!to_v) {
    end = temp(int_type(K::U32));
    gen(*s.to);
    store(*end);
  }
  auto load_end = [&] {
    if (end) load(true, *end);
    else load_imm(true, static_cast<uint32_t>(*to_v));
  };
  const std::string body = label(), next = label(), exit = label();
  if (!(from_v && to_v && wrap32(*from_v, is_signed) < wrap32(*to_v, is_signed))) {
    load(false, v->place);
    load_end();
    emit("cmp");
    emit((is_signed ? "jge " : "jhs ") + exit);
  }
  place_label(body);
  loops_.push_back({exit, next});
  gen_block(s.body);
  loops_.pop_back();
  place_label(next);
  load(false, v->place);
  load_imm(true, 1);
  emit("add");
  store(v->place);
  load_end();
  emit("cmp");
  emit((is_signed ? "jlt " : "jlo ") + body);
  place_label(exit);
  close_scope();
  fn_->top = mark;
}

// --- Functions

bool Compiler::always_returns(const Block& b) const {
  if (b.empty()) return false;
  const Stmt& s = *b.back();
  if (s.k == SK::Return) return true;
  if (s.k == SK::If && s.blocks.size() > s.conds.size()) {
    for (const Block& x : s.blocks)
      if (!always_returns(x)) return false;
    return true;
  }
  if (s.k == SK::Switch) {
    bool has_default = false;
    for (const SwitchCase& c : s.cases) {
      has_default |= c.values.empty();
      if (!always_returns(c.body)) return false;
    }
    return has_default;
  }
  if (s.k == SK::While && s.value->k == EK::Bool && s.value->i) {
    std::function<bool(const Block&)> breaks = [&](const Block& blk) {
      for (const StmtP& x : blk) {
        if (x->k == SK::Break) return true;
        if (x->k == SK::If)
          for (const Block& y : x->blocks)
            if (breaks(y)) return true;
      }
      return false;
    };
    return !breaks(s.body);
  }
  return false;
}

void Compiler::gen_function(Function& f) {
  fn_ = &f;
  last_line_ = -1;
  place_label(f.label);
  f.begin_label = f.label;
  scopes_.clear();
  open_scope();
  for (Var* p : f.param_vars) scopes_.back()[p->name] = p;
  gen_block(f.decl->body);
  if (f.ret.k != K::Void && !always_returns(f.decl->body))
    error(f.decl->end, "'" + f.name + "' can reach its end without returning a value");
  line_mark(f.decl->end);
  emit("ret");
  scopes_.pop_back();
  f.end_label = "_end_" + f.label;
  place_label(f.end_label);
}

// Tarjan's strongly connected components over the call graph: functions in
// one component with a call inside it are recursive.
void Compiler::find_cycles() {
  int index = 0, cycle = 0;
  std::map<Function*, int> idx, low;
  std::vector<Function*> stack;
  std::set<Function*> on;
  std::function<void(Function*)> visit = [&](Function* v) {
    idx[v] = low[v] = index++;
    stack.push_back(v);
    on.insert(v);
    for (Function* w : v->syntactic_calls) {
      if (!idx.count(w)) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (on.count(w)) {
        low[v] = std::min(low[v], idx[w]);
      }
    }
    if (low[v] == idx[v]) {
      std::vector<Function*> comp;
      Function* w;
      do {
        w = stack.back();
        stack.pop_back();
        on.erase(w);
        comp.push_back(w);
      } while (w != v);
      const bool self = v->syntactic_calls.count(v) > 0;
      if (comp.size() > 1 || self) {
        for (Function* x : comp) x->cycle = cycle;
        ++cycle;
      }
    }
  };
  for (auto& [n, f] : fns_)
    if (!idx.count(f.get())) visit(f.get());
}

void Compiler::collect_calls(const Block& b, Function& f) {
  std::function<void(const Expr&)> expr = [&](const Expr& e) {
    if (e.k == EK::Call && e.a[0]->k == EK::Name)
      if (auto it = fns_.find(e.a[0]->s); it != fns_.end()) f.syntactic_calls.insert(it->second.get());
    for (const ExprP& x : e.a) expr(*x);
  };
  std::function<void(const Block&)> block = [&](const Block& blk) {
    for (const StmtP& s : blk) {
      for (const Expr* e : {s->target.get(), s->value.get(), s->from.get(), s->to.get()})
        if (e) expr(*e);
      for (const ExprP& c : s->conds) expr(*c);
      for (const Block& x : s->blocks) block(x);
      block(s->body);
      for (const SwitchCase& c : s->cases) {
        for (const ExprP& v : c.values) expr(*v);
        block(c.body);
      }
    }
  };
  block(b);
}

// --- Declarations

void Compiler::declare_module(Module& m) {
  for (EnumDecl& ed : m.enums) {
    if (enums_.count(ed.name) || structs_.count(ed.name)) error(ed.loc, "'" + ed.name + "' is already a type");
    EnumInfo& en = enums_[ed.name];
    en.name = ed.name;
    int64_t next = 0;
    for (size_t i = 0; i < ed.items.size(); ++i) {
      if (ed.items[i].second) {
        if (auto v = const_int(*ed.items[i].second)) next = *v;
      }
      for (const auto& [n, v] : en.items)
        if (n == ed.items[i].first) error(ed.item_locs[i], "'" + n + "' is already an item of '" + ed.name + "'");
      en.items.emplace_back(ed.items[i].first, next);
      if (next < 0 || next > 65535) error(ed.item_locs[i], "an enumeration item is 0 to 65535");
      if (next > 255) en.size = 2;
      ++next;
    }
  }
  // Constants first (types may use them), then structures, functions and
  // variables (whose values may call functions).
  for (GlobalDecl& g : m.globals)
    if (g.is_const) declare_global(g);
  for (StructDecl& sd : m.structs) declare_struct(sd);
  for (FnDecl& d : m.fns) declare_function(d);
  for (GlobalDecl& g : m.globals)
    if (!g.is_const) declare_global(g);
}

void Compiler::declare_global(GlobalDecl& g) {
  const bool taken = globals_.count(g.name) || consts_.count(g.name) || fns_.count(g.name);
  if (taken) error(g.loc, "'" + g.name + "' is already declared");
  if (g.is_const) {
    const Type t = type_of(*g.init);
    const auto cv = info_[g.init.get()].cv;
    if (t.k == K::Void) return;
    if (!cv) return error(g.init->loc, "the value of a constant must be known when compiling");
    Type ct = t;
    if (g.type) {
      ct = resolve_type(*g.type);
      assignable(ct, t, cv, g.init->loc, "value of '" + g.name + "'");
    }
    consts_[g.name] = {ct, *cv};
    return;
  }
  Type t;
  if (g.type) t = resolve_type(*g.type);
  else {
    t = type_of(*g.init);
    if (t.k == K::Lit) t = int_type(K::S32);
    if (t.k == K::Str) t.cap = std::max<uint32_t>(32, t.cap);
  }
  if (g.init && (t.k == K::Array || t.k == K::Struct)) error(g.init->loc, "arrays and structures start empty: set their parts at start");
  auto v = std::make_unique<Var>();
  v->name = g.name;
  v->t = t;
  v->loc = g.loc;
  v->global = true;
  v->read = true;
  v->place.t = t;
  v->place.addr = "g_" + g.name;
  vars_asm_.push_back(".var " + v->place.addr + ", " + std::to_string(std::max<uint32_t>(1, t.size())));
  debug_.vars.push_back({g.name, t.name(), 0, t.size()});
  globals_[g.name] = std::move(v);
  global_inits_.push_back(&g);
}

void Compiler::declare_function(FnDecl& d) {
  auto f = std::make_unique<Function>();
  f->decl = &d;
  f->name = d.handler ? "on " + d.name
             : d.page  ? "page code at " + files_[d.loc.file] + ":" + std::to_string(d.loc.line)
                       : d.name;
  f->label = (d.handler ? "h_" : "f_") + d.name;
  f->frame = "fr_" + d.name + (d.handler ? "_h" : "");
  fn_ = f.get();
  if (d.handler) {
    auto ev = events().find(d.name);
    if (ev == events().end()) {
      std::vector<std::string> names;
      for (const auto& [n, e] : events()) names.push_back(n);
      error(d.loc, "unknown event '" + d.name + "'" + did_you_mean(d.name, names));
    } else {
      f->event = ev->second.code;
      uint32_t bytes = 0;
      for (const Param& p : d.params) bytes += resolve_type(p.type).size();
      if (!d.params.empty() && static_cast<int>(bytes) != ev->second.data_bytes)
        error(d.loc, "the event '" + d.name + "' carries " + std::to_string(ev->second.data_bytes) +
                         " data byte(s); the parameters take " + std::to_string(bytes));
    }
    if (d.ret) error(d.ret->loc, "an event handler returns nothing");
    if (handlers_.count(d.name)) error(d.loc, "the event '" + d.name + "' already has a handler");
  } else if (fns_.count(d.name) || globals_.count(d.name) || consts_.count(d.name)) {
    error(d.loc, "'" + d.name + "' is already declared");
  }
  if (d.ret) f->ret = resolve_type(*d.ret);
  if (f->ret.k == K::Array || f->ret.k == K::Struct)
    error(d.ret->loc, "a function returns a single value or a string; pass arrays and structures through globals");
  if (f->ret.k == K::Str) {
    // A string result has a variable of its own, outside the frame, so that
    // restoring a recursive caller's frame does not overwrite it.
    f->ret_place.t = f->ret;
    f->ret_place.addr = "rs_" + f->label;
    f->ret_var = std::make_unique<Var>();
    f->ret_var->name = "(result)";
    f->ret_var->place = f->ret_place;
    vars_asm_.push_back(".var " + f->ret_place.addr + ", " + std::to_string(f->ret.size()));
  }
  scopes_.clear();
  scopes_.emplace_back();
  for (Param& p : d.params) {
    const Type t = resolve_type(p.type);
    if (t.k == K::Array || t.k == K::Struct)
      error(p.type.loc, "parameters are single values or strings; pass arrays and structures through globals");
    Var* v = declare_local(p.name, t, p.loc, true);
    // Handler parameters are packed bytes of the event's record.
    f->params.push_back({t, v->place});
    f->param_vars.push_back(v);
  }
  scopes_.clear();
  fn_ = nullptr;
  Function* raw = f.get();
  if (d.handler) handlers_[d.name] = std::move(f);
  else fns_[d.name] = std::move(f);
  order_.push_back(raw);
}

void Compiler::gen_startup() {
  // The start-up code: frame stack pointer, then the globals' values.
  Function& init = *startup_;
  fn_ = &init;
  place_label("start");
  emit("ldi _zl_fstack");
  emit("sta.32 _zl_sp");
  // Capacities of every string that is not a local (locals get theirs where
  // they are declared).
  for (GlobalDecl* g : global_inits_) {
    const Var& v = *globals_[g->name];
    if (has_strings(v.t)) init_strings(v.place, v.t);
  }
  for (Function* f : order_) {
    for (const ParamSlot& p : f->params)
      if (p.t.k == K::Str) init_strings(p.place, p.t);
    if (f->ret.k == K::Str) init_strings(f->ret_place, f->ret);
  }
  for (GlobalDecl* g : global_inits_) {
    Var& v = *globals_[g->name];
    if (!g->init) continue;
    line_mark(g->loc);
    const Type t = type_of(*g->init);
    if (g->type && !assignable(v.t, t, info_[g->init.get()].cv, g->init->loc, "value of '" + g->name + "'")) continue;
    assign_value(v.place, *g->init, &v);
    fn_->top = 0;
  }
  emit("ret");
  fn_ = nullptr;
}

// --- The whole program

void Compiler::compile(std::vector<Module>& modules) {
  startup_ = std::make_unique<Function>();
  startup_->name = "start-up";
  startup_->label = "start";
  startup_->frame = "fr__start";
  fn_ = startup_.get();
  for (Module& m : modules) declare_module(m);
  fn_ = nullptr;
  for (Function* f : order_) {
    collect_calls(f->decl->body, *f);
  }
  find_cycles();

  gen_startup();
  for (Function* f : order_) {
    gen_function(*f);
    fn_ = nullptr;
  }
  for (auto& [n, f] : fns_)
    if (!f->called && !f->decl->page) warning(f->decl->loc, "function '" + n + "' is never called");
}

// Small clean-ups of the emitted code: a 32-bit load right after the store
// of the same place finds the value still in A (the line marks between
// them are not jump targets), and a jump to the very next instruction goes.
void Compiler::peephole() {
  const auto is_label = [](const std::string& l) { return !l.empty() && l[0] != ' '; };
  const auto is_line_mark = [](const std::string& l) { return l.rfind("_ln", 0) == 0; };
  std::vector<std::string> out;
  for (size_t i = 0; i < code_.size(); ++i) {
    const std::string& l = code_[i];
    if (l.rfind("        lda.32 ", 0) == 0) {
      size_t j = out.size();
      while (j > 0 && is_label(out[j - 1]) && is_line_mark(out[j - 1])) --j;
      if (j > 0 && out[j - 1] == "        sta.32 " + l.substr(15)) continue;
    }
    if (l.rfind("        jmp ", 0) == 0) {
      const std::string target = l.substr(12) + ":";
      size_t k = i + 1;
      bool next = false;
      while (k < code_.size() && is_label(code_[k])) next |= code_[k++] == target;
      if (next) continue;
    }
    out.push_back(l);
  }
  code_ = std::move(out);
}

std::string Compiler::assembly(const Options& opt, const std::string& project) {
  peephole();
  std::ostringstream o;
  o << "; compiled by zelkc\n";
  o << ".project \"" << project << "\"\n";
  o << ".stack " << opt_stack_ << "\n";
  o << ".params " << params_ << "\n";
  if (opt.debug) o << ".debug\n";
  o << ".var _zl_sp, 4\n.var _zl_rv, 4\n";
  o << ".local _zl_fstack, " << std::max<uint32_t>(4, std::max(opt.frame_stack, frame_words_ * 4)) << "\n";
  for (const std::string& v : vars_asm_) o << v << "\n";
  auto frame = [&](const Function& f) {
    o << ".var " << f.frame << ", " << std::max<uint32_t>(4, (f.size + 3) / 4 * 4) << "\n";
  };
  frame(*startup_);
  for (Function* f : order_) frame(*f);
  for (Function* f : order_)
    if (f->decl->handler && f->event >= 0)
      o << ".event on_" << f->decl->name << ", " << f->label << ", " << f->frame << "\n";
  for (const std::string& l : extra_lines_) o << l << "\n";
  for (const std::string& l : code_) o << l << "\n";
  if (!rdata_.empty()) {
    o << ".rdata\n";
    for (const std::string& l : rdata_) o << l << "\n";
  }
  return o.str();
}

void Compiler::fill_debug(const zasm::Result& r) {
  for (size_t i = 0; i < lines_.size(); ++i) {
    LineEntry e = lines_[i];
    e.address = static_cast<uint32_t>(r["_ln" + std::to_string(i)]);
    debug_.lines.push_back(e);
  }
  std::stable_sort(debug_.lines.begin(), debug_.lines.end(),
                   [](const LineEntry& a, const LineEntry& b) { return a.address < b.address; });
  for (DebugVar& v : debug_.vars) v.address = static_cast<uint32_t>(r["g_" + v.name]);
  for (Function* f : order_) {
    debug_.functions.push_back(
        {f->name, static_cast<uint32_t>(r[f->label]), static_cast<uint32_t>(r[f->end_label])});
    const uint32_t base = static_cast<uint32_t>(r[f->frame]);
    for (const auto& v : f->vars) {
      const std::string& a = v->place.addr;
      const uint32_t off = static_cast<uint32_t>(std::stoul(a.substr(a.rfind('+') + 1)));
      debug_.vars.push_back({f->decl->name + "." + v->name, v->t.name(), base + off, v->t.size()});
    }
  }
}

}  // namespace zlang
