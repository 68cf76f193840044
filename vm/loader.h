// The project loader: validates the project image in the application region
// of the flash image, reads its header, plans the VM data memory, loads the
// event handler table and arms the VM.
#pragma once

#include <cstdint>

inline constexpr uint32_t EVH_COUNT = 64;

// One handler table record, indexed by event code.
struct EvhRecord {
  uint8_t present = 0;       // 1 when the event has a handler
  uint32_t handler = 0;      // 24-bit code address
  uint32_t param = 0;        // data address of the event's data bytes
  uint8_t suspended = 0;     // a handler of this event waits in do events
};

// Results of init_tb_proj.
inline constexpr int PROJ_LOADED = 0;
inline constexpr int PROJ_DAMAGED = 1;
inline constexpr int PROJ_NO_MEMORY = 2;

struct ProjectState {
  uint16_t proj_datecode = 0;
  uint16_t proj_timecode = 0;
  uint32_t pm_base = 0;      // application address of code address 0
  uint32_t base_sym = 0;
  uint32_t base_html = 0;
  uint32_t base_rdata = 0;
  uint32_t base_extra = 0;
  uint32_t romfile_table = 0;      // ROM file table address
  uint32_t romfile_table_len = 0;  // bytes, 12 per entry
  uint32_t image_length = 0;       // of the loaded image; code beyond it is not run
  uint8_t proj_id[36] = {};
  uint8_t proj_name[32] = {};
  uint8_t strdatefield_str[36] = {};
  EvhRecord evh[EVH_COUNT] = {};
  uint32_t pm_st_base = 0;   // base of the call stack in data memory
  uint32_t var_size = 0;     // end of the application's data; monitor scratch area
  uint32_t base_buff_page = 0;
  uint32_t av_buff_pages = 0;
  uint32_t max_app_size = 0;  // largest image accepted, in 128-byte blocks
  // Flash disk geometry (the flash disk is always present on this platform).
  uint32_t fl_size = 0;
  uint32_t available_flash_space = 0;
  uint32_t last_flash_sector = 0;
  uint8_t firmware_protection_on = 0;
};
extern ProjectState project;

// 0 loaded, 1 image damaged or missing, 2 not enough VM memory.
int init_tb_proj();
