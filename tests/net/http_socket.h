// One socket in HTTP mode serving an assembled project with pages of every
// kind (code blocks, a large page, the page for missing files, dated and
// compressed files): the HTTP server tests' and its fuzz target's set-up.
#pragma once

#include <cstdint>
#include <string>

#include "tools/zasm/zasm.h"

namespace zelk::test {

inline constexpr uint8_t HTTP_SOCK = 3;
// The socket's circular buffers in data memory.
inline constexpr uint32_t HTTP_RX = 200 * 256, HTTP_TX = 205 * 256, HTTP_VAR = 206 * 256;

// Assembles the project with `index_html` as its index page, stores its
// image and loads it; the assembler's result (check ok() and the load's
// status in *loaded).
zasm::Result load_http_project(const std::string& index_html, int* loaded);

// Socket HTTP_SOCK connected in HTTP mode with fresh buffers, no request
// yet; the socket table and the HTTP state start afresh.
void reset_http_socket();

}  // namespace zelk::test
