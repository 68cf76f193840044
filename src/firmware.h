// A new runtime executable arriving in pieces: written to "update" in the
// working directory, then put in place of the running executable, which the
// next restart runs.
#pragma once

#include <cstdint>

inline constexpr const char* FIRMWARE_UPDATE_FILE = "update";

// Closes any open upload and creates (or truncates) "update".
void zelk_api_firmware_upload_start();
// Writes one piece at `offset` of the image; the first piece loses its
// leading zero bytes, every later one moves back by their number. 1 on
// success, 0 on failure or when no upload is open (a failure ends the
// upload).
int zelk_api_firmware_upload_write(uint32_t offset, uint32_t len, const uint8_t* data);
// Closes the upload and installs it when it is an executable for this
// machine; 1 when installed, 0 otherwise (nothing open, or a failure,
// logged).
int zelk_api_firmware_upload_finish();
