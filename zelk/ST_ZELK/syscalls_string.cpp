// String operations, 16-bit number texts, dates and times.
#include <algorithm>
#include <cstring>

#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

VmString string_at(uint32_t k) { return os_api_user_buffer_string(k); }

}  // namespace

// --- String operations. Sources are read in place and every result is
// stored with memmove after its sources were read, so any variable may
// overlap any other; every range was checked when the string was resolved.

void p2_sc_len() { os_api_user_buffer_set_u8(4, string_at(0).len); }

void p2_sc_asc() {
  const VmString s = string_at(0);
  os_api_user_buffer_set_u8(4, s.len == 0 ? 0 : s.chars()[0]);
}

void p2_sc_chr() {
  const VmString r = string_at(1);
  if (r.capacity == 0) return;
  const uint8_t c = os_api_user_buffer_get_u8(0);
  os_api_user_buffer_store_string(r, &c, 1);
}

void p2_sc_left() {
  const std::string_view s = string_at(0).view();
  store_vm_string(5, s.substr(0, os_api_user_buffer_get_u8(4)));
}

void p2_sc_right() {
  const std::string_view s = string_at(0).view();
  const size_t n = std::min<size_t>(os_api_user_buffer_get_u8(4), s.size());
  store_vm_string(5, s.substr(s.size() - n));
}

void p2_sc_mid() {
  const std::string_view s = string_at(0).view();
  const size_t start = std::max<uint8_t>(os_api_user_buffer_get_u8(4), 1);
  const size_t n = os_api_user_buffer_get_u8(5);
  store_vm_string(6, start > s.size() ? std::string_view() : s.substr(start - 1, n));
}

void p2_sc_instr() {
  const size_t start = std::max<uint8_t>(os_api_user_buffer_get_u8(0), 1);
  const std::string_view s = string_at(1).view();
  const std::string_view f = string_at(5).view();
  unsigned k = std::max<uint8_t>(os_api_user_buffer_get_u8(9), 1);
  uint8_t found = 0;
  if (!s.empty() && !f.empty()) {
    // Overlapping occurrences count: the search goes on one past a match.
    for (size_t pos = s.find(f, start - 1); pos != std::string_view::npos; pos = s.find(f, pos + 1)) {
      if (--k == 0) {
        found = static_cast<uint8_t>(pos + 1);
        break;
      }
    }
  }
  os_api_user_buffer_set_u8(10, found);
}

void p2_sc_strcmp() {
  const VmString a = string_at(0);
  const VmString b = string_at(4);
  const size_t common = std::min(a.len, b.len);
  int order = common == 0 ? 0 : std::memcmp(a.chars(), b.chars(), common);  // unsigned byte order
  if (order == 0) order = a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
  if (order < 0) {
    os_api_user_buffer_set_u8(8, 255);
    pcode.pm_flags = PM_FLAG_C;
  } else if (order == 0) {
    os_api_user_buffer_set_u8(8, 0);
    pcode.pm_flags = PM_FLAG_Z;
  } else {
    os_api_user_buffer_set_u8(8, 1);
    pcode.pm_flags = 0;
  }
}

void p2_sc_strcpy() { store_vm_string(0, string_at(4).view()); }

// R's own characters stay where they are: only S's are added after them.
void p2_sc_strcat() {
  const VmString r = string_at(0);
  const VmString s = string_at(4);
  if (r.header == nullptr) return;
  const size_t len = std::min<size_t>(r.len + s.len, r.capacity);
  if (len > r.len) std::memmove(r.header + 2 + r.len, s.chars(), len - r.len);
  r.header[0] = static_cast<uint8_t>(len);
}

void p2_sc_insert() {
  StringParam r(0);
  const size_t capacity = os_api_user_buffer_get_string_max_length(0);
  const size_t pos = std::clamp<size_t>(os_api_user_buffer_get_u8(4), 1, r.len + 1u);
  const StringParam s(5);
  const size_t room = capacity + 1 > pos ? capacity + 1 - pos : 0;
  const size_t copied = std::min<size_t>(s.len, room);
  std::memcpy(r.chars + pos - 1, s.chars, copied);
  const size_t len = std::max<size_t>(r.len, pos - 1 + copied);
  store_vm_string(0, r.chars, len);
  os_api_user_buffer_set_u8(9, static_cast<uint8_t>(std::min(len, capacity)));
}

void p2_sc_strgen() {
  const size_t n = os_api_user_buffer_get_u8(0);
  const VmString p = string_at(1);
  char out[VM_STRING_MAX];
  size_t len = 0;
  if (p.len != 0) {
    len = std::min<size_t>(n, os_api_user_buffer_get_string_max_length(5));
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(p.chars()[i % p.len]);
  }
  store_vm_string(5, out, len);
}

void p2_sc_strsum() {
  const VmString s = string_at(0);
  uint16_t sum = 0;
  for (size_t i = 0; i < s.len; ++i) sum = static_cast<uint16_t>(sum + s.chars()[i]);
  os_api_user_buffer_set_u16(4, sum);
}

void p2_sc_strxor() {
  const VmString a = string_at(0);
  const VmString b = string_at(4);
  char out[VM_STRING_MAX];
  const size_t len = std::max(a.len, b.len);
  for (size_t i = 0; i < len; ++i) {
    out[i] = static_cast<char>((i < a.len ? a.chars()[i] : 0) ^ (i < b.len ? b.chars()[i] : 0));
  }
  store_vm_string(8, out, len);
}

// A constant cut by the end of the readable flash loads as empty.
void p2_sc_strload() {
  const uint32_t offset = os_api_user_buffer_get_u32(4);
  const VmString r = string_at(0);
  const uint8_t* header = rdata_range(offset, 2);
  const uint32_t n = header == nullptr ? 0 : std::min<uint32_t>(header[0], r.capacity);
  const uint8_t* chars = rdata_range(offset + 2, n);
  os_api_user_buffer_store_string(r, chars, chars == nullptr ? 0 : n);
}

void p2_sc_bintostr() {
  const uint32_t addr = os_api_user_buffer_get_u32(4);
  const uint32_t available = addr < USER_BUFF_SIZE ? USER_BUFF_SIZE - addr : 0;
  const uint32_t n = std::min<uint32_t>(os_api_user_buffer_get_u8(8), available);
  store_vm_string(0, n == 0 ? user_buffer : user_buffer + addr, n);
}

void p2_sc_strtobin() {
  const uint32_t addr = os_api_user_buffer_get_u32(0);
  const uint32_t n = os_api_user_buffer_get_u8(8);
  if (static_cast<uint64_t>(addr) + n + 2 > USER_BUFF_SIZE) {
    syscall_state.pm_stat = PM_STAT_RANGE;
    return;
  }
  const VmString s = string_at(4);
  const uint32_t copied = std::min<uint32_t>(s.len, n);
  if (copied != 0) std::memmove(user_buffer + addr, s.chars(), copied);
  std::memset(user_buffer + addr + copied, 0, n - copied);
}

// --- 16-bit numbers

void p2_sc_str() {
  char text[FORMAT_ROOM];
  store_vm_string(2, format_unsigned(os_api_user_buffer_get_u16(0), text));
}

void p2_sc_stri() {
  char text[FORMAT_ROOM];
  store_vm_string(2, format_signed(static_cast<int16_t>(os_api_user_buffer_get_u16(0)), text));
}

void p2_sc_hex() {
  char text[FORMAT_ROOM];
  store_vm_string(2, format_hex(os_api_user_buffer_get_u16(0), text));
}

void p2_sc_bin() {
  char text[FORMAT_ROOM];
  store_vm_string(2, format_bin(os_api_user_buffer_get_u16(0), text));
}

void p2_sc_val() {
  os_api_user_buffer_set_u16(4, static_cast<uint16_t>(parse_vm_value(string_at(0).view(), 3)));
}

// --- Dates (day numbers from 1 January 2000) and times (minutes of the day)

namespace {

constexpr uint16_t INVALID_U16 = 65535;
constexpr uint8_t INVALID_U8 = 255;
constexpr uint16_t DAYS_PER_CYCLE = 366 + 3 * 365;
constexpr uint16_t MINUTES_PER_DAY = 1440;

// month must be 1 to 12, as it indexes the table. The table holds the leap year length of
// February.
uint8_t month_length(uint8_t month, bool leap) {
  static constexpr uint8_t LENGTHS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && !leap ? 28 : LENGTHS[month - 1];
}

struct Date {
  uint8_t year;   // offset from 2000
  uint8_t month;  // 1-12
  uint8_t date;   // 1-31
};

// Splits the day number into four-year cycles that begin with the leap year. Day 425: cycle 0,
// rest 425 - 366 = 59, year 1; taking off 31 and 28 leaves 0 in month 3, so 1 March 2001. The rest
// is less than the year's length, so the month loop ends by December.
Date date_of_day(uint16_t day) {
  const unsigned cycle = day / DAYS_PER_CYCLE;
  unsigned rest = day % DAYS_PER_CYCLE;
  unsigned year_in_cycle = 0;
  if (rest >= 366) {
    rest -= 366;
    year_in_cycle = 1 + rest / 365;
    rest %= 365;
  }
  const bool leap = year_in_cycle == 0;
  uint8_t month = 1;
  while (rest >= month_length(month, leap)) rest -= month_length(month++, leap);
  return {static_cast<uint8_t>(4 * cycle + year_in_cycle), month, static_cast<uint8_t>(rest + 1)};
}

uint16_t u16_param0() { return os_api_user_buffer_get_u16(0); }

}  // namespace

void p2_sc_daycount() {
  const uint8_t year = os_api_user_buffer_get_u8(0);
  const uint8_t month = os_api_user_buffer_get_u8(1);
  const uint8_t date = os_api_user_buffer_get_u8(2);
  const bool leap = year % 4 == 0;
  // The month is checked before month_length is called with it.
  if (year > 99 || month == 0 || month > 12 || date == 0 || date > month_length(month, leap)) {
    os_api_user_buffer_set_u16(3, INVALID_U16);
    return;
  }
  // (year + 3) / 4 counts the leap years before this one: 0 for year 0, 1 for years 1 to 4. The
  // current year's own leap day comes in through the month loop.
  unsigned day = 365u * year + (year + 3u) / 4;
  for (uint8_t m = 1; m < month; ++m) day += month_length(m, leap);
  os_api_user_buffer_set_u16(3, static_cast<uint16_t>(day + date - 1));
}

void p2_sc_year() { os_api_user_buffer_set_u8(2, date_of_day(u16_param0()).year); }
void p2_sc_month() { os_api_user_buffer_set_u8(2, date_of_day(u16_param0()).month); }
void p2_sc_date() { os_api_user_buffer_set_u8(2, date_of_day(u16_param0()).date); }

// Day 0, 1 January 2000, was a Saturday and gives 5 + 1 = 6, so Monday is 1 and Sunday 7.
void p2_sc_weekday() { os_api_user_buffer_set_u8(2, static_cast<uint8_t>(((u16_param0() % 7) + 5) % 7 + 1)); }

void p2_mincnt() {
  const uint8_t hours = os_api_user_buffer_get_u8(0);
  const uint8_t minutes = os_api_user_buffer_get_u8(1);
  os_api_user_buffer_set_u16(2, hours > 23 || minutes > 59 ? INVALID_U16 : static_cast<uint16_t>(hours * 60 + minutes));
}

// The last valid minute, 1439, gives 23 here and 59 in p2_sc_minutes. The 65535 that p2_mincnt
// returns for a bad time gives 255 in both.
void p2_sc_hours() {
  const uint16_t m = u16_param0();
  os_api_user_buffer_set_u8(2, m >= MINUTES_PER_DAY ? INVALID_U8 : static_cast<uint8_t>(m / 60));
}

void p2_sc_minutes() {
  const uint16_t m = u16_param0();
  os_api_user_buffer_set_u8(2, m >= MINUTES_PER_DAY ? INVALID_U8 : static_cast<uint8_t>(m % 60));
}
