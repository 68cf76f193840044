// The entry every fuzz target shares: seed writing, corpus helpers and the libFuzzer hooks.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "src/restart.h"
#include "tests/fuzz/fuzz.h"

namespace zelk::fuzz {

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string p = e.path().string();
    if (e.is_regular_file() && p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

void write_seeds(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::vector<Bytes> seeds = fuzz_seeds();
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(dir + "/seed-" + std::to_string(i), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
  }
  std::printf("fuzz: %zu seeds in %s\n", seeds.size(), dir.c_str());
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("ZELK_FUZZ_SEEDS")) {
    zelk::fuzz::write_seeds(dir);
    std::exit(0);
  }
  // A restart that a request asks for finds no executable and returns: the
  // target goes on as the runtime does when the replacement fails.
  static char name[] = "zelk";
  static char* argv[] = {name, nullptr};
  process_state.g_argv = argv;
  process_state.executable = "/nonexistent/zelk";
  zelk::fuzz::fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::fuzz::fuzz_one(data, size);
  return 0;
}
