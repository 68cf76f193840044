// Building sealed project images and writing them into the flash mirror.
#include "tests/support/test_image.h"

#include <algorithm>
#include <cstring>

#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/project_image.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace zelk::test {

// Grows the image when the field reaches past its end. The lowest byte goes first: 0x1234 with
// width 2 is stored as 34 12.
void put_le(std::vector<uint8_t>& image, uint32_t at, uint32_t v, uint32_t width) {
  if (image.size() < at + width) image.resize(at + width);
  for (uint32_t i = 0; i < width; ++i, v >>= 8) image[at + i] = static_cast<uint8_t>(v);
}

// Starts at the highest byte and shifts down to the lowest; at() throws if the field lies outside
// the image.
uint32_t get_le(const std::vector<uint8_t>& image, uint32_t at, uint32_t width) {
  uint32_t v = 0;
  for (uint32_t i = width; i-- > 0;) v = (v << 8) | image.at(at + i);
  return v;
}

namespace {

// Pads to a multiple of 4 first, so a 5-byte image receives its next part at offset 8. An empty
// part still gets an aligned offset, though it may share it with the part after it.
uint32_t append(std::vector<uint8_t>& image, const void* data, size_t len) {
  while (image.size() % 4 != 0) image.push_back(0);
  const uint32_t at = static_cast<uint32_t>(image.size());
  const auto* bytes = static_cast<const uint8_t*>(data);
  image.insert(image.end(), bytes, bytes + len);
  return at;
}

// Longer text is cut to `len` and shorter text is filled up with zeros; text of exactly `len`
// bytes has no terminator.
uint32_t append_fixed(std::vector<uint8_t>& image, const std::string& s, size_t len) {
  std::vector<uint8_t> field(len, 0);
  std::memcpy(field.data(), s.data(), std::min(len, s.size()));
  return append(image, field.data(), len);
}

}  // namespace

std::vector<uint8_t> build_image(const TestProject& p, ImageLayout* layout) {
  ImageLayout l{};
  std::vector<uint8_t> image(PROJ_HEADER_SIZE, 0);
  std::vector<uint8_t> extra(EXTRA_TABLE_SIZE, 0);
  l.extra = append(image, extra.data(), extra.size());
  std::vector<uint8_t> table(p.event_entries * EVT_ENTRY_SIZE, 0);
  // Every entry starts out as absent, so events without a handler need no further care.
  for (uint32_t i = 0; i < p.event_entries; ++i) {
    put_le(table, i * EVT_ENTRY_SIZE + EVT_ENTRY_ADDR_LO, EVT_NO_HANDLER_LO, 2);
    put_le(table, i * EVT_ENTRY_SIZE + EVT_ENTRY_ADDR_HI, EVT_NO_HANDLER_HI, 1);
  }
  for (const TestHandler& h : p.handlers) {
    // Events beyond the table are skipped; if an event is listed twice, the later handler
    // overwrites the earlier.
    if (h.event >= p.event_entries) continue;
    const uint32_t e = h.event * EVT_ENTRY_SIZE;
    // The address is split into 16 low bits and 8 high bits: 0x012345 is stored as 0x2345 and
    // 0x01.
    put_le(table, e + EVT_ENTRY_ADDR_LO, h.address & 0xFFFF, 2);
    put_le(table, e + EVT_ENTRY_ADDR_HI, h.address >> 16, 1);
    put_le(table, e + EVT_ENTRY_PARAM, h.param, 4);
  }
  l.event_table = append(image, table.data(), table.size());

  // Appends nothing but yields the aligned start of the symbol area, from which the name, id, date
  // and marker offsets are measured. The name follows directly, so its offset is 0.
  l.sym = append(image, nullptr, 0);
  const uint32_t name_at = append_fixed(image, p.name, PROJ_NAME_LEN);
  const uint32_t id_at = append_fixed(image, p.id, PROJ_ID_LEN);
  const uint32_t date_at = append_fixed(image, p.datefield, PROJ_DATEFIELD_LEN);
  const uint32_t marker_at = append(image, FD_MARKER, sizeof FD_MARKER);
  l.user_symbols = append(image, p.symbols.data(), p.symbols.size());
  l.rdata = append(image, p.rdata.data(), p.rdata.size());
  l.html = append(image, p.html.data(), p.html.size());
  l.romfiles = append(image, p.romfiles.data(), p.romfiles.size());
  l.code = append(image, p.code.data(), p.code.size());
  // Taken before the spare byte below is added, so that byte is not counted in the image's length.
  l.length = static_cast<uint32_t>(image.size());
  image.push_back(0);  // room for the checksum's last word when the length is odd

  put_le(image, l.extra + EXTRA_DATEFIELD_OFS, date_at - l.sym, 2);
  put_le(image, l.extra + EXTRA_FD_MARKER_OFS, marker_at - l.sym, 4);
  put_le(image, PROJ_HDR_LENGTH, l.length, 4);
  put_le(image, PROJ_HDR_VAR_BASE, p.var_base, 4);
  put_le(image, PROJ_HDR_VAR_SIZE, p.var_size, 4);
  put_le(image, PROJ_HDR_STACK_SIZE, p.stack_bytes, 4);
  put_le(image, PROJ_HDR_LOCAL_SIZE, p.local_size, 4);
  put_le(image, PROJ_HDR_FLAGS, p.debug ? PROJ_FLAG_DEBUG : 0, 1);
  put_le(image, PROJ_HDR_NAME_OFS, name_at - l.sym, 4);
  put_le(image, PROJ_HDR_ID_OFS, id_at - l.sym, 4);
  put_le(image, PROJ_HDR_DATECODE, p.datecode, 2);
  put_le(image, PROJ_HDR_TIMECODE, p.timecode, 2);
  // Unlike the symbol offsets above, these bases count from the start of the image.
  put_le(image, PROJ_HDR_CODE_BASE, l.code, 4);
  put_le(image, PROJ_HDR_RDATA_BASE, l.rdata, 4);
  put_le(image, PROJ_HDR_HTML_BASE, l.html, 4);
  put_le(image, PROJ_HDR_SYM_BASE, l.sym, 4);
  put_le(image, PROJ_HDR_ROMFILE_TABLE, l.romfiles, 4);
  put_le(image, PROJ_HDR_ROMFILE_TABLE_LEN, static_cast<uint32_t>(p.romfiles.size()), 4);
  put_le(image, PROJ_HDR_EVENT_TABLE, l.event_table, 4);
  put_le(image, PROJ_HDR_EVENT_TABLE_LEN, p.event_entries * EVT_ENTRY_SIZE, 2);
  put_le(image, PROJ_HDR_EXTRA_TABLE, l.extra, 4);
  // Sealing has to come after the last put_le, since changing a field afterwards would upset the
  // checksum.
  project_seal(image.data(), l.length);
  if (layout != nullptr) *layout = l;
  return image;
}

// The assembler's own copy of the flash layout is the runtime's.
static_assert(zasm::FLASH_IMAGE_SIZE == FLASH_SIZE && zasm::FLASH_PROJECT_OFFSET == FLASH_APP_BASE &&
              zasm::MAX_IMAGE_SIZE == FLASH_APP_READ_END - FLASH_APP_BASE);

void write_app_image(std::span<const uint8_t> image) {
  std::memset(os_api_flash + FLASH_APP_BASE, 0xFF, FLASH_SIZE - FLASH_APP_BASE);
  if (image.empty()) return;  // an erased region; memcpy takes no null source
  std::memcpy(os_api_flash + FLASH_APP_BASE, image.data(),
              std::min<size_t>(image.size(), FLASH_SIZE - FLASH_APP_BASE));
}

int load_test_project(const TestProject& p, ImageLayout* layout) {
  write_app_image(build_image(p, layout));
  // Set before init_tb_proj runs, so that the loader works with this limit.
  project.max_app_size = FLASH_SIZE;
  return init_tb_proj();
}

}  // namespace zelk::test
