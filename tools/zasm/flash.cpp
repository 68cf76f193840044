#include <algorithm>

#include "tools/zasm/zasm.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace zasm {

static_assert(FLASH_IMAGE_SIZE == FLASH_SIZE && FLASH_PROJECT_OFFSET == FLASH_APP_BASE &&
              MAX_IMAGE_SIZE == FLASH_APP_READ_END - FLASH_APP_BASE);

std::vector<uint8_t> flash_image(std::span<const uint8_t> project_image) {
  std::vector<uint8_t> flash(FLASH_IMAGE_SIZE, 0xFF);
  const size_t n = std::min<size_t>(project_image.size(), FLASH_IMAGE_SIZE - FLASH_PROJECT_OFFSET);
  std::copy_n(project_image.begin(), n, flash.begin() + FLASH_PROJECT_OFFSET);
  return flash;
}

void load_into_flash(std::span<const uint8_t> project_image) {
  std::fill(os_api_flash + FLASH_APP_BASE, os_api_flash + FLASH_SIZE, 0xFF);
  const size_t n = std::min<size_t>(project_image.size(), FLASH_SIZE - FLASH_APP_BASE);
  std::copy_n(project_image.begin(), n, os_api_flash + FLASH_APP_BASE);
}

}  // namespace zasm
