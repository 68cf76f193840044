// Upload of a 256 KiB project image with zelkctl through the own stack, in
// the network rig (run as root). The design limit is one monitor request per
// OS loop pass, about 1000 upload blocks of 128 bytes per second: 2.05 s for
// the 2048 blocks. Reported: the upload time (the start request and the
// blocks, not the activation) and the share of the limit reached.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/net/rig_apps.h"
#include "tests/support/net_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"

namespace {

using zelk::test::NetRig;

constexpr double DESIGN_LIMIT = 1000.0;  // requests per second
constexpr size_t IMAGE_BYTES = 256 * 1024;

struct Setup {
  std::unique_ptr<NetRig> rig;
  zelk::test::TempDir dir;
  std::string image;
  size_t blocks = 0;
  std::string error;
};

bool prepare(Setup& out) {
  const std::string why = zelk::test::net_rig_unavailable();
  if (!why.empty()) return out.error = why, false;
  out.rig = std::make_unique<NetRig>();
  if (!out.rig->ok() || !out.rig->start_source(zelk::test::ECHO_APP)) return out.error = out.rig->error(), false;
  if (!out.rig->wait_for_ping(NetRig::DEVICE_IP)) return out.error = "no answer to ping", false;
  zelk::test::TestProject p;
  p.code.assign(IMAGE_BYTES - 1024, 0x20);  // nops and a return: the image is 256 KiB
  p.code.push_back(0x1F);
  std::vector<uint8_t> img = zelk::test::build_image(p);
  out.blocks = (img.size() + 127) / 128;
  out.image = out.dir / "big.img";
  zelk::test::write_file(out.image, std::string(img.begin(), img.end()));
  return true;
}

Setup& setup() {
  static Setup s;
  static const bool ready = prepare(s);
  (void)ready;
  return s;
}

// "name":<x> from zelkctl's JSON line, -1 when missing.
double json_number(const std::string& out, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + key.size(), nullptr);
}

void BM_Upload256K(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  double total = 0;
  double resent = 0;
  for (auto _ : state) {
    const zelk::test::CommandResult r = s.rig->peer_run(std::string(ZELK_TOOLS_DIR) + "/zelkctl upload " + s.image +
                                                            " --json --broadcast 192.0.2.255 --device " + s.rig->device_mac() + " 2>&1",
                                                        std::chrono::seconds(120));
    const double seconds = json_number(r.output, "seconds");
    resent += json_number(r.output, "resent");
    if (r.status != 0 || seconds <= 0) return state.SkipWithError(("upload failed: " + r.output).c_str());
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double per_second = static_cast<double>(s.blocks) * static_cast<double>(state.iterations()) / total;
  state.counters["blocks"] = static_cast<double>(s.blocks);
  state.counters["blocks_per_s"] = per_second;
  state.counters["pct_of_limit"] = 100.0 * per_second / DESIGN_LIMIT;
  state.counters["limit_s"] = static_cast<double>(s.blocks) / DESIGN_LIMIT;
  state.counters["resent"] = resent / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Upload256K)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
