// Memory for machine code made at run time: never writable and executable
// at once. A region is reserved inaccessible, made writable to be filled,
// then executable to be run.
#pragma once

#include <cstddef>
#include <cstdint>

// The host's page size: the unit of the protection changes (4 KiB on
// x86-64; 4, 16 or 64 KiB on arm64).
size_t zelk_api_code_page();
// Reserves `size` bytes (a multiple of the page size) with no access;
// nullptr when the host refuses.
uint8_t* zelk_api_code_reserve(size_t size);
// Makes [p, p + size) writable and not executable, or executable and not
// writable; false when the host refuses.
bool zelk_api_code_writable(uint8_t* p, size_t size);
bool zelk_api_code_executable(uint8_t* p, size_t size);
// True when the environment asks for the interpreter only
// (ZELK_INTERPRET=1): no code is made at run time.
bool zelk_api_interpret_only();
