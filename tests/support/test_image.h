// Builds a sealed project image (header, extra table, event handler table,
// symbol area, data areas and code) and writes it into the application
// region of the flash mirror, so tests can load real images through the
// loader. Layout: header, extra table, event table, symbols (name, id, date
// field, flash-disk marker, then `symbols`), constant data, HTML, ROM file
// table, code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelk::test {

struct TestHandler {
  uint8_t event;     // event code
  uint32_t address;  // code address
  uint32_t param;    // parameter address in data memory
};

struct TestProject {
  std::vector<uint8_t> code;  // at code address 0
  bool debug = false;
  uint32_t var_base = 4;      // word 12
  uint32_t var_size = 252;    // word 16
  uint32_t stack_bytes = 48;  // word 20: 16 levels
  uint32_t local_size = 0;    // word 24
  std::vector<TestHandler> handlers;  // other entries are written absent
  uint32_t event_entries = 64;        // entries in the table
  std::string name = "test project";
  std::string id = "00000000-0000-0000-0000-000000000000";
  std::string datefield = "Fri, 18 Dec 2026 12:00:00 GMT";
  uint16_t datecode = 0x1234;
  uint16_t timecode = 0x5678;
  std::vector<uint8_t> symbols;   // extra symbol bytes (ROM file names...)
  std::vector<uint8_t> rdata;     // constant data area
  std::vector<uint8_t> html;      // HTML page area
  std::vector<uint8_t> romfiles;  // ROM file table (12 bytes per entry)
};

// Where build_image put each part (application addresses).
struct ImageLayout {
  uint32_t extra, event_table, sym, user_symbols, rdata, html, romfiles, code, length;
};

// The sealed image (its word sum is 0).
std::vector<uint8_t> build_image(const TestProject& p, ImageLayout* layout = nullptr);
// Fills the application region of the flash mirror with 0xFF (erased) and
// writes `image` at its start: what a test does before calling the loader.
void write_app_image(std::span<const uint8_t> image);
// build_image, write_app_image, max_app_size = 8388608 blocks, and the
// loader's result.
int load_test_project(const TestProject& p, ImageLayout* layout = nullptr);

// Little-endian field access on an image under construction.
void put_le(std::vector<uint8_t>& image, uint32_t at, uint32_t v, uint32_t width);
uint32_t get_le(const std::vector<uint8_t>& image, uint32_t at, uint32_t width);

}  // namespace zelk::test
