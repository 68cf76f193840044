// The tools' command lines: images written, mistakes reported, bad input refused.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

struct ToolRun {
  int status;
  std::string output;  // stdout and stderr
};

// Status stays -1 when the shell cannot be started or is ended by a signal. The 2>&1 goes at the
// end, so if the command sends stdout to a file, stderr goes there too.
ToolRun run(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  ToolRun r{-1, ""};
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

const std::string as = std::string(ZELK_TOOLS_DIR) + "/zelk-as";
const std::string dis = std::string(ZELK_TOOLS_DIR) + "/zelk-dis";
const std::string zelkc = std::string(ZELK_TOOLS_DIR) + "/zelkc";
const std::string ctl = std::string(ZELK_TOOLS_DIR) + "/zelkctl";

TEST(Tools, AssembleWriteImagesAndDisassemble) {
  zelk::test::TempDir dir;
  ASSERT_TRUE(zelk::test::write_file(dir / "app.zs", ".project \"cli\"\n.event on_sys_timer, t\nret\nt: ret\n"));
  ToolRun r = run(as + " " + (dir / "app.zs") + " --date \"2026-12-18 15:04:30\" --flash " + (dir / "flash"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string image = zelk::test::read_file(dir / "app.img");
  const std::string flash = zelk::test::read_file(dir / "flash");
  ASSERT_EQ(flash.size(), 0x800000u);
  EXPECT_EQ(flash.substr(0x40000, image.size()), image);
  // zelk-dis takes a bare image or a whole flash image. Without symbols the handler t is named by
  // its address: the ret at 0 is one byte long, so t becomes L000001.
  for (const std::string& f : {dir / "app.img", dir / "flash"}) {
    r = run(dis + " " + f);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(".event on_sys_timer, L000001, 0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(".date \"2026-12-18 15:04:30\""), std::string::npos);
  }
  r = run(as + " " + (dir / "app.zs") + " -o " + (dir / "again.img") + " --symbols > " + (dir / "app.sym"));
  ASSERT_EQ(r.status, 0) << r.output;
  r = run(dis + " --source --symbols " + (dir / "app.sym") + " " + (dir / "app.img"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(".event on_sys_timer, t, 0"), std::string::npos) << r.output;
}

TEST(Tools, MistakesGiveFileLineAndStatus) {
  zelk::test::TempDir dir;
  ASSERT_TRUE(zelk::test::write_file(dir / "bad.zs", "ret\nfrob\njmp nowhere\n"));
  ToolRun r = run(as + " " + (dir / "bad.zs"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, (dir / "bad.zs") + ":2: error: unknown instruction 'frob'\n" + (dir / "bad.zs") +
                          ":3: error: undefined symbol 'nowhere'\n");
  // Status 2 is for a bad command line, 1 for input that cannot be read or assembled.
  r = run(as + " --bogus x.zs");
  EXPECT_EQ(r.status, 2);
  r = run(as + " " + (dir / "missing.zs"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot read the source file"), std::string::npos);
  r = run(dis + " " + (dir / "missing.img"));
  EXPECT_EQ(r.status, 1);
}

// Bad input for each tool: the message names what is wrong, usage errors
// exit with 2, bad files with 1; --help and --version exit with 0.
TEST(Tools, BadInputTable) {
  zelk::test::TempDir dir;
  ASSERT_TRUE(zelk::test::write_file(dir / "garbage.img", std::string(300, '\xF7')));
  ASSERT_TRUE(zelk::test::write_file(dir / "struct.zs", ".struct ret\n  u8\n.endstruct\nret\n"));
  ASSERT_TRUE(zelk::test::write_file(dir / "two.zs", ".var x, 70000\nfrob\n"));
  ASSERT_TRUE(zelk::test::write_file(dir / "flash", std::string(0x800000, '\xFF')));
  const struct {
    std::string command;
    int status;
    std::string message;
  } cases[] = {
      {as + " --bogus x.zs", 2, "zelk-as: The following argument was not expected: --bogus\n"},
      {as, 2, "zelk-as: SOURCE is required\n"},
      {as + " --date 2020 x.zs", 2, "zelk-as: --date: bad date '2020' (expected \"YYYY-MM-DD HH:MM:SS\", 2000-2099)\n"},
      {as + " " + dir.path(), 1, "zelk-as: '" + dir.path() + "' is a directory, not a source file\n"},
      {as + " " + (dir / "struct.zs"), 1, (dir / "struct.zs") + ":1: error: 'ret' is a reserved word\n"},
      {as + " " + (dir / "two.zs"), 1,
       (dir / "two.zs") + ":1: error: variable size 70000 out of range\n" + (dir / "two.zs") +
           ":2: error: unknown instruction 'frob'\n"},
      {as + " --help", 0, "Usage: zelk-as [OPTIONS] [SOURCE]"},
      {as + " --version", 0, "zelk-as (Zelk tools for runtime <"},
      {dis + " --frob", 2, "zelk-dis: The following argument was not expected: --frob\n"},
      {dis, 2, "zelk-dis: IMAGE is required\n"},
      {dis + " " + dir.path(), 1, "zelk-dis: cannot read '" + dir.path() + "'\n"},
      {dis + " " + (dir / "garbage.img"), 1,
       "zelk-dis: '" + (dir / "garbage.img") + "' is not a sound project image: its length field 4160223223 lies outside"},
      {dis + " --help", 0, "Usage: zelk-dis [OPTIONS] [IMAGE]"},
      {zelkc + " --bogus x.zl", 2, "zelkc: The following argument was not expected: --bogus\n"},
      {zelkc, 2, "zelkc: MAIN is required\n"},
      {zelkc + " --date 2020 x.zl", 2, "zelkc: --date: bad date '2020' (expected \"YYYY-MM-DD HH:MM:SS\", 2000-2099)\n"},
      {zelkc + " --help", 0, "Usage: zelkc [OPTIONS] [MAIN]"},
      // zelkctl finds usage errors and bad images before it asks any device.
      {ctl + " frob", 2, "zelkctl: unknown command 'frob'\n"},
      {ctl + " --frob", 2, "zelkctl: unknown option '--frob'\n"},
      {ctl + " --help", 0, "usage: zelkctl [-C DIR] COMMAND ..."},
      {ctl + " --version", 0, "zelkctl (Zelk tools for runtime <"},
      {ctl + " board help", 0, "  i2c BUS ADDR get REG [COUNT] | set REG BYTE... | nack | ack"},
      {ctl + " info --port 70000", 2, "zelkctl info: --port: Value 70000 not in range 1 to 65535\n"},
      {ctl + " info --retries -1", 2, "zelkctl info: --retries: Value -1 not in range 0 to 100\n"},
      {ctl + " status --bogus", 2, "zelkctl status: The following argument was not expected: --bogus\n"},
      {ctl + " mem", 2, "zelkctl: usage: zelkctl mem ADDR [COUNT]\n"},
      {ctl + " status --all", 2, "zelkctl: status: one device at a time (--all and a list of devices: upload and info)\n"},
      {ctl + " regs --device 192.0.2.2,192.0.2.3", 2, "zelkctl: regs: one device at a time"},
      {ctl + " info --all --parallel 0", 2, "zelkctl info: --parallel: Value 0 not in range 1 to 1000\n"},
      {ctl + " upload " + dir.path(), 2, "zelkctl: upload: cannot read " + dir.path() + "\n"},
      {ctl + " upload " + (dir / "garbage.img"), 2, "zelkctl: upload: " + (dir / "garbage.img") + " is not a sound project image: "},
      {ctl + " upload " + (dir / "flash"), 2, "is a whole 8 MiB flash image: upload the project image (zelk-as -o)\n"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run(c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.command << "\n" << r.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + ".img")) << "a directory source writes nothing";
}

// zelkc writes the image, the flash image and the debug info, with an
// imported module found beside the main one; mistakes give file:line:col.
TEST(Tools, CompilerWritesImagesAndDebugInfo) {
  zelk::test::TempDir dir;
  ASSERT_TRUE(zelk::test::write_file(dir / "util.zl", "fn twice(x: u16) -> u16 {\n  return x * 2;\n}\n"));
  ASSERT_TRUE(zelk::test::write_file(dir / "app.zl", "import util;\nvar n: u16;\non sys_timer() {\n  n = twice(n + 1);\n}\n"));
  ToolRun r = run(zelkc + " " + (dir / "app.zl") + " --date \"2026-12-18 15:04:30\" --flash " + (dir / "flash"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  const std::string image = zelk::test::read_file(dir / "app.img");
  const std::string flash = zelk::test::read_file(dir / "flash");
  ASSERT_EQ(flash.size(), 0x800000u);
  EXPECT_EQ(flash.substr(0x40000, image.size()), image);
  const std::string dbg = zelk::test::read_file(dir / "app.zdbg");
  EXPECT_NE(dbg.find("line " + (dir / "app.zl") + " 4 "), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("line " + (dir / "util.zl") + " 2 "), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("var n u16 "), std::string::npos) << dbg;
  r = run(dis + " " + (dir / "app.img"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(".event on_sys_timer"), std::string::npos);

  ASSERT_TRUE(zelk::test::write_file(dir / "bad.zl", "on sys_init() {\n  x = 1;\n}\n"));
  r = run(zelkc + " " + (dir / "bad.zl"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, (dir / "bad.zl") + ":2:3: error: unknown name 'x'\n");
  EXPECT_EQ(run(zelkc + " --bogus").status, 2);
}

}  // namespace
