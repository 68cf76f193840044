// Random parameter areas for every string, long and float call: variable
// addresses near and past the end of data memory, lengths and capacities
// running past it. The sanitizer build catches any access outside
// user_buffer; here each call must report nothing but its own statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/support/syscall_fixture.h"

namespace {

const char* const CALLS[] = {
    "p2_sc_len",     "p2_sc_asc",     "p2_sc_chr",      "p2_sc_left",    "p2_sc_right",   "p2_sc_mid",
    "p2_sc_instr",   "p2_sc_strcmp",  "p2_sc_strcpy",   "p2_sc_strcat",  "p2_sc_insert",  "p2_sc_strgen",
    "p2_sc_strsum",  "p2_sc_strxor",  "p2_sc_strload",  "p2_sc_bintostr", "p2_sc_strtobin", "p2_sc_str",
    "p2_sc_stri",    "p2_sc_hex",     "p2_sc_bin",      "p2_sc_val",     "p2_sc_daycount", "p2_sc_year",
    "p2_sc_month",   "p2_sc_date",    "p2_sc_weekday",  "p2_mincnt",     "p2_sc_hours",   "p2_sc_minutes",
    "p2_sc_ladd",    "p2_sc_lsub",    "p2_sc_lmul",     "p2_sc_ldiv",    "p2_sc_ldivi",   "p2_sc_lmod",
    "p2_sc_lmodi",   "p2_sc_land",    "p2_sc_lor",      "p2_sc_lxor",    "p2_sc_lneg",    "p2_sc_lnot",
    "p2_sc_lcmp",    "p2_sc_lshr",    "p2_sc_lshl",     "p2_sc_cpy32",   "p2_sc_sto32",   "p2_sc_sto32i",
    "p2_sc_loa32",   "p2_sc_lstr",    "p2_sc_lstri",    "p2_sc_lhex",    "p2_sc_lbin",    "p2_sc_lval",
    "p2_sc_fadd",    "p2_sc_fsub",    "p2_sc_fmul",     "p2_sc_fdiv",    "p2_sc_fneg",    "p2_sc_fcmp",
    "p2_sc_ltof",    "p2_sc_ultof",   "p2_sc_stof",     "p2_sc_stofi",   "p2_sc_lround",  "p2_sc_round",
    "p2_sc_cfloat",  "p2_sc_ftostr",  "p2_sc_fstr",     "p2_sc_strtof",
};

TEST(NumberCallsRobustness, RandomParameterAreasStayInsideDataMemory) {
  std::mt19937 rng(1218);
  auto address = [&]() -> uint32_t {
    switch (rng() % 4) {
      case 0: return USER_BUFF_SIZE - 1 - rng() % 300;  // variables running past the end
      case 1: return USER_BUFF_SIZE + rng() % 8;
      case 2: return static_cast<uint32_t>(rng());
      default: return 16 + rng() % 64;  // inside the test's own variables
    }
  };
  for (const char* call : CALLS) {
    zelk::test::SyscallCall sc;
    for (int i = 0; i < 400; ++i) {
      for (uint32_t k = 0; k < 16; ++k) user_buffer[k] = static_cast<uint8_t>(rng());
      for (uint32_t k = 16; k < 96; ++k) user_buffer[k] = static_cast<uint8_t>(rng());
      for (uint32_t k = USER_BUFF_SIZE - 300; k < USER_BUFF_SIZE; ++k) user_buffer[k] = static_cast<uint8_t>(rng());
      for (uint32_t k : {0u, 1u, 2u, 4u, 5u, 6u, 8u, 10u}) {
        if (rng() % 2) sc.u32(k, address());
      }
      const uint8_t stat = sc.call(call);
      ASSERT_TRUE(stat == 0 || stat == PM_STAT_RANGE || stat == PM_STAT_NAN) << call << " pm_stat " << +stat;
    }
  }
}

}  // namespace
