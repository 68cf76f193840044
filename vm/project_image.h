// The project image: what the application compiler writes into the
// application region of the flash image (flash offset FLASH_APP_BASE) and
// what the loader reads back. Shared by the loader, the assembler and the
// tests. Every address in the image is an application address (an offset from
// the start of the region); every multi-byte field is little-endian.
#pragma once

#include <cstdint>

// --- Project header, at application address 0 (u32 unless noted)
inline constexpr uint32_t PROJ_HDR_CHECKSUM_FIX = 6;  // u16 the builder sets so the word sum is 0
inline constexpr uint32_t PROJ_HDR_LENGTH = 8;        // image length: extent of the checksum
inline constexpr uint32_t PROJ_HDR_VAR_BASE = 12;
inline constexpr uint32_t PROJ_HDR_VAR_SIZE = 16;
inline constexpr uint32_t PROJ_HDR_STACK_SIZE = 20;   // bytes; 3 per return address
inline constexpr uint32_t PROJ_HDR_LOCAL_SIZE = 24;
inline constexpr uint32_t PROJ_HDR_FLAGS = 28;        // u8
inline constexpr uint32_t PROJ_HDR_NAME_OFS = 32;     // in the symbol area, 32 bytes
inline constexpr uint32_t PROJ_HDR_ID_OFS = 36;       // in the symbol area, 36 bytes
inline constexpr uint32_t PROJ_HDR_DATECODE = 44;     // u16
inline constexpr uint32_t PROJ_HDR_TIMECODE = 46;     // u16
inline constexpr uint32_t PROJ_HDR_CODE_BASE = 48;    // address of code address 0
inline constexpr uint32_t PROJ_HDR_RDATA_BASE = 64;
inline constexpr uint32_t PROJ_HDR_HTML_BASE = 72;
inline constexpr uint32_t PROJ_HDR_SYM_BASE = 80;
inline constexpr uint32_t PROJ_HDR_ROMFILE_TABLE = 88;
inline constexpr uint32_t PROJ_HDR_ROMFILE_TABLE_LEN = 92;  // bytes
inline constexpr uint32_t PROJ_HDR_EVENT_TABLE = 96;
inline constexpr uint32_t PROJ_HDR_EVENT_TABLE_LEN = 100;   // u16, bytes
inline constexpr uint32_t PROJ_HDR_EXTRA_TABLE = 112;
inline constexpr uint32_t PROJ_HEADER_SIZE = 116;

inline constexpr uint8_t PROJ_FLAG_DEBUG = 0x01;

inline constexpr uint32_t PROJ_NAME_LEN = 32;
inline constexpr uint32_t PROJ_ID_LEN = 36;
inline constexpr uint32_t PROJ_DATEFIELD_LEN = 36;

// --- Extra table, at the address in PROJ_HDR_EXTRA_TABLE
inline constexpr uint32_t EXTRA_DATEFIELD_OFS = 0;  // u16: symbol offset of the date field
inline constexpr uint32_t EXTRA_FD_MARKER_OFS = 8;  // u32: symbol offset of the marker
inline constexpr uint32_t EXTRA_TABLE_SIZE = 12;
inline constexpr uint8_t FD_MARKER[4] = {0x3C, 0x46, 0x44, 0x3E};  // "<FD>"

// --- Event handler table: entry i belongs to event code i
inline constexpr uint32_t EVT_ENTRY_SIZE = 8;
inline constexpr uint32_t EVT_ENTRY_ADDR_LO = 0;  // u16: handler code address bits 0-15
inline constexpr uint32_t EVT_ENTRY_ADDR_HI = 2;  // u8: bits 16-23
inline constexpr uint32_t EVT_ENTRY_PARAM = 4;    // u32: parameter address in data memory
inline constexpr uint16_t EVT_NO_HANDLER_LO = 0xFFFF;  // both parts together: no handler
inline constexpr uint8_t EVT_NO_HANDLER_HI = 0xFF;
inline constexpr uint32_t EVT_MAX_ENTRIES = 64;

// --- ROM file table entries
inline constexpr uint32_t ROMFILE_ENTRY_SIZE = 12;

// The 16-bit sum of the little-endian words of `app` whose address is below
// `length`; an odd length takes the byte after the end into the last word,
// so `app` must hold project_checksum_extent(length) bytes. A sound image
// sums to 0.
uint16_t project_checksum(const uint8_t* app, uint32_t length);
// The bytes project_checksum reads: length rounded up to even.
inline constexpr uint64_t project_checksum_extent(uint32_t length) {
  return (static_cast<uint64_t>(length) + 1) & ~uint64_t{1};
}
// Sets the word at PROJ_HDR_CHECKSUM_FIX so that the image of `length` bytes
// in `app` (the header's length field) sums to 0. `app` holds the extent.
void project_seal(uint8_t* app, uint32_t length);

// The end of the application's data in VM memory (variables, locals and
// the call stack) from the PROJ_HEADER_SIZE bytes of a project header:
// where a debug build's monitor scratch area starts.
uint64_t project_var_end(const uint8_t* header);
