// Lays out a project image from assembled parts: header, code, constant
// data, event table, extra table, file table, symbol area and file data,
// sealed with the loader's checksum.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tools/zasm/zasm.h"

namespace zasm {

struct ImageFile {
  std::string name;
  std::vector<uint8_t> data;
  int page = -1;  // HTML page with code blocks (assembler only)
};

struct ImageEvent {
  uint32_t handler;  // code address
  uint32_t param;    // data address of the event's data bytes
};

struct ImageInput {
  std::vector<uint8_t> code, rdata;
  std::optional<ImageEvent> events[64];
  std::vector<ImageFile> files;
  std::string project_name, project_id;
  std::time_t date = 0;
  bool debug = false;
  uint32_t var_base = 0, var_size = 0, stack_bytes = 0, local_size = 0;
};

// Fixed places in the symbol area (offsets from its base).
inline constexpr uint32_t SYM_NAME = 0;
inline constexpr uint32_t SYM_ID = 32;
inline constexpr uint32_t SYM_DATEFIELD = 68;
inline constexpr uint32_t SYM_FD_MARKER = 104;
inline constexpr uint32_t SYM_FILE_NAMES = 108;
// Where the code starts: the header, padded.
inline constexpr uint32_t CODE_START = 128;

bool build_image(const ImageInput& in, std::vector<uint8_t>& image, Layout& layout, std::string& error);

// "YYYY-MM-DD HH:MM:SS" (UTC, years 2000-2099) as seconds since 1970.
std::optional<std::time_t> parse_date(const std::string& text);
// The 36-byte date field the HTTP server copies and compares: 24 display
// characters "Fri, 18-Dec-26 15:04:30 " then the key "YYMMDDhhmmss".
std::string date_field(std::time_t t);
// The date back from a date field's key, when it has one.
std::optional<std::time_t> date_from_field(const std::string& field);
// Days since 2000-01-01 and minutes since midnight, UTC.
uint16_t date_code(std::time_t t);
uint16_t time_code(std::time_t t);
// A stable id in GUID form derived from the project name.
std::string derive_project_id(const std::string& name);

}  // namespace zasm
