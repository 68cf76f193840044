#include "vm/project_image.h"

uint16_t project_checksum(const uint8_t* app, uint32_t length) {
  uint32_t sum = 0;
  for (uint64_t i = 0; i < length; i += 2) sum += app[i] | (app[i + 1] << 8);
  return static_cast<uint16_t>(sum);
}

void project_seal(uint8_t* app, uint32_t length) {
  app[PROJ_HDR_CHECKSUM_FIX] = 0;
  app[PROJ_HDR_CHECKSUM_FIX + 1] = 0;
  const uint16_t fix = static_cast<uint16_t>(0u - project_checksum(app, length));
  app[PROJ_HDR_CHECKSUM_FIX] = static_cast<uint8_t>(fix);
  app[PROJ_HDR_CHECKSUM_FIX + 1] = static_cast<uint8_t>(fix >> 8);
}
