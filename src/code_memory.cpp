// Executable memory for translated code, through mmap and mprotect, and the ZELK_INTERPRET setting.
#include "src/code_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

size_t zelk_api_code_page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

uint8_t* zelk_api_code_reserve(size_t size) {
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

bool zelk_api_code_writable(uint8_t* p, size_t size) { return mprotect(p, size, PROT_READ | PROT_WRITE) == 0; }

bool zelk_api_code_executable(uint8_t* p, size_t size) {
  if (mprotect(p, size, PROT_READ | PROT_EXEC) != 0) return false;
  __builtin___clear_cache(reinterpret_cast<char*>(p), reinterpret_cast<char*>(p + size));
  return true;
}

bool zelk_api_interpret_only() {
  const char* v = std::getenv("ZELK_INTERPRET");
  return v != nullptr && std::strcmp(v, "1") == 0;
}
