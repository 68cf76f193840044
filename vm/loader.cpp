// The project loader: image validation, data-memory plan, handler table, arming the VM.
#include "vm/loader.h"

#include <algorithm>
#include <cstring>

#include "vm/pcode.h"
#include "vm/project_image.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_flash.h"

ProjectState project;

namespace {

// Application addresses below this end are readable through fl_get_new.
constexpr uint64_t READ_END = FLASH_APP_READ_END - FLASH_APP_BASE;

constexpr uint32_t FD_SECTORS = 4096;
constexpr uint32_t DEBUG_SCRATCH = 257;  // the monitor's scratch string

// The sum is made in 64 bits: in 32, 0xFFFFFFFF + 2 would wrap to 1 and pass.
bool readable(uint64_t addr, uint64_t len) { return addr + len <= READ_END; }

// len is at most 4. Bytes not read stay 0, so a short value is zero-extended: 34 12 with len 2
// gives 0x1234.
uint32_t read_le(uint32_t addr, uint32_t len) {
  uint8_t b[4] = {};
  fl_get_new(addr, len, b);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
uint32_t hdr32(uint32_t ofs) { return read_le(ofs, 4); }
uint16_t hdr16(uint32_t ofs) { return static_cast<uint16_t>(read_le(ofs, 2)); }

// Adds the chunks' checksums modulo 65536; an intact image totals 0. An extent of 10000 is read as
// 4096, 4096 and 1808 bytes.
uint16_t image_checksum(uint32_t length) {
  uint8_t chunk[4096];
  const uint64_t extent = project_checksum_extent(length);
  uint16_t sum = 0;
  for (uint64_t ofs = 0; ofs < extent; ofs += sizeof chunk) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sizeof chunk, extent - ofs));
    fl_get_new(static_cast<uint32_t>(ofs), n, chunk);
    sum = static_cast<uint16_t>(sum + project_checksum(chunk, n));
  }
  return sum;
}

// Where the strings and tables that the header points to lie. The loader
// writes nothing until every one of them is known to be readable.
struct Layout {
  uint32_t sym, extra;
  uint32_t id_at, name_at, datefield_at;
  uint32_t evt_table, evt_count;
};

bool locate(Layout& l) {
  l.sym = hdr32(PROJ_HDR_SYM_BASE);
  l.extra = hdr32(PROJ_HDR_EXTRA_TABLE);
  l.evt_table = hdr32(PROJ_HDR_EVENT_TABLE);
  // A trailing partial entry is dropped. The count later indexes project.evh, so EVT_MAX_ENTRIES
  // must not exceed EVH_COUNT.
  l.evt_count = std::min<uint32_t>(hdr16(PROJ_HDR_EVENT_TABLE_LEN) / EVT_ENTRY_SIZE, EVT_MAX_ENTRIES);
  // This must come before the date field's offset is read through l.extra below.
  if (!readable(l.extra, EXTRA_DATEFIELD_OFS + 2)) return false;
  // These offsets count from the symbol base. The 64-bit sums keep an overflow visible to
  // readable().
  const uint64_t id_at = uint64_t{l.sym} + hdr32(PROJ_HDR_ID_OFS);
  const uint64_t name_at = uint64_t{l.sym} + hdr32(PROJ_HDR_NAME_OFS);
  const uint64_t datefield_at = uint64_t{l.sym} + hdr16(l.extra + EXTRA_DATEFIELD_OFS);
  if (!readable(id_at, PROJ_ID_LEN) || !readable(name_at, PROJ_NAME_LEN) ||
      !readable(datefield_at, PROJ_DATEFIELD_LEN) ||
      !readable(l.evt_table, uint64_t{l.evt_count} * EVT_ENTRY_SIZE))
    return false;
  l.id_at = static_cast<uint32_t>(id_at);
  l.name_at = static_cast<uint32_t>(name_at);
  l.datefield_at = static_cast<uint32_t>(datefield_at);
  return true;
}

void load_event_handlers(uint32_t table, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t entry = table + i * EVT_ENTRY_SIZE;
    const uint16_t lo = static_cast<uint16_t>(read_le(entry + EVT_ENTRY_ADDR_LO, 2));
    const uint8_t hi = static_cast<uint8_t>(read_le(entry + EVT_ENTRY_ADDR_HI, 1));
    EvhRecord& r = project.evh[i];
    // Only both halves together mark an empty entry; a handler may match one of them.
    r.present = !(lo == EVT_NO_HANDLER_LO && hi == EVT_NO_HANDLER_HI);
    r.handler = lo | (static_cast<uint32_t>(hi) << 16);
    r.param = read_le(entry + EVT_ENTRY_PARAM, 4);
    r.suspended = 0;
  }
}

// Saturates, so an oversized value stays large instead of wrapping to a small one.
uint32_t clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

// The memory plan; false when the application's data do not fit.
bool plan_memory(bool debug) {
  const uint64_t st_base = uint64_t{hdr32(PROJ_HDR_VAR_BASE)} + hdr32(PROJ_HDR_VAR_SIZE);
  // Each call level takes the 3 bytes of a return address: 60 bytes give 20 levels.
  const uint8_t st_size = static_cast<uint8_t>(hdr32(PROJ_HDR_STACK_SIZE) / 3);
  uint8_t header[PROJ_HEADER_SIZE];
  fl_get_new(0, sizeof header, header);
  const uint64_t var_end = project_var_end(header);
  const uint64_t reserved_end = var_end + (debug ? DEBUG_SCRATCH : 0);
  // Rounds up to whole 256-byte pages. Data ending at 1000 take 4 pages; a debug image reserves up
  // to 1257 and takes 5.
  const uint64_t first_free_page = (reserved_end + 255) / 256;
  project.pm_st_base = clamp32(st_base);
  pcode.pm_st_size = st_size;
  project.var_size = clamp32(var_end);
  project.base_buff_page = clamp32(first_free_page);
  // Also keeps the subtraction below from wrapping; an exact fit leaves 0 buffer pages.
  if (first_free_page > USER_BUFF_PAGES) return false;
  project.av_buff_pages = USER_BUFF_PAGES - project.base_buff_page;
  return true;
}

}  // namespace

int init_tb_proj() {
  // Set before the image is checked, so the flash disk's geometry holds even when no project
  // loads.
  project.fl_size = FD_SECTORS;
  project.available_flash_space = FD_SECTORS;
  project.last_flash_sector = FD_SECTORS - 1;
  project.firmware_protection_on = 1;

  const uint32_t length = hdr32(PROJ_HDR_LENGTH);
  // The extent is bounded before the checksum reads it.
  if (length == 0 || length / FLASH_BLOCK_SIZE > project.max_app_size ||
      !readable(0, project_checksum_extent(length)))
    return PROJ_DAMAGED;
  if (image_checksum(length) != 0) return PROJ_DAMAGED;
  Layout l;
  if (!locate(l)) return PROJ_DAMAGED;

  project.image_length = length;
  project.proj_datecode = hdr16(PROJ_HDR_DATECODE);
  project.proj_timecode = hdr16(PROJ_HDR_TIMECODE);
  project.pm_base = hdr32(PROJ_HDR_CODE_BASE);
  project.base_sym = l.sym;
  project.base_html = hdr32(PROJ_HDR_HTML_BASE);
  project.base_rdata = hdr32(PROJ_HDR_RDATA_BASE);
  project.base_extra = l.extra;
  project.romfile_table = hdr32(PROJ_HDR_ROMFILE_TABLE);
  project.romfile_table_len = hdr32(PROJ_HDR_ROMFILE_TABLE_LEN);
  fl_get_new(l.id_at, PROJ_ID_LEN, project.proj_id);
  fl_get_new(l.name_at, PROJ_NAME_LEN, project.proj_name);
  load_event_handlers(l.evt_table, l.evt_count);
  const bool debug = (read_le(PROJ_HDR_FLAGS, 1) & PROJ_FLAG_DEBUG) != 0;
  // On this return project already describes the new image, but the VM has not been initialised
  // for it.
  if (!plan_memory(debug)) return PROJ_NO_MEMORY;
  fl_get_new(l.datefield_at, PROJ_DATEFIELD_LEN, project.strdatefield_str);

  init_pcode();
  // Set after init_pcode, which clears all three flags. A debug image stays stopped until pmrun is
  // set; a release image may run at once.
  pcode.pdm = debug ? 1 : 0;
  pcode.pmrun = debug ? 0 : 1;
  pcode.pmst = debug ? 0 : 1;
  return PROJ_LOADED;
}
