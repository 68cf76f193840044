// The pin map: the input is the board's pins.ini, parsed whole and in
// chunks of every size its first byte picks, then taken by the GPIO start-up
// of the virtual board, whose line map every I/O line is looked up in.
#include <string>

#include "src/ini_parser.h"
#include "src/io.h"
#include "tests/fuzz/fuzz.h"
#include "tests/support/virtual_board_fixture.h"

namespace zelk::fuzz {
namespace {

std::vector<board::ChipSpec> chips;

void parse_in_chunks(const std::string& text, size_t chunk) {
  IniFile f;
  for (size_t at = 0; at < text.size(); at += chunk)
    if (ini_parse(&f, text.data() + at, std::min(chunk, text.size() - at)) != 0) break;
  // Lookups take the first section of a name and the first item of a key.
  for (const IniSection& s : f.sections) {
    if (s.name.find('\0') != std::string::npos || ini_set_section(&f, s.name.c_str()) != 1) continue;
    if (&f.sections[static_cast<size_t>(f.current)] != &s) continue;
    for (const IniItem& item : s.items) {
      if (item.key.find('\0') == std::string::npos)
        fuzz_check(ini_key_exists(&f, item.key.c_str()) != nullptr, "item lost");
    }
  }
}

}  // namespace

void fuzz_init() { chips = test::default_test_chips(); }

void fuzz_one(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  parse_in_chunks(text, size == 0 ? 1 : 1 + data[0] % 16);
  const test::VirtualBoard board(text, chips);
  for (unsigned n = 0; n <= 60; ++n) {
    std::string chip;
    unsigned offset = 0;
    if (zelk_api_io_locate(n, &chip, &offset)) {
      zelk_api_io_is_available(n);
      zelk_api_io_is_high(n);
    }
  }
  zelk_api_button_is_pressed();
}

std::vector<Bytes> fuzz_seeds() {
  const std::string pins = test::default_pins_ini();
  return {text_bytes(pins), text_bytes(pins.substr(0, pins.size() / 2)),
          text_bytes("[GPIOCHIPS]\ngpiochip1=32\n[CPU]\nP0=33\nMD=40\n[GPIO-KZP3]\nP0=gpio33\n"),
          text_bytes("# c\n; c\n[A]\r\nk = v ; c \"q\"\r\n\n[ B ]\nk==x\n")};
}

}  // namespace zelk::fuzz
