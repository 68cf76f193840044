// A whole erased flash image with a project image at its application region.
#include <algorithm>

#include "tools/zasm/zasm.h"

namespace zasm {

std::vector<uint8_t> flash_image(std::span<const uint8_t> project_image) {
  std::vector<uint8_t> flash(FLASH_IMAGE_SIZE, 0xFF);
  const size_t n = std::min<size_t>(project_image.size(), FLASH_IMAGE_SIZE - FLASH_PROJECT_OFFSET);
  std::copy_n(project_image.begin(), n, flash.begin() + FLASH_PROJECT_OFFSET);
  return flash;
}

}  // namespace zasm
