// Laying out and sealing a project image from the assembled parts.
#include "tools/zasm/image_builder.h"

#include <cstdio>
#include <cstring>

#include "vm/project_image.h"

namespace zasm {
namespace {

constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int year, month, day, hour, minute, second, weekday;
};

Civil civil(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
}

void put(std::vector<uint8_t>& b, uint32_t at, uint64_t v, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_text(std::vector<uint8_t>& b, uint32_t at, const std::string& s, uint32_t width) {
  std::memcpy(&b[at], s.data(), std::min<size_t>(s.size(), width));
}

}  // namespace

std::optional<std::time_t> parse_date(const std::string& text) {
  int y, mo, d, h, mi, s;
  char end;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &end) != 6) return std::nullopt;
  if (y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 ||
      s < 0)
    return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s);
  const Civil c = civil(t);
  if (c.day != d) return std::nullopt;  // 31 April and the like
  return t;
}

std::string date_field(std::time_t t) {
  const Civil c = civil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d-%s-%02d %02d:%02d:%02d %02d%02d%02d%02d%02d%02d", day_names[c.weekday],
                c.day, month_names[c.month - 1], c.year % 100, c.hour, c.minute, c.second, c.year % 100, c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

std::optional<std::time_t> date_from_field(const std::string& field) {
  if (field.size() < PROJ_DATEFIELD_LEN) return std::nullopt;
  const std::string key = field.substr(24, 12);
  for (char ch : key)
    if (ch < '0' || ch > '9') return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "20%.2s-%.2s-%.2s %.2s:%.2s:%.2s", key.c_str(), key.c_str() + 2, key.c_str() + 4,
                key.c_str() + 6, key.c_str() + 8, key.c_str() + 10);
  auto t = parse_date(text);
  if (!t || date_field(*t) != field.substr(0, PROJ_DATEFIELD_LEN)) return std::nullopt;
  return t;
}

uint16_t date_code(std::time_t t) {
  const int64_t days = static_cast<int64_t>(t) / 86400 - days_from_civil(2000, 1, 1);
  return static_cast<uint16_t>(days < 0 ? 0 : days);
}

uint16_t time_code(std::time_t t) { return static_cast<uint16_t>((static_cast<int64_t>(t) % 86400) / 60); }

std::string derive_project_id(const std::string& name) {
  // Two FNV-1a hashes with different offsets give 128 bits.
  uint64_t h[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};
  for (uint64_t& x : h)
    for (unsigned char ch : name) x = (x ^ ch) * 0x100000001b3ull;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(h[0] >> 32),
                static_cast<unsigned>((h[0] >> 16) & 0xFFFF), static_cast<unsigned>(h[0] & 0xFFFF),
                static_cast<unsigned>(h[1] >> 48), static_cast<unsigned long long>(h[1] & 0xFFFFFFFFFFFFull));
  return buf;
}

bool build_image(const ImageInput& in, std::vector<uint8_t>& image, Layout& layout, std::string& error) {
  layout.code_base = CODE_START;
  layout.code_size = static_cast<uint32_t>(in.code.size());
  layout.rdata_base = layout.code_base + layout.code_size;
  layout.rdata_size = static_cast<uint32_t>(in.rdata.size());
  layout.event_table = layout.rdata_base + layout.rdata_size;
  layout.extra_table = layout.event_table + EVT_MAX_ENTRIES * EVT_ENTRY_SIZE;
  layout.file_table = layout.extra_table + EXTRA_TABLE_SIZE;
  layout.file_count = static_cast<uint32_t>(in.files.size());
  layout.sym_base = layout.file_table + layout.file_count * ROMFILE_ENTRY_SIZE;
  uint64_t sym_size = SYM_FILE_NAMES;
  uint64_t html_size = 0;
  for (const ImageFile& f : in.files) {
    sym_size += f.name.size() + 1;
    html_size += f.data.size();
  }
  const uint64_t html_base = layout.sym_base + sym_size;
  const uint64_t length = (html_base + html_size + 1) & ~uint64_t{1};
  if (length > MAX_IMAGE_SIZE) {
    error = "image too large: " + std::to_string(length) + " bytes (at most " + std::to_string(MAX_IMAGE_SIZE) + ")";
    return false;
  }
  if (layout.file_count * ROMFILE_ENTRY_SIZE > 0xFFFF) {
    error = "too many files (at most " + std::to_string(0xFFFF / ROMFILE_ENTRY_SIZE) + ")";
    return false;
  }
  layout.html_base = static_cast<uint32_t>(html_base);
  layout.var_base = in.var_base;
  layout.var_size = in.var_size;
  layout.stack_bytes = in.stack_bytes;
  layout.local_size = in.local_size;
  layout.debug = in.debug;

  image.assign(length, 0);
  std::copy(in.code.begin(), in.code.end(), image.begin() + layout.code_base);
  std::copy(in.rdata.begin(), in.rdata.end(), image.begin() + layout.rdata_base);

  for (uint32_t code = 0; code < EVT_MAX_ENTRIES; ++code) {
    const uint32_t at = layout.event_table + code * EVT_ENTRY_SIZE;
    if (in.events[code]) {
      put(image, at + EVT_ENTRY_ADDR_LO, in.events[code]->handler & 0xFFFF, 2);
      put(image, at + EVT_ENTRY_ADDR_HI, (in.events[code]->handler >> 16) & 0xFF, 1);
      put(image, at + EVT_ENTRY_PARAM, in.events[code]->param, 4);
    } else {
      put(image, at + EVT_ENTRY_ADDR_LO, EVT_NO_HANDLER_LO, 2);
      put(image, at + EVT_ENTRY_ADDR_HI, EVT_NO_HANDLER_HI, 1);
      put(image, at + 3, 0xFF, 1);
      put(image, at + EVT_ENTRY_PARAM, 0xFFFFFFFF, 4);
    }
  }

  put(image, layout.extra_table + EXTRA_DATEFIELD_OFS, SYM_DATEFIELD, 2);
  put(image, layout.extra_table + EXTRA_FD_MARKER_OFS, SYM_FD_MARKER, 4);

  put_text(image, layout.sym_base + SYM_NAME, in.project_name, PROJ_NAME_LEN);
  put_text(image, layout.sym_base + SYM_ID, in.project_id, PROJ_ID_LEN);
  put_text(image, layout.sym_base + SYM_DATEFIELD, date_field(in.date), PROJ_DATEFIELD_LEN);
  std::copy(std::begin(FD_MARKER), std::end(FD_MARKER), image.begin() + layout.sym_base + SYM_FD_MARKER);
  uint32_t name_at = SYM_FILE_NAMES;
  uint32_t data_at = 0;
  for (uint32_t i = 0; i < layout.file_count; ++i) {
    const ImageFile& f = in.files[i];
    const uint32_t entry = layout.file_table + i * ROMFILE_ENTRY_SIZE;
    put(image, entry, name_at, 4);
    put(image, entry + 4, data_at, 4);
    put(image, entry + 8, f.data.size(), 4);
    put_text(image, layout.sym_base + name_at, f.name, static_cast<uint32_t>(f.name.size()));
    std::copy(f.data.begin(), f.data.end(), image.begin() + layout.html_base + data_at);
    name_at += static_cast<uint32_t>(f.name.size()) + 1;
    data_at += static_cast<uint32_t>(f.data.size());
  }

  put(image, PROJ_HDR_LENGTH, length, 4);
  put(image, PROJ_HDR_VAR_BASE, in.var_base, 4);
  put(image, PROJ_HDR_VAR_SIZE, in.var_size, 4);
  put(image, PROJ_HDR_STACK_SIZE, in.stack_bytes, 4);
  put(image, PROJ_HDR_LOCAL_SIZE, in.local_size, 4);
  put(image, PROJ_HDR_FLAGS, in.debug ? PROJ_FLAG_DEBUG : 0, 1);
  put(image, PROJ_HDR_NAME_OFS, SYM_NAME, 4);
  put(image, PROJ_HDR_ID_OFS, SYM_ID, 4);
  put(image, PROJ_HDR_DATECODE, date_code(in.date), 2);
  put(image, PROJ_HDR_TIMECODE, time_code(in.date), 2);
  put(image, PROJ_HDR_CODE_BASE, layout.code_base, 4);
  put(image, PROJ_HDR_RDATA_BASE, layout.rdata_base, 4);
  put(image, PROJ_HDR_HTML_BASE, layout.html_base, 4);
  put(image, PROJ_HDR_SYM_BASE, layout.sym_base, 4);
  put(image, PROJ_HDR_ROMFILE_TABLE, layout.file_table, 4);
  put(image, PROJ_HDR_ROMFILE_TABLE_LEN, layout.file_count * ROMFILE_ENTRY_SIZE, 4);
  put(image, PROJ_HDR_EVENT_TABLE, layout.event_table, 4);
  put(image, PROJ_HDR_EVENT_TABLE_LEN, EVT_MAX_ENTRIES * EVT_ENTRY_SIZE, 2);
  put(image, PROJ_HDR_EXTRA_TABLE, layout.extra_table, 4);
  project_seal(image.data(), static_cast<uint32_t>(length));
  return true;
}

}  // namespace zasm
