// The signature table: every implemented slot has one, laid out without gaps.
#include "vm/syscall_signatures.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/fresh_runtime.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"

namespace {

TEST(SyscallSignatures, EverySlotWithAnImplementationHasOneByNumberAndName) {
  size_t implemented = 0;
  for (uint16_t n = 0; n < SYSCALL_COUNT; ++n) {
    const SyscallSignature* sig = syscall_signature(n);
    if (std::string_view(syscall_name(n)) == "empty") {
      EXPECT_EQ(sig, nullptr) << n;
      continue;
    }
    ++implemented;
    ASSERT_NE(sig, nullptr) << syscall_name(n);
    EXPECT_EQ(sig->number, n);
    EXPECT_EQ(sig->name, syscall_name(n));
    EXPECT_EQ(syscall_signature(sig->name), sig);
    EXPECT_FALSE(sig->object.empty()) << sig->name;
    EXPECT_FALSE(sig->member.empty()) << sig->name;
  }
  EXPECT_EQ(syscall_signatures().size(), implemented);
  EXPECT_EQ(syscall_signature("no_such_call"), nullptr);
  EXPECT_EQ(syscall_signature(SYSCALL_COUNT), nullptr);
}

TEST(SyscallSignatures, ParametersAreLaidOutWithoutGaps) {
  const SyscallSignature& gotoidx = *syscall_signature("p2_sc_gotoidx");
  ASSERT_EQ(gotoidx.params.size(), 11u);
  EXPECT_EQ(gotoidx.params[1].offset, 4);
  EXPECT_EQ(gotoidx.params[2].offset, 5);
  EXPECT_EQ(gotoidx.params[10].offset, 21);
  EXPECT_EQ(gotoidx.params[10].kind, ParamKind::out_u32);
  EXPECT_EQ(gotoidx.param_bytes, 25);

  const SyscallSignature& str = *syscall_signature("p2_sc_str");
  ASSERT_EQ(str.params.size(), 2u);
  EXPECT_EQ(str.params[0].kind, ParamKind::u16);
  EXPECT_EQ(str.params[1].kind, ParamKind::out_str);
  EXPECT_EQ(str.params[1].offset, 2);
  EXPECT_EQ(str.access, SyscallAccess::call);

  const SyscallSignature& channel = *syscall_signature("p2_sc_pat_channel_g");
  EXPECT_EQ(channel.access, SyscallAccess::get);
  EXPECT_EQ(channel.object, "pat");
  EXPECT_EQ(channel.member, "channel");
  EXPECT_EQ(property_width(channel), 1);
  EXPECT_EQ(syscall_signature("p2_sc_sock_send")->param_bytes, 0);
}

TEST(SyscallSignatures, ParameterNotation) {
  std::string error;
  auto ok = parse_syscall_params("u8 a, ref u32 b, inout str c", &error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ((*ok)[1].kind, ParamKind::ref_u32);
  EXPECT_EQ((*ok)[2].offset, 5);
  EXPECT_TRUE(parse_syscall_params("", &error)->empty());
  for (const char* bad : {"u9 a", "out a", "u8", "u8 A", "u8 a, u16 a", "u8 a,, u8 b"}) {
    EXPECT_FALSE(parse_syscall_params(bad, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

// Each property getter run through the dispatch table writes exactly the
// width its signature gives into its result variable: a wider table entry
// would make zelkctl and compiled code read junk, a narrower one would cut
// values. Two canary fills find every byte written.
TEST(SyscallSignatures, GettersWriteTheirResultWidth) {
  zelk::test::fresh_runtime();
  constexpr uint32_t result = 0x400;
  for (const SyscallSignature& sig : syscall_signatures()) {
    const uint8_t width = property_width(sig);
    // Wi-Fi getters ask the host; the others only read runtime state.
    if (sig.access != SyscallAccess::get || width == 0 || sig.object == "wln") continue;
    bool written[8] = {};
    for (uint8_t canary : {uint8_t{0xA5}, uint8_t{0x5A}}) {
      std::memset(user_buffer, 0, 0x500);
      std::memset(user_buffer + result, canary, 8);
      user_buffer_store(0, 4, result);
      pcode.pmrun = 1;
      syscall_state.syscall_num = sig.number;
      p2_exe_syscall();
      for (int i = 0; i < 8; ++i) written[i] |= user_buffer[result + i] != canary;
    }
    int count = 0;
    while (count < 8 && written[count]) ++count;
    for (int i = count; i < 8; ++i) EXPECT_FALSE(written[i]) << sig.name << " byte " << i;
    if (count != 0) {
      EXPECT_EQ(count, width) << sig.name;
    }
  }
  zelk::test::fresh_runtime();  // no later test inherits what the calls set (a pending debug print, ...)
}

}  // namespace
