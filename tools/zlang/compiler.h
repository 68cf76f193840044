// The compiler proper: checks the modules and lowers them to assembly.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/zlang/ast.h"
#include "tools/zlang/types.h"
#include "tools/zlang/zlang.h"

struct SyscallSignature;

namespace zlang {

// Where a value lives: a direct data address (an assembler expression), or
// the address stored in a pointer variable.
struct Place {
  std::string addr;
  bool indirect = false;
  Type t;
};

struct Var {
  std::string name;
  Type t;
  Loc loc;
  Place place;
  bool param = false, global = false, loop = false;
  bool read = false, written = false;
};

struct ParamSlot {
  Type t;
  Place place;
};

struct Function {
  FnDecl* decl = nullptr;
  std::string name, label, frame, begin_label, end_label;
  std::vector<ParamSlot> params;
  Place ret_place;            // string results: a variable of their own
  std::unique_ptr<Var> ret_var;
  std::vector<Var*> param_vars;
  std::vector<std::unique_ptr<Var>> vars;  // everything in the frame, for debug info
  Type ret;
  int event = -1;   // handlers: the event code
  int cycle = -1;   // recursive functions: their cycle of calls
  bool called = false;
  uint32_t top = 0, size = 0;  // frame bytes in use now, and at most
  std::set<Function*> syntactic_calls, calls;
};

class Compiler {
 public:
  explicit Compiler(std::vector<std::string> files) : files_(std::move(files)) {}
  void compile(std::vector<Module>& modules);
  std::string assembly(const Options& opt, const std::string& project);
  void fill_debug(const zasm::Result& r);
  void peephole();

  std::vector<Diagnostic> errors_, warnings_;
  DebugInfo debug_;
  std::vector<std::string> extra_lines_;  // .file and .html lines

 private:
  struct Info {
    Type t;
    std::optional<int64_t> cv;  // the value, when known while compiling
    Var* var = nullptr;         // names of variables
    Function* callee = nullptr;
    const SyscallSignature* sig = nullptr;  // properties, methods, table built-ins
    bool field = false;         // a structure field
    bool builtin = false;       // len, str, val, ...
    bool done = false;
  };
  struct Const {
    Type t;
    int64_t v = 0;
  };
  struct Loop {
    std::string exit, next;
  };
  // A system-call parameter: a constant, a value in memory, or the address
  // of a place.
  struct Operand {
    enum Kind { immediate, value, address, immediate_label } k;
    uint32_t imm = 0;
    Place place;
    std::string label;
    static Operand at(const Place& p) { return {address, 0, p, {}}; }
    static Operand val(const Place& p) { return {value, 0, p, {}}; }
    static Operand num(uint32_t v) { return {immediate, v, {}, {}}; }
    static Operand lbl(const std::string& l) { return {immediate_label, 0, {}, l}; }
  };

  void error(Loc loc, const std::string& msg);
  void warning(Loc loc, const std::string& msg);
  std::string did_you_mean(const std::string& name, const std::vector<std::string>& candidates) const;
  std::vector<std::string> visible_names() const;

  std::string label();
  void emit(const std::string& line);
  void place_label(const std::string& l);
  void load_imm(bool into_b, uint32_t v);
  std::string load_op(bool into_b, const Type& t) const;
  void load(bool into_b, const Place& p);
  void store(const Place& p);

  std::string frame_addr(uint32_t off) const;
  uint32_t alloc(uint32_t size);
  Place temp(const Type& t);

  Type resolve_type(const TypeSyntax& ts);
  std::optional<int64_t> const_int(Expr& e);
  Type promote(const Type& a, const Type& b) const;
  bool assignable(const Type& to, const Type& from, const std::optional<int64_t>& cv, Loc loc, const std::string& what);

  Var* find_var(const std::string& name);
  Var* declare_local(const std::string& name, const Type& t, Loc loc, bool param);
  void open_scope();
  void close_scope();

  Info& note(Expr& e, const Type& t, std::optional<int64_t> cv = std::nullopt);
  Type type_of(Expr& e);
  Type check(Expr& e);
  Type check_name(Expr& e);
  Type check_member(Expr& e);
  Type check_unary(Expr& e);
  Type check_binary(Expr& e);
  Type check_call(Expr& e);

  bool simple(Expr& e);
  void gen_simple(bool into_b, Expr& e);
  void gen(Expr& e);
  void gen_operands(Expr& l, Expr& r, bool swap);
  void gen_binary(Expr& e);
  void gen_cond(Expr& e, const std::string& target, bool when);
  void gen_call(Expr& e);
  void save_frame(uint32_t size);
  void restore_frame(uint32_t size);
  bool same_cycle(const Function& caller, const Function& callee) const;

  void line_mark(Loc loc);
  void gen_block(Block& b);
  void assign_to(const Place& p, Expr& value);
  void gen_stmt(Stmt& s);
  void require_bool(Expr& e, const std::string& what);
  std::optional<Place> place_of(Expr& e);
  void gen_assign(Stmt& s);
  void gen_for(Stmt& s);

  void assign_value(const Place& p, Expr& value, const Var* root);
  void gen_property_set(Stmt& s);

  // values.cpp: strings, floats, aggregates, objects, built-ins, switch
  bool is_object(const std::string& name) const;
  const Var* find_var_const(const std::string& name) const;
  void addr_to_a(const Place& p);
  Place offset_place(const Place& p, uint32_t off, const Type& t);
  Type check_index(Expr& e);
  std::optional<Place> element_place(Expr& e);
  std::optional<Place> memory_place(Expr& e);
  bool is_lvalue(Expr& e);
  Var* root_var(Expr& e);
  bool touches(Expr& e, const Var* v);
  std::string object_of(Expr& obj, Expr** selector);
  void check_selector(const std::string& object, Expr& sel);
  void select_object(const std::string& object, Expr& sel);
  Type check_method(Expr& e);
  Type check_syscall_args(Expr& e, const SyscallSignature& sig, const std::string& name);
  void gen_syscall(const SyscallSignature& sig, std::vector<Expr*> args, const std::optional<Place>& result,
                   const std::string& object, Expr* selector);
  Operand value_operand(Expr& a);
  void operand_to_a(const Operand& o);
  void put_param(uint32_t offset, uint32_t width);
  void sys(uint16_t number);
  void sys_places(uint16_t number, const std::vector<Operand>& ops);
  void gen_property_get(Expr& e);
  Place string_temp(uint32_t cap);
  std::string literal_label(const std::string& text);
  Place string_value(Expr& e);
  void gen_str_into(const Place& dst, Expr& e, const Var* root);
  void gen_str_call(const Place& dst, Expr& e);
  void gen_str_compare(Expr& l, Expr& r);
  Place float_place(Expr& e);
  Place float_place_any(Expr& e);
  void gen_float(Expr& e);
  void gen_float_binary(Expr& e);
  void gen_float_compare(Expr& l, Expr& r);
  Type check_builtin(Expr& e, const std::string& name);
  bool is_builtin(const std::string& name) const;
  void gen_builtin(Expr& e, const Place* dst);
  void gen_float_to_int(Expr& x);
  void gen_float_literal(double d);
  void init_strings(const Place& p, const Type& t);
  bool has_strings(const Type& t) const;
  void copy_aggregate(const Place& dst, const Place& src, uint32_t size);
  void declare_struct(StructDecl& sd);
  void gen_switch(Stmt& s);

  bool always_returns(const Block& b) const;
  void gen_function(Function& f);
  void find_cycles();
  void collect_calls(const Block& b, Function& f);
  void declare_module(Module& m);
  void declare_global(GlobalDecl& g);
  void declare_function(FnDecl& d);
  void gen_startup();

  std::vector<std::string> files_;
  std::unordered_map<const Expr*, Info> info_;
  std::map<std::string, std::unique_ptr<Var>> globals_;
  std::map<std::string, Const> consts_;
  std::map<std::string, std::unique_ptr<Function>> fns_, handlers_;
  std::map<std::string, StructInfo> structs_;
  std::map<std::string, EnumInfo> enums_;
  std::vector<Function*> order_;  // functions and handlers in source order
  std::unique_ptr<Function> startup_;
  std::vector<GlobalDecl*> global_inits_;
  std::vector<std::map<std::string, Var*>> scopes_;
  std::vector<Loop> loops_;
  Function* fn_ = nullptr;
  bool assigning_ = false;

  std::vector<std::string> code_, vars_asm_, rdata_;
  std::map<std::string, std::string> literals_;
  uint32_t params_ = 4;
  std::vector<LineEntry> lines_;
  int label_counter_ = 0;
  int last_line_ = -1, last_file_ = -1;
  uint32_t frame_words_ = 0;
  uint32_t opt_stack_ = 64;
};

}  // namespace zlang
