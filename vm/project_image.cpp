// The project image's checksum, seal and variable-area end, shared by loader and tools.
#include "vm/project_image.h"

uint16_t project_checksum(const uint8_t* app, uint32_t length) {
  uint32_t sum = 0;
  // A 32-bit index would wrap to 0 at length 0xFFFFFFFF and loop forever.
  for (uint64_t i = 0; i < length; i += 2) sum += app[i] | (app[i + 1] << 8);
  return static_cast<uint16_t>(sum);
}

void project_seal(uint8_t* app, uint32_t length) {
  // The old fix would count in the sum, so clear it first; a sum of 0x1234 then gives 0xEDCC.
  app[PROJ_HDR_CHECKSUM_FIX] = 0;
  app[PROJ_HDR_CHECKSUM_FIX + 1] = 0;
  const uint16_t fix = static_cast<uint16_t>(0u - project_checksum(app, length));
  app[PROJ_HDR_CHECKSUM_FIX] = static_cast<uint8_t>(fix);
  app[PROJ_HDR_CHECKSUM_FIX + 1] = static_cast<uint8_t>(fix >> 8);
}

uint64_t project_var_end(const uint8_t* header) {
  auto le32 = [header](uint32_t at) {
    return header[at] | header[at + 1] << 8 | header[at + 2] << 16 | uint32_t{header[at + 3]} << 24;
  };
  // Wraps at 256 levels: 768 bytes give 0.
  const uint8_t stack_levels = static_cast<uint8_t>(le32(PROJ_HDR_STACK_SIZE) / 3);  // the depth is a byte
  return uint64_t{le32(PROJ_HDR_VAR_BASE)} + le32(PROJ_HDR_VAR_SIZE) + le32(PROJ_HDR_LOCAL_SIZE) + 3u * stack_levels;
}
