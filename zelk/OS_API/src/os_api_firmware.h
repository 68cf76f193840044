// The protocol's side of a runtime executable upload: blocks of 128 bytes
// go to the host's upload file while monitor.fware_upload is set.
#pragma once

#include <cstdint>

// Starts an upload and sets fware_upload (the restart is requested apart).
void set_boot_signature_and_reboot();
// With fware_upload: the 128 bytes at offset 128 x block; 0 on success,
// 1 on failure. Without: nothing, success.
int os_api_firmware_write(uint16_t block, const uint8_t* data);
// With fware_upload: completes the upload and installs it; 0 installed,
// 1 failed. Without: nothing, 0.
int os_api_firmware_finish();
