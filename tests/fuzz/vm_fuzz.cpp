// The project loader, then the release loop and the debug loop on the same
// loaded project, from code address 0 and then from each event handler:
// they must agree on the system calls
// made (number and registers at each), the registers, the program counter,
// the call depth, the result and the whole data memory. System calls are
// recorded, never run.
//
// The input's first byte picks its form:
//   bit 0 clear: the rest is a whole project image, sealed by the target
//     when bit 1 is set (else taken as it is);
//   bit 0 set: the rest is the code of a project built here (debug image
//     when bit 1 is set), with 8 bytes of variable and stack sizes first.
// The debug loop runs first, one instruction at a time; an input that runs
// longer than the step budget is not run again. Then the debug loop runs
// freely (run permission granted, nothing armed: it takes the fused
// sequences as the release loop does) and must agree with its steps
// exactly, and the release loop runs. Translated code then runs the release
// image and the debug image freely, and must agree with the release loop
// and with the debug loop's steps.
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz.h"
#include "tests/support/test_image.h"
#include "vm/jit.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/project_image.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace zelk::fuzz {
namespace {

constexpr int STEP_BUDGET = 20000;
constexpr size_t MAX_IMAGE = 0x20000;

struct Call {
  uint16_t number;
  uint32_t a, b;
  bool operator==(const Call&) const = default;
};

struct Regs {
  uint32_t a, b, pc, sp;
  uint8_t flags, sc;
  bool operator==(const Regs&) const = default;
};

struct Outcome {
  std::vector<Call> calls;
  std::vector<int> results;  // of each entry point
  std::vector<Regs> regs;    // at the end of each
  Bytes memory;
};

size_t written = 0;  // bytes of the application region the last input wrote

Bytes project_image(Input& in, uint8_t form) {
  if ((form & 1) == 0) {
    Bytes image = in.bytes(MAX_IMAGE);
    if ((form & 2) != 0 && image.size() >= PROJ_HDR_LENGTH + 4) {
      uint32_t length = 0;
      std::memcpy(&length, image.data() + PROJ_HDR_LENGTH, 4);
      length = std::min<uint32_t>(length, static_cast<uint32_t>(image.size() & ~size_t{1}));
      project_seal(image.data(), length);
    }
    return image;
  }
  test::TestProject p;
  p.debug = (form & 2) != 0;
  p.var_base = 4 + in.u8() % 64;
  p.var_size = 8 + in.u16() % 1024;
  p.stack_bytes = 3 * (1 + in.u8() % 32);
  p.local_size = in.u8();
  in.bytes(3);
  p.code = in.rest();
  return test::build_image(p);
}

// Runs one entry point until its code ends or fails; false when the step
// budget ran out first.
bool run_entry(uint32_t entry, int* steps, Outcome* out) {
  pcode.set_pc(entry);
  pcode.pm_sc_start_lev = pcode.pm_sc;
  int r = PCODE_STOP;
  for (bool first = true;; first = false) {
    r = exec_pcode(first ? 1 : 0, 0);
    if (r == PCODE_SYSCALL) {
      out->calls.push_back({pcode.pm_syscall_num, pcode.pm_reg_a, pcode.pm_reg_b});
    } else if (r != PCODE_STOP) {
      break;
    }
    if (++*steps > STEP_BUDGET) return false;
  }
  out->results.push_back(r);
  out->regs.push_back({pcode.pm_reg_a, pcode.pm_reg_b, pcode.pc(), pcode.pm_sp, pcode.pm_flags, pcode.pm_sc});
  return true;
}

// The code from address 0, then every event handler in turn, as the VM
// thread starts them: at most `entries` of them, and none after code that
// ran past the end of the code in the debug loop (whose stack then differs
// from the release loop's by design).
bool run(bool debug, bool step, bool translate, const Bytes& start_memory, size_t entries, Outcome* out) {
  jit_allow(translate);
  std::memcpy(user_buffer, start_memory.data(), USER_BUFF_SIZE);
  init_pcode();
  pcode.pdm = debug ? 1 : 0;
  pcode.pmrun = step ? 0 : 1;  // withheld, the debug loop stops after each instruction
  std::vector<uint32_t> points = {0};
  for (const EvhRecord& h : project.evh) {
    if (h.present) points.push_back(h.handler);
  }
  int steps = 0;
  for (size_t i = 0; i < points.size() && i < entries; ++i) {
    if (!run_entry(points[i], &steps, out)) return false;
    if (out->results.back() == PCODE_BAD_ADDRESS) break;
  }
  out->memory.assign(user_buffer, user_buffer + USER_BUFF_SIZE);
  return true;
}

// Where code runs past its end, the debug loop stops with the range error
// and the release loop ends the handler (with the stack unwound).
bool same_end(const Outcome& debug, const Outcome& release) {
  if (debug.results.size() != release.results.size()) return false;
  for (size_t i = 0; i < debug.results.size(); ++i) {
    const Regs &d = debug.regs[i], &r = release.regs[i];
    if (debug.results[i] == PCODE_BAD_ADDRESS) {
      if (release.results[i] != PCODE_DONE || d.a != r.a || d.b != r.b || d.flags != r.flags) return false;
    } else if (release.results[i] != debug.results[i] || !(d == r)) {
      return false;
    }
  }
  return true;
}

bool same(const Outcome& x, const Outcome& y) {
  return x.calls == y.calls && x.results == y.results && x.regs == y.regs && x.memory == y.memory;
}

}  // namespace

void fuzz_init() {
  std::memset(os_api_flash + FLASH_APP_BASE, 0xFF, FLASH_SIZE - FLASH_APP_BASE);
  project.max_app_size = FLASH_SIZE;
}

void fuzz_one(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t form = in.u8();
  const Bytes image = project_image(in, form);
  uint8_t* app = os_api_flash + FLASH_APP_BASE;
  std::memset(app, 0xFF, written);
  if (!image.empty()) std::memcpy(app, image.data(), image.size());
  written = image.size();
  std::memset(user_buffer, 0, USER_BUFF_SIZE);
  if (init_tb_proj() != PROJ_LOADED) return;
  const Bytes start(user_buffer, user_buffer + USER_BUFF_SIZE);
  Outcome debug, release;
  if (!run(true, true, false, start, SIZE_MAX, &debug)) return;
  for (bool translate : {false, true}) {
    Outcome debug_free;
    fuzz_check(run(true, false, translate, start, debug.results.size(), &debug_free),
               "the free debug image ran on where its steps ended");
    fuzz_check(same(debug_free, debug), translate ? "translated code differs from the debug loop's steps"
                                                  : "the debug loop running freely differs from its steps");
  }
  fuzz_check(run(false, true, false, start, debug.results.size(), &release), "the release loop ran on where the debug loop ended");
  fuzz_check(release.calls == debug.calls, "the loops made different system calls");
  fuzz_check(same_end(debug, release), "the loops ended differently (result, registers, pc, stack or depth)");
  fuzz_check(release.memory == debug.memory, "the data memory differs");
  Outcome translated;
  fuzz_check(run(false, true, true, start, debug.results.size(), &translated), "translated code ran on where the release loop ended");
  fuzz_check(same(translated, release), "translated code differs from the release loop");
  jit_allow(true);
}

std::vector<Bytes> fuzz_seeds() {
  std::vector<Bytes> seeds;
  for (const std::string& path : files_ending(ZELK_BINARY_DIR "/examples", ".img")) {
    const Bytes image = read_bytes(path);
    if (image.size() > MAX_IMAGE || image.size() < PROJ_HDR_CODE_BASE + 4) continue;
    seeds.push_back(Bytes{0} + image);
    // The example's code in a project of the target's own, both builds.
    uint32_t code = 0, length = 0;
    std::memcpy(&code, image.data() + PROJ_HDR_CODE_BASE, 4);
    std::memcpy(&length, image.data() + PROJ_HDR_LENGTH, 4);
    if (code < length && length <= image.size()) {
      const Bytes sizes = {16, 0x01, 0x00, 47, 0, 0, 0, 0};
      for (uint8_t form : {1, 3}) seeds.push_back(Bytes{form} + sizes + Bytes(image.begin() + code, image.begin() + length));
    }
  }
  return seeds;
}

}  // namespace zelk::fuzz
