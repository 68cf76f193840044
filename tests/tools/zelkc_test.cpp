// The language compiler: programs compiled and run on the VM, what they
// compute read back from data memory; error messages; a differential test
// of integer expressions against a reference evaluator.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/tools/zl_run.h"
#include "tools/zlang/zlang.h"

namespace {

using zelk::test::ZlRun;

struct Case {
  const char* name;
  const char* source;
  int64_t expect;  // the value of the global `r` after the init event
};

// Each program leaves its result in `r`.
const Case cases[] = {
    {"arithmetic wraps at 32 bits", R"(var r: u32; on sys_init() { r = 0xFFFFFFFF; r = r + 2; })", 1},
    {"signed division and modulo", R"(var r: s32;
       on sys_init() { var a: s32 = -7; r = a / 2 * 100 + a % 2; })", -301},
    {"unsigned division", R"(var r: u32; on sys_init() { var a: u32 = 0xFFFFFFF0; r = a / 16; })", 0x0FFFFFFF},
    {"narrow stores truncate and loads extend", R"(var r: s32;
       on sys_init() { var b: u8 = 250; b += 10; var c: s8 = -3; var w: s16 = -300; r = b * 1000 + c * 10 + w; })",
     4000 - 30 - 300},
    {"u8 compared with a signed value", R"(var r: u32;
       on sys_init() { var b: u8 = 200; var s: s8 = -1; if s < b { r = 1; } else { r = 2; } })", 1},
    {"u32 comparison is unsigned", R"(var r: u32;
       on sys_init() { var big: u32 = 0x80000000; if big > 1 { r = 7; } })", 7},
    {"if elif else", R"(var r: u32;
       fn pick(x: u32) -> u32 { if x == 1 { return 10; } elif x == 2 { return 20; } else { return 30; } }
       on sys_init() { r = pick(1) + pick(2) + pick(9); })", 60},
    {"while with break and continue", R"(var r: u32;
       on sys_init() { var i: u32 = 0;
         while true { i += 1; if i > 10 { break; } if i % 2 == 0 { continue; } r += i; } })", 25},
    {"for over a range, empty and reversed ranges", R"(var r: s32;
       on sys_init() { var n: s32 = -2;
         for i in 0..5 { r += i; } for j in 3..3 { r += 100; } for k in 5..n { r += 1000; }
         for m in n..0 { r += m * 10; } })", 10 - 30},
    {"the range end is worked out once", R"(var r: u32; var n: u32 = 3;
       on sys_init() { for i in 0..n { n += 1; r += 1; } })", 3},
    {"nested loops and break of the inner one", R"(var r: u32;
       on sys_init() { for i in 0..4 { for j in 0..10 { if j == i { break; } r += 1; } } })", 6},
    {"recursion", R"(var r: u32;
       fn fib(n: u32) -> u32 { if n < 2 { return n; } return fib(n - 1) + fib(n - 2); }
       on sys_init() { r = fib(15); })", 610},
    {"mutual recursion keeps each frame", R"(var r: u32;
       fn even(n: u32) -> bool { if n == 0 { return true; } return odd(n - 1); }
       fn odd(n: u32) -> bool { if n == 0 { return false; } return even(n - 1); }
       on sys_init() { if even(10) and not odd(10) and odd(7) { r = 1; } })", 1},
    {"recursive call with swapped arguments", R"(var r: u32;
       fn gcd(a: u32, b: u32) -> u32 { if b == 0 { return a; } return gcd(b, a % b); }
       on sys_init() { r = gcd(1071, 462); })", 21},
    {"locals survive a recursive call", R"(var r: u32;
       fn sum(n: u32) -> u32 { var here: u32 = n * 2; if n == 0 { return 0; } var rest: u32 = sum(n - 1); return here + rest; }
       on sys_init() { r = sum(10); })", 110},
    {"call inside an argument", R"(var r: u32;
       fn add(a: u32, b: u32) -> u32 { return a + b; }
       on sys_init() { r = add(add(1, 2), add(add(3, 4), 5)); })", 15},
    {"short-circuit and, or, not", R"(var r: u32; var calls: u32;
       fn hit() -> bool { calls += 1; return true; }
       on sys_init() { var f: bool = false;
         if f and hit() { r = 100; } if true or hit() { r += 1; } if not f and hit() { r += 10; }
         r += calls * 1000; })", 1011},
    {"bool values from comparisons", R"(var r: u32;
       on sys_init() { var a: u32 = 3; var t: bool = a > 2; var u: bool = a == 4 or a < 1;
         if t { r += 1; } if not u { r += 2; } if t == (not u) { r += 4; } })", 7},
    {"constants fold and size types", R"(const K = 3 * 4 + 1; const MASK: u16 = (1 << 12) - 1; var r: u32;
       on sys_init() { r = K * 1000 + MASK; })", 13000 + 4095},
    {"globals are initialised in order at start", R"(var a: u32 = 5; var b: u32 = a * 3; var r: u32;
       on sys_init() { r = b; })", 15},
    {"shifts and bit operators", R"(var r: u32;
       on sys_init() { var x: u32 = 0xF0; r = (x >> 4) | (x << 4) ^ 0x0F & ~0; })", 0xF0F | 0x0F},
    {"conversions cut and extend", R"(var r: s32;
       on sys_init() { var x: u32 = 0x1FF; r = s8(x) * 1000 + u8(x); })", -1000 + 255},
    {"enumerations", R"(enum Color { red, green = 5, blue } var r: u32;
       fn code(c: Color) -> u32 { if c == Color.blue { return 1; } return 2; }
       on sys_init() { var c: Color = Color.blue; r = code(c) * 10 + code(Color.red); })", 12},
    {"arrays with computed and constant indexes", R"(var a: u16[10]; var r: u32;
       on sys_init() { for i in 0..10 { a[i] = u16(i * 3); } a[0] = 100; r = a[9] + a[0] + a[a[1]]; })", 27 + 100 + 9},
    {"an index outside the array halts and uses element 0", R"(var a: u8[4]; var r: u32;
       on sys_init() { var i: u32 = 7; a[0] = 5; r = a[i]; })", 5},
    {"structures, arrays of structures and copies", R"(struct P { x: s16; y: s16; tag: u8; } var ps: P[3]; var q: P; var r: s32;
       on sys_init() { ps[2].x = -4; ps[2].y = 9; ps[2].tag = 1; q = ps[2]; q.y += 1; r = q.x * 100 + q.y * 10 + ps[2].y; })",
     -400 + 100 + 9},
    {"float arithmetic and conversions", R"(var r: s32;
       on sys_init() { var f: float = 1.5; var g: float = f * 4.0 - 1.0; g += 0.25; r = s32(g * 100.0) + s32(-2.7); })", 525 - 2},
    {"float comparisons", R"(var r: u32;
       on sys_init() { var a: float = -1.0; var b: float = 2.0; if a < b { r += 1; } if b <= a { r += 2; } if a == -1.0 { r += 4; } })", 5},
    {"switch by compares and by the jump table", R"(var r: u32;
       fn small(x: u8) -> u32 { switch x { case 1, 2 { return 10; } case 7 { return 70; } default { return 0; } } }
       fn big(x: u16) -> u32 { switch x { case 1 { return 1; } case 5 { return 5; } case 9 { return 9; } case 20 { return 20; }
         case 300 { return 300; } case 301 { return 301; } case 4000 { return 4000; } case 65535 { return 7; } default { return 1000000; } } }
       on sys_init() { r = small(2) + small(7) + small(3) + big(300) + big(4000) + big(65535) + big(1) + big(2) + big(9); })",
     10 + 70 + 0 + 300 + 4000 + 7 + 1 + 1000000 + 9},
    {"string comparisons and built-ins", R"(var r: u32;
       on sys_init() { var a: string[10] = "abc"; var b: string = "abd";
         if a < b { r += 1; } if a == "abc" { r += 2; } if a != b { r += 4; } if b > "ab" { r += 8; }
         r += len(a) * 100 + val("-12") * 1000 + find("hello", "ll") * 100000; })", 15 + 300 - 12000 + 300000},
    {"object properties, methods and explicit selection", R"(var r: u32;
       on sys_init() { sock.num = 3; sock[5].protocol = 1; var five: u8 = sock.protocol; sock[2].protocol = 0;
         r = sock.num * 100 + five * 10 + sock[5].protocol + sys.freebuffpages * 0; })", 211},  // sock[2] stays selected
    {"compound assignment operators", R"(var r: s32;
       on sys_init() { r = 100; r -= 1; r *= 2; r /= 3; r %= 50; r <<= 2; r >>= 1; r |= 1; r &= 0xFF; r ^= 2; })",
     ((((((99 * 2) / 3) % 50) << 2) >> 1) | 1) ^ 2},
};

TEST(Language, ProgramsComputeOnTheVm) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZlRun run(c.source);
    ASSERT_TRUE(run.ok()) << run.result.error_text() << run.result.assembly;
    run.handle({{0x01}});
    EXPECT_EQ(run.value("r"), c.expect) << run.result.assembly;
  }
}

struct TextCase {
  const char* name;
  const char* source;
  const char* expect;  // the text of the global `t` after the init event
};

const TextCase text_cases[] = {
    {"literals, concatenation and cutting to the capacity", R"(var t: string[8];
       on sys_init() { t = "abc" + "def" + "ghi"; })", "abcdefgh"},
    {"appending in place and to itself", R"(var t: string[20];
       on sys_init() { t = "ab"; t += "cd"; t = t + t; t += t; })", "abcdabcdabcdabcd"},
    {"a value that reads its destination", R"(var t: string[20];
       on sys_init() { t = "x"; t = "<" + t + ">"; t = left(t, 2) + t; })", "<x<x>"},
    {"numbers in text", R"(var t: string[60];
       on sys_init() { var s: s16 = -300; var u: u32 = 4000000000;
         t = str(s) + " " + str(u) + " " + hex(255) + " " + bin(5) + " " + str(1.5) + " " + str(val("77") + 1); })",
     "-300 4000000000 &hFF &b101 1.5 78"},
    {"string built-ins and functions returning strings", R"zl(var t: string[40];
       fn wrap(s: string[10], n: u8) -> string[20] { if n == 0 { return s; } return wrap("(" + s + ")", n - 1); }
       on sys_init() { t = wrap("a", 2) + mid("abcdef", 2, 3) + right("xyz", 1) + chr(65) + str(asc("a")); })zl",
     "((a))bcdzA97"},
    {"arrays of strings and string fields", R"(struct R { name: string[6]; n: u8; } var rs: R[2]; var words: string[4][3]; var t: string[30];
       on sys_init() { words[0] = "one"; words[1] = "two2x"; words[2] = words[0] + "!"; rs[1].name = "named"; rs[1].n = 3;
         for i in 0..3 { t += words[i] + ","; } t += rs[1].name + str(rs[1].n) + rs[0].name; })",
     "one,two2,one!,named3"},
};

TEST(Language, StringProgramsComputeOnTheVm) {
  for (const TextCase& c : text_cases) {
    SCOPED_TRACE(c.name);
    ZlRun run(c.source);
    ASSERT_TRUE(run.ok()) << run.result.error_text() << run.result.assembly;
    run.handle({{0x01}});
    EXPECT_EQ(run.text("t"), c.expect) << run.result.assembly;
  }
}

TEST(Language, HandlersKeepGlobalsBetweenEventsAndReadEventData) {
  ZlRun run(R"(
    var ticks: u16;
    var last_key: u8;
    var last_event: u8;
    on sys_timer() { ticks += 1; }
    on kp(event: u8, key: u8) { last_event = event; last_key = key; }
  )");
  ASSERT_TRUE(run.ok()) << run.result.error_text();
  run.handle({{0x02}, {0x02}, {0x94, 3, 42}, {0x02}});
  EXPECT_EQ(run.value("ticks"), 3);
  EXPECT_EQ(run.value("last_event"), 3);
  EXPECT_EQ(run.value("last_key"), 42);
}

struct ErrorCase {
  const char* source;
  const char* message;  // "line:col: text", from the start of the message
};

TEST(Language, ErrorsNameFileLineAndColumn) {
  const ErrorCase errors[] = {
      {"var count: u8;\non sys_init() {\n  cuont = 1;\n}", "3:3: unknown name 'cuont'; did you mean 'count'?"},
      {"on sys_timr() {}", "1:1: unknown event 'sys_timr'; did you mean 'sys_timer'?"},
      {"fn f() {}\non sys_init() { g(); }", "2:17: unknown function 'g'"},
      {"var x: u9;", "1:8: unknown type 'u9'; did you mean 'u8'?"},
      {"var b: bool;\non sys_init() { b = 3; }", "2:21: assigned value: expected bool, found integer"},
      {"var x: u8;\non sys_init() { x = 300; }", "2:21: value 300 does not fit u8"},
      {"var x: u8;\non sys_init() { if x { } }", "2:20: the condition of 'if' must be bool, found u8"},
      {"fn f(a: u8) -> u8 { return a; }\non sys_init() { f(1, 2); }", "2:17: 'f' takes 1 argument, given 2"},
      {"fn f() -> u8 { }", "1:16: 'f' can reach its end without returning a value"},
      {"on sys_init() { break; }", "1:17: 'break' outside a loop"},
      {"on sys_init() { var x: u8 = 1 }", "1:31: expected ';', found '}'"},
      {"on sys_init() { var x: u8 = 1 / 0; }", "1:31: division by zero"},
      {"const A = 1;\non sys_init() { A = 2; }", "2:17: 'A' is a constant"},
      {"on kp(a: u8) { }", "1:1: the event 'kp' carries 2 data byte(s); the parameters take 1"},
      {"on sys_init() { var b: bool = 1 < 2 < 3; }", "1:37: comparisons do not chain: use 'and'"},
      {"on sys_init() { 1 + 2; }", "1:19: this expression does nothing"},
      {"on sys_init() { sock.nmu = 1; }", "1:22: 'sock' has no property 'nmu'; did you mean 'num'?"},
      {"on sys_init() { sock.send; }", "1:22: 'sock.send' is a method: call it with ( )"},
      {"on sys_init() { sock.getdata(); }", "1:22: 'sock.getdata' takes 1 argument (u16 "},
      {"var s: string[4];\non sys_init() { s = 5; }", "2:21: assigned value: expected string[4], found integer"},
      {"struct P { x: u8; }\nvar p: P;\non sys_init() { p.z = 1; }", "3:19: 'P' has no field 'z'; did you mean 'x'?"},
      {"var a: u8[4];\non sys_init() { a[4] = 1; }", "2:19: index 4 is outside u8[4]"},
      {"on sys_init() { switch 3 { case 1 { } case 1 { } } }", "1:44: case 1 appears twice"},
  };
  for (const ErrorCase& e : errors) {
    SCOPED_TRACE(e.source);
    const zlang::Result r = zlang::compile(e.source);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0].text().substr(0, 8 + std::strlen(e.message)), std::string("main.zl:") + e.message);
  }
}

// A page's code blocks are the program's code: their mistakes are reported
// in the page, and each block becomes a code marker the server runs.
TEST(Language, PageCodeBlocksCompileIntoThePage) {
  zlang::Options opt;
  opt.files["p.html"] = "<?xml version=\"1.0\"?>\n<p>\n  <? n = 1; ?></p>";
  zlang::Result r = zlang::compile("file \"p.html\" = \"p.html\";\n", opt);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].text(), "p.html:3:6: unknown name 'n'");
  r = zlang::compile("var n: u8;\nfile \"p.html\" = \"p.html\";\n", opt);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_NE(r.assembly.find(".html \"p.html\""), std::string::npos);
  const std::string image(r.image.image.begin(), r.image.image.end());
  EXPECT_NE(image.find("<?xml version=\"1.0\"?>\n<p>\n  ~"), std::string::npos);
  EXPECT_EQ(image.find("n = 1"), std::string::npos);
}

TEST(Language, WarnsOfUnusedVariablesAndUnreachableCode) {
  const zlang::Result r = zlang::compile(R"(var g: u8;
on sys_init() {
  var unused: u8 = 1;
  var set_only: u8;
  set_only = 2;
  for i in 0..3 { }
  return;
  g = 1;
})");
  ASSERT_TRUE(r.ok()) << r.error_text();
  std::vector<std::string> texts;
  for (const zlang::Diagnostic& d : r.warnings) texts.push_back(d.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"main.zl:3:3: unused variable 'unused'",
                                             "main.zl:4:3: variable 'set_only' is assigned but never used",
                                             "main.zl:8:3: this code is never reached"}));
}

// Damaged programs: every one gets errors or an image, never a crash.
TEST(Language, DamagedSourcesNeverCrashTheCompiler) {
  std::mt19937 rng(99);
  const std::string pieces = "{}();:,.[]=+-*/<>\"'0123456789abcxyz \n";
  int compiled = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string src = i % 2 ? cases[rng() % std::size(cases)].source : text_cases[rng() % std::size(text_cases)].source;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && !src.empty(); ++k) {
      const size_t at = rng() % src.size();
      switch (rng() % 3) {
        case 0: src.erase(at, 1 + rng() % 3); break;
        case 1: src.insert(at, 1, pieces[rng() % pieces.size()]); break;
        default: src[at] = pieces[rng() % pieces.size()];
      }
    }
    const zlang::Result r = zlang::compile(src);
    compiled += r.ok();
    if (r.errors.empty()) {
      EXPECT_TRUE(r.image.ok()) << src << "\n" << r.image.error_text();
    } else {
      EXPECT_TRUE(r.image.image.empty()) << src;
    }
  }
  EXPECT_GT(compiled, 20);  // some damage leaves a valid program
}

// --- Differential test: random integer expressions over variables of
// every width, compiled and run, against a reference evaluator of the
// language's rules (32-bit arithmetic; unsigned when either side is u32,
// else signed when either side is signed).

struct Val {
  int64_t v;  // the 32-bit value, as signed or unsigned per `kind`
  char kind;  // 'u' unsigned, 's' signed, 'l' literal
};

struct VarDef {
  const char* name;
  const char* type;
  int64_t value;
};

const VarDef vars[] = {{"a", "u8", 200}, {"b", "s8", -100}, {"c", "u16", 60000}, {"d", "s16", -30000},
                       {"e", "u32", 0xFFFFFF00}, {"f", "s32", -123456}, {"g", "u32", 7}, {"h", "s32", 3}};

int64_t as32(int64_t v, bool is_signed) {
  return is_signed ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)))
                   : static_cast<int64_t>(static_cast<uint32_t>(v));
}

struct Typed {
  Val v;
  std::string text;
  std::string type;  // a variable's type, "u32"/"s32" for results, "lit" for constants
};

char promoted(const Typed& x, const Typed& y) {
  if (x.v.kind == 'l' && y.v.kind == 'l') return 'l';
  if (x.type == "u32" || y.type == "u32") return 'u';
  if (x.v.kind == 's' || y.v.kind == 's') return 's';
  return 'u';
}

Typed combine(const Typed& l, const std::string& op, const Typed& r) {
  const char k = promoted(l, r);
  const bool sg = k != 'u';
  const int64_t a = as32(l.v.v, sg), b = as32(r.v.v, sg);
  int64_t v = 0;
  if (op == "+") v = a + b;
  else if (op == "-") v = a - b;
  else if (op == "*") v = static_cast<int64_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
  else if (op == "/" || op == "%") {
    if (b == 0) v = op == "/" ? 0 : a;  // as the VM divides
    else if (sg && a == INT32_MIN && b == -1) v = op == "/" ? a : 0;
    else v = op == "/" ? a / b : a % b;
  } else if (op == "&") v = a & b;
  else if (op == "|") v = a | b;
  else if (op == "^") v = a ^ b;
  else if (op == "<<") v = static_cast<int64_t>(static_cast<uint32_t>(a) << b);
  else if (op == ">>") v = static_cast<int64_t>(static_cast<uint32_t>(a) >> b);
  return {{as32(v, sg), k}, "(" + l.text + " " + op + " " + r.text + ")", k == 'u' ? "u32" : k == 's' ? "s32" : "lit"};
}

struct Gen {
  std::mt19937 rng;
  Typed expr(int depth) {
    if (depth == 0 || rng() % 4 == 0) {
      if (rng() % 3 == 0) {
        const int64_t lit = static_cast<int64_t>(rng() % 1000);
        return {{lit, 'l'}, std::to_string(lit), "lit"};
      }
      const VarDef& v = vars[rng() % std::size(vars)];
      return {{v.value, v.type[0]}, v.name, v.type};
    }
    static const char* ops[] = {"+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>"};
    const std::string op = ops[rng() % std::size(ops)];
    const Typed l = expr(depth - 1);
    Typed r = expr(depth - 1);
    // Divisors kept odd (a constant division by zero is a compile error),
    // shift counts below 32.
    if (op == "/" || op == "%") r = combine(r, "|", {{1, 'l'}, "1", "lit"});
    if (op == "<<" || op == ">>") r = combine(r, "&", {{31, 'l'}, "31", "lit"});
    return combine(l, op, r);
  }
};

TEST(Language, RandomExpressionsMatchTheReferenceEvaluator) {
  Gen g{std::mt19937(1234)};
  constexpr int per_program = 40;
  for (int round = 0; round < 5; ++round) {
    std::string src;
    for (const VarDef& v : vars) src += "var " + std::string(v.name) + ": " + v.type + " = " + std::to_string(v.value) + ";\n";
    std::vector<int64_t> expect;
    std::vector<std::string> texts;
    for (int i = 0; i < per_program; ++i) src += "var r" + std::to_string(i) + ": u32;\n";
    src += "on sys_init() {\n";
    for (int i = 0; i < per_program; ++i) {
      const Typed t = g.expr(1 + i % 4);
      expect.push_back(static_cast<uint32_t>(t.v.v));
      texts.push_back(t.text);
      src += "  r" + std::to_string(i) + " = " + t.text + ";\n";
    }
    src += "}\n";
    ZlRun run(src);
    ASSERT_TRUE(run.ok()) << run.result.error_text();
    run.handle({{0x01}});
    for (int i = 0; i < per_program; ++i)
      EXPECT_EQ(run.value("r" + std::to_string(i)), expect[i]) << texts[i];
  }
}

}  // namespace
