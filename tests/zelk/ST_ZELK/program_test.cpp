// A compiled application calling the ROM file, structure, jump table and
// digest system calls from its start-up code: the parameter layout the
// assembler writes is the one the calls read.
#include <gtest/gtest.h>

#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/test_image.h"
#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/vm_thread.h"

using zelk::test::SyscallCall;

namespace {

// The table at jt starts with the default's offset and the number of entries, followed by pairs of
// value and offset. The offsets count from the label after, which is where the jump table call
// would otherwise return to. The file is declared as page.txt but opened as PAGE.TXT, so the run
// also depends on names matching without regard to case.
constexpr const char* kSource = R"(
.project "applib"
.struct rec
  u8
  string 5
  u16
.endstruct
.object r1, rec
.string flat, 20
.string name, 16
.string head, 40
.string what, 8
.string abc, 3
.string none, 0
.string digest, 16
.var size, 4
.var pos, 4
.var sel, 2
.var which, 1
.file "page.txt"
        .byte "hello rom file world"
.endfile
.rdata
jt:     .u16 dflt - after, 2
        .u16 10, case10 - after
        .u16 20, case20 - after
.code
start:  init_strings
        sys p2_sc_initobj(&r1, u16 rec)
        ldi 7
        sta.8 r1 + 2
        sys p2_sc_objtostr(&r1, flat)
        strset name, "PAGE.TXT"
        sys p2_sc_romfile_open(name)
        sys p2_sc_romfile_size_g(&size)
        sys p2_sc_romfile_getdata(u8 5, head)
        strset what, "rom"
        sys p2_sc_romfile_find32(u32 0, what, u16 1, &pos)
        strset abc, "abc"
        sys p2_sc_md5(abc, none, u8 1, u16 3, digest)
        ldi 20
        sta.16 sel
        sys p2_sc_jmptbl(sel, u32 jt)
after:  ret
dflt:   ldi 1
        sta.8 which
        ret
case10: ldi 10
        sta.8 which
        ret
case20: ldi 20
        sta.8 which
        ret
)";

TEST(Program, StartUpCodeCallsThroughTheVm) {
  zelk::test::fresh_runtime();  // the object's bytes are checked against zeroed memory
  const zasm::Result r = zasm::assemble(kSource);
  ASSERT_TRUE(r.ok()) << r.error_text();
  zelk::test::write_app_image(r.image);
  project.max_app_size = 0x800000 / 128;
  ASSERT_EQ(init_tb_proj(), PROJ_LOADED);
  os_api_proc2_start();
  for (int i = 0; i < 1000 && vm_thread.result != VM_FETCH; ++i) os_api_proc2_step();
  ASSERT_EQ(vm_thread.result, VM_FETCH) << "the start-up code ran to its end";
  EXPECT_EQ(SyscallCall::text(r["flat"]), std::string("\x07\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(SyscallCall::load(r["size"], 4), 20u);
  EXPECT_EQ(SyscallCall::text(r["head"]), "hello");
  EXPECT_EQ(SyscallCall::load(r["pos"], 4), 7u);
  EXPECT_EQ(SyscallCall::text(r["digest"]),
            std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
  EXPECT_EQ(user_buffer[r["which"]], 20);
}

}  // namespace
