// The monitor's runtime-executable upload, block by block.
#include "zelk/OS_API/src/os_api_firmware.h"

#include "src/firmware.h"
#include "zelk/OS_API/src/os_api_monitor.h"

void set_boot_signature_and_reboot() {
  zelk_api_firmware_upload_start();
  monitor.fware_upload = 1;
}

int os_api_firmware_write(uint16_t block, const uint8_t* data) {
  if (monitor.fware_upload == 0) return 0;
  // Block 3, for example, lands at byte offset 384.
  return zelk_api_firmware_upload_write(uint32_t{block} * MON_BLOCK_SIZE, MON_BLOCK_SIZE, data) == 1 ? 0 : 1;
}

int os_api_firmware_finish() {
  if (monitor.fware_upload == 0) return 0;
  return zelk_api_firmware_upload_finish() == 1 ? 0 : 1;
}
