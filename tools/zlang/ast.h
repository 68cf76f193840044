// The syntax tree of a Zelk language module, as the parser builds it and the
// compiler annotates it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zlang {

struct Loc {
  int file = 0;  // index in the compilation's file list
  int line = 0, col = 0;
};

struct Expr;
using ExprP = std::unique_ptr<Expr>;
struct Stmt;
using StmtP = std::unique_ptr<Stmt>;
using Block = std::vector<StmtP>;

// A type as written: a name, an optional string capacity, array lengths.
struct TypeSyntax {
  Loc loc;
  std::string name;         // u8 ... float, bool, string, or a structure or enumeration
  std::shared_ptr<Expr> capacity;            // string[N]
  std::vector<std::shared_ptr<Expr>> dims;   // T[N] (outermost first)
};

enum class EK { Int, Float, Bool, Str, Name, Unary, Binary, Call, Index, Member };

struct Expr {
  EK k;
  Loc loc;
  int64_t i = 0;    // Int, Bool
  double f = 0;     // Float
  std::string s;    // Str text, Name, Member field, Call callee name, operator
  std::vector<ExprP> a;  // operands; Call: arguments; Member/Index: a[0] the object
};

enum class SK { Var, Assign, Expr, If, While, For, Break, Continue, Return, Switch };

struct SwitchCase {
  Loc loc;
  std::vector<ExprP> values;  // empty: default
  Block body;
};

struct Stmt {
  SK k;
  Loc loc;
  std::string name;                   // Var, For: the variable
  std::optional<TypeSyntax> type;     // Var
  std::string op;                     // Assign: "=", "+=", ...
  ExprP target, value;                // Assign; Var init (value); Expr; Return; Switch subject
  std::vector<ExprP> conds;           // If: one per if/elif
  std::vector<Block> blocks;          // If: one per cond, then else (optional)
  ExprP from, to;                     // For: from ..  to (exclusive)
  Block body;                         // While, For
  std::vector<SwitchCase> cases;      // Switch
  Loc end;                            // end of a body (its closing brace)
};

struct Param {
  Loc loc;
  std::string name;
  TypeSyntax type;
};

struct FnDecl {
  Loc loc;
  std::string name;
  bool handler = false;  // on NAME(...)
  bool page = false;     // a code block of an HTML page
  std::vector<Param> params;
  std::optional<TypeSyntax> ret;
  Block body;
  Loc end;
};

struct GlobalDecl {
  Loc loc;
  bool is_const = false;
  std::string name;
  std::optional<TypeSyntax> type;
  ExprP init;
};

struct StructDecl {
  Loc loc;
  std::string name;
  std::vector<Param> fields;
};

struct EnumDecl {
  Loc loc;
  std::string name;
  std::vector<std::pair<std::string, ExprP>> items;  // value optional
  std::vector<Loc> item_locs;
};

struct Import {
  Loc loc;
  std::string name;
};

// file "name" = "path";  or  files "dir";
struct FileDecl {
  Loc loc;
  std::string name, path;
  bool dir = false;
};

struct Module {
  std::string name;  // file name without directory and ".zl"
  int file = 0;
  std::vector<Import> imports;
  std::vector<GlobalDecl> globals;  // constants and variables, in order
  std::vector<FnDecl> fns;
  std::vector<StructDecl> structs;
  std::vector<EnumDecl> enums;
  std::vector<FileDecl> files;
};

}  // namespace zlang
