// restart_probe: the runtime's start-up, then an in-place restart, twice;
// the third generation enters the OS main loop as the runtime does. Each
// generation logs its number, its process id and the descriptors it holds
// (pipes aside: the PPP monitor's command output comes and goes), so that a
// test sees the restart keep the process and leak nothing.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/log.h"
#include "src/restart.h"
#include "src/startup.h"

namespace {

constexpr int kLastGeneration = 3;

// Counted in the file "generation" of the working directory.
int next_generation() {
  int generation = 0;
  if (FILE* in = std::fopen("generation", "r")) {
    if (std::fscanf(in, "%d", &generation) != 1) generation = 0;
    std::fclose(in);
  }
  ++generation;
  if (FILE* out = std::fopen("generation", "w")) {
    std::fprintf(out, "%d\n", generation);
    std::fclose(out);
  }
  return generation;
}

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
    char target[PATH_MAX] = "";
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::strncmp(target, "pipe:", 5) == 0) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (!zelk_api_start(argc, argv)) return 1;
  const int generation = next_generation();
  ZLOG_INFO("[probe] generation %d pid %d descriptors %d", generation, static_cast<int>(getpid()),
            open_descriptors());
  if (generation < kLastGeneration) {
    zelk_api_reboot();
    return 2;
  }
  zelk_api_run();
  return 1;
}
