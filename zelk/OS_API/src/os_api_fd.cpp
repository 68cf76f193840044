// The flash disk's sector layer, format, mount with recovery, the levelled
// tables, allocation and transactions.
#include "zelk/OS_API/src/os_api_fd.h"

#include <algorithm>
#include <cstring>

#include "src/fd.h"
#include "vm/loader.h"
#include "vm/object_defaults.h"

FdState fd_state;
FdHostOps fd_host_ops = {zelk_api_fd_read,  zelk_api_fd_write,
                         zelk_api_fd_get_sector_count, zelk_api_fd_mount,
                         zelk_api_fd_transactionstart, zelk_api_fd_transactioncommit};

namespace {

// Stands at FD_TAG_OFS of a journal header. It makes replay_journal take the slot's content as a
// list of copies to carry out.
constexpr uint8_t JOURNAL_MARKER[4] = {0xE0, 0x71, 0x2D, 0x33};
constexpr uint8_t SPARE_TAG = 0xFF;
// Version 255 would read as SPARE_TAG in scan_table, so the cycle stops one short of it.
constexpr uint8_t LAST_VERSION = 254;  // followed by 0

FdState& st = fd_state;

// One of the two levelled tables and the step codes of its failures.
struct Table {
  // Pointers and references into fd_state: a Table may be passed by value and its changes still
  // reach the shared state.
  uint8_t* index_tab;
  uint8_t* spare_tab;
  uint8_t& spare_len;
  uint8_t& spare_ptr;
  uint16_t base;      // logical sector of slot 0
  uint16_t slots;     // sectors, half of them spares
  uint8_t max_index;  // indexes 0..max_index - 1
  uint8_t err_read, err_checksum, err_index, err_same_version, err_erase_recorded,
      err_erase_read, err_save_new, err_save_old;
};

// Slot 0 is logical sector 1, right behind the first boot sector. The sizes come from fd_state, so
// a Table taken before mount has set them is wrong.
Table frt() {
  return {st.frt_index_tab, st.frt_spare_tab, st.frt_spare_len, st.frt_spare_ptr, 1,
          st.fd_frt_size, FD_MAX_FRT_INDEXES, 8, 9, 10, 11, 12, 13, 97, 98};
}

Table fat() {
  return {st.fat_index_tab, st.fat_spare_tab, st.fat_spare_len, st.fat_spare_ptr,
          static_cast<uint16_t>(st.fd_frt_size + 1), st.fd_fat_size, FD_MAX_FAT_INDEXES,
          16, 17, 18, 19, 20, 21, 95, 96};
}

uint8_t* buf0() { return st.sector_buffers[0]; }

// Buffer 0 is about to hold something other than a FAT sector.
uint8_t* buf0_for_other() {
  st.fd_loaded_fat_index = FD_NO_SLOT;
  return buf0();
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Logical access with an explicit buffer and the journal bypassed or not.
uint8_t sector_io(uint8_t write, uint32_t logical, uint8_t buffer, bool journal);

uint8_t io_with(uint8_t write, uint32_t logical, uint8_t buffer) {
  return sector_io(write, logical, buffer, true);
}

uint8_t next_version(uint8_t v) { return v >= LAST_VERSION ? 0 : static_cast<uint8_t>(v + 1); }

// a follows b in the version cycle 0..254.
bool version_newer(uint8_t a, uint8_t b) { return a == next_version(b) || (a > b && !(a == LAST_VERSION && b == 0)); }

// Forgets the entries in RAM only; the journal sectors on the disk keep their content.
void clear_journal() {
  st.fd_num_journal_entries = 0;
  st.fd_next_available_journal_sect = 0;
}

}  // namespace

uint16_t p2_random_65() { return 0; }

// --- Status bookkeeping

void fd_close_all_files() {
  // Drops the file records without a flush: changes still waiting in buffer 1 are lost.
  for (FdFile& f : st.fd_file) f = FdFile{};
  st.fd_file_temp = FdFile{};
  st.fd_file_num = 0;
  st.fd_buf1_data_valid = 0;
  st.fd_buf1_data_modified = 0;
}

// Leaves fd_transactionstarted alone, so that a later commit still sees the open transaction and
// hands the host its shadow back.
void fd_unmount() {
  st.fd_ready = 0;
  st.fd_loaded_fat_index = FD_NO_SLOT;
  for (FdFile& f : st.fd_file) f = FdFile{};
  st.fd_buf1_data_valid = 0;
  st.fd_buf1_data_modified = 0;
}

// Records the outcome for callers that then return fd_status_code. The three statuses tested here
// also unmount the disk; refusals such as a full journal leave it mounted.
uint8_t fd_result(uint8_t status, uint8_t error_data) {
  st.fd_status_code = status;
  st.fd_error_data = error_data;
  if (status == FD_STATUS_FAULT || status == FD_STATUS_CHECKSUM || status == FD_STATUS_DAMAGED)
    fd_unmount();
  return status;
}

// --- Sector layer

uint8_t os_api_fd_read_write_sector(uint8_t write, uint32_t physical) {
  if (physical >= fd_host_ops.get_sector_count()) return 0;
  uint8_t* buf = st.sector_buffers[st.fd_buffer_num & 1];
  const uint32_t offset = physical * FD_SECT_SIZE;
  const uint32_t n = write ? fd_host_ops.write(offset, FD_SECT_SIZE, buf)
                           : fd_host_ops.read(offset, FD_SECT_SIZE, buf);
  // A short transfer counts as a failure.
  return n == FD_SECT_SIZE ? 1 : 0;
}

namespace {

uint8_t physical_io(uint8_t write, uint32_t logical, uint8_t buffer) {
  // Logical sectors count down from the end of the flash: logical 0 is last_flash_sector, logical
  // 5 is five sectors before it. The check keeps the subtraction below from wrapping.
  if (logical > project.last_flash_sector) return FD_STATUS_FAULT;
  // os_api_fd_read_write_sector takes its buffer from fd_buffer_num, so the caller's selection is
  // put aside for the call and restored whatever the result.
  const uint8_t selected = st.fd_buffer_num;
  st.fd_buffer_num = buffer;
  const uint8_t ok = os_api_fd_read_write_sector(write, project.last_flash_sector - logical);
  st.fd_buffer_num = selected;
  return ok ? FD_STATUS_OK : FD_STATUS_FAULT;
}

// A sector has at most one entry, because sector_io sends later writes of it to the slot it
// already holds.
const FdJournalEntry* journal_entry(uint32_t logical) {
  for (uint8_t i = 0; i < st.fd_num_journal_entries; ++i)
    if (st.fd_journal_entries[i].sector == logical) return &st.fd_journal_entries[i];
  return nullptr;
}

uint8_t sector_io(uint8_t write, uint32_t logical, uint8_t buffer, bool journal) {
  // High logical numbers lie at the physical start of the flash; with protection on, writes there
  // are refused before the journal is considered.
  if (write && project.firmware_protection_on && logical >= project.available_flash_space)
    return FD_STATUS_INVALID;
  if (!journal || !st.fd_transactionstarted) return physical_io(write, logical, buffer);
  // A sector written earlier in this transaction is read from and rewritten in its slot, so the
  // transaction sees its own changes while the real sector keeps the old content.
  if (const FdJournalEntry* e = journal_entry(logical))
    return physical_io(write, st.fd_journal_base + e->slot, buffer);
  if (!write) return physical_io(write, logical, buffer);
  const uint8_t j = st.fd_journal_size;
  const uint8_t n = st.fd_num_journal_entries;
  // One slot stays free for the header that apply_journal writes. With j = 5 four sectors are
  // accepted (n = 0 to 3); at n = 4 the test 4 + 1 >= 5 refuses the next.
  if (j == 0 || n >= FD_MAX_JOURNAL_ENTRIES || n + 1 >= j) return FD_STATUS_TRANSACTION_FULL;
  const uint8_t slot = st.fd_next_available_journal_sect;
  st.fd_journal_entries[n] = {static_cast<uint16_t>(logical), slot};
  st.fd_num_journal_entries = static_cast<uint8_t>(n + 1);
  // Slots are handed out in a ring: with j = 5, slot 4 is followed by slot 0.
  st.fd_next_available_journal_sect = static_cast<uint8_t>((slot + 1) % j);
  return physical_io(write, st.fd_journal_base + slot, buffer);
}

}  // namespace

uint8_t spi_wr_rd_sector(uint8_t write, uint32_t logical) {
  return sector_io(write, logical, st.fd_buffer_num & 1, true);
}

uint8_t spi_wr_rd_sector_raw(uint8_t write, uint32_t logical) {
  return sector_io(write, logical, st.fd_buffer_num & 1, false);
}

uint8_t fl_rd_sect_to_buff(uint32_t logical) { return spi_wr_rd_sector(0, logical); }
uint8_t fl_wr_sect_fr_buff(uint32_t logical) { return spi_wr_rd_sector(1, logical); }

// Changes the selected buffer in RAM only; fl_wr_sect_fr_buff takes it to the disk. Bytes past the
// end of the sector are cut off.
void fl_wr_to_buff(uint32_t offset, const uint8_t* src, uint32_t len) {
  if (offset >= FD_SECT_SIZE) return;
  std::memcpy(st.sector_buffers[st.fd_buffer_num & 1] + offset, src,
              std::min(len, FD_SECT_SIZE - offset));
}

void fl_rd_fr_buff(uint32_t offset, uint8_t* dst, uint32_t len) {
  if (offset >= FD_SECT_SIZE) return;
  std::memcpy(dst, st.sector_buffers[st.fd_buffer_num & 1] + offset,
              std::min(len, FD_SECT_SIZE - offset));
}

uint8_t fl_process_checksum(uint8_t, uint8_t*) { return 0; }
uint8_t fl_process_checksum_pm() { return 0; }

// --- Format

namespace {

void fill_boot(uint8_t* b, uint16_t f, uint16_t t, uint16_t d, uint8_t j) {
  std::memset(b, 0xFF, FD_SECT_SIZE);
  std::memcpy(b, "BOOT", 4);
  put_be16(b + 4, f);
  put_be16(b + 6, t);
  put_be16(b + 8, d);
  b[10] = 0;
  b[11] = j;
  // The extra 2 are the two boot sectors, at logical 0 and at total - 1. Mount recomputes this sum
  // to check the header.
  put_be16(b + 12, f + t + d + j + 2);
}

// Writes the sectors of a fresh table: slots below `indexes` carry their
// index at version 0, the rest are spares.
uint8_t format_table(uint16_t base, uint16_t slots, uint16_t indexes, uint8_t err) {
  uint8_t* b = buf0_for_other();
  for (uint16_t i = 0; i < slots; ++i) {
    std::memset(b, 0xFF, FD_SECT_SIZE);
    // The 0xFF fill already makes a spare, its tag bytes being SPARE_TAG, and in a FAT sector it
    // makes each entry 0xFFFF, which means free.
    if (i < indexes) {
      b[FD_TAG_OFS] = static_cast<uint8_t>(i);
      b[FD_TAG_OFS + 1] = 0;
    }
    if (const uint8_t s = io_with(1, base + i, 0)) return fd_result(s, err);
  }
  return FD_STATUS_OK;
}

bool has_journal_marker(const uint8_t* b) {
  return std::memcmp(b + FD_TAG_OFS, JOURNAL_MARKER, sizeof JOURNAL_MARKER) == 0;
}

}  // namespace

uint8_t os_api_fd_format(uint16_t total, uint8_t maxfiles, uint8_t journal) {
  if (st.fd_transactionstarted) fd_host_ops.transactioncommit();  // nothing left to keep
  // Cleared before the first write: with a transaction open, sector_io would divert the new layout
  // into the old journal.
  st.fd_transactionstarted = 0;
  clear_journal();
  if (project.fl_size == 0) return fd_result(FD_STATUS_NO_DISK, 0);
  st.fd_ready = 0;
  st.fd_buffer_num = 0;
  st.fd_loaded_fat_index = FD_NO_SLOT;
  fd_close_all_files();
  if (total > project.available_flash_space) return fd_result(FD_STATUS_INVALID, 0);
  // One FRT sector for four files, between 4 and 16 of them: maxfiles = 40 gives 43 / 4 = 10.
  // Twice that many slots are set aside, the other half being spares for levelling.
  const uint16_t n = std::clamp<uint16_t>(static_cast<uint16_t>((maxfiles + 3) / 4), 4, 16);
  const uint16_t f = static_cast<uint16_t>(2 * n);
  if (journal + f + 2 > total) return fd_result(FD_STATUS_INVALID, 0);
  uint32_t r = total - 2u - journal - f;
  // Two FAT slots, one live and one spare, serve 128 data sectors, together 130. One or two
  // sectors left over would cost a further FAT pair and gain no data: r = 1301 would end with 1279
  // data sectors, while 1300 gives 1280.
  if (r % 130 == 1 || r % 130 == 2) r -= r % 130;
  if (r < 16) return fd_result(FD_STATUS_INVALID, 0);
  // This is r / 65 rounded up, then made even so that half the slots can be spares. The t / 2 live
  // sectors then map 64 * t entries, enough for the r - t data sectors: r = 1300 gives t = 20 and
  // d = 1280, exactly 10 * 128.
  uint32_t t = r - 64 * r / 65;
  t = std::max<uint32_t>((t + 1) & ~1u, 16);
  if (t > r) return fd_result(FD_STATUS_INVALID, 0);
  const uint16_t d = static_cast<uint16_t>(r - t);

  uint8_t* b = buf0_for_other();
  fill_boot(b, f, static_cast<uint16_t>(t), d, journal);
  if (const uint8_t s = io_with(1, 0, 0)) return fd_result(s, 24);
  // The second boot copy goes into the last sector, total - 1, where mount looks for it.
  if (const uint8_t s = io_with(1, f + t + d + journal + 1, 0)) return fd_result(s, 25);
  if (format_table(1, f, n, 26) || format_table(static_cast<uint16_t>(f + 1), static_cast<uint16_t>(t), static_cast<uint16_t>(t / 2), 27))
    return st.fd_status_code;
  st.fd_journal_base = static_cast<uint16_t>(f + d + t + 1);
  for (uint16_t i = 0; i < journal; ++i) {
    const uint32_t slot = st.fd_journal_base + i;
    if (const uint8_t s = io_with(0, slot, 0)) return fd_result(s, 27);
    // Only slots with a marker are rewritten. A header left from the former layout would be
    // replayed over the new tables at the next mount.
    if (!has_journal_marker(b)) continue;
    std::memset(b, 0xFF, FD_SECT_SIZE);
    if (const uint8_t s = io_with(1, slot, 0)) return fd_result(s, 27);
  }
  st.fd_frt_size = 0;  // the disk is mounted before use
  return fd_result(FD_STATUS_OK, 0);
}

// --- Mount

namespace {

// Reads a sector into buffer 0 and checks it: status, with the step codes
// of the two failures.
uint8_t read_checked(uint32_t logical, uint8_t err_read, uint8_t err_checksum) {
  // Takes buffer 0 and so drops the cached FAT sector; a caller that wants it cached sets
  // fd_loaded_fat_index afterwards.
  uint8_t* b = buf0_for_other();
  if (const uint8_t s = io_with(0, logical, 0)) return fd_result(s, err_read);
  if (fl_process_checksum(0, b)) return fd_result(FD_STATUS_CHECKSUM, err_checksum);
  return FD_STATUS_OK;
}

// A sector of 0xFF reads as a spare in a table and carries no marker in the journal. Buffer 0 is
// overwritten, so callers copy what they need from it first.
uint8_t erase_sector(uint32_t logical, uint8_t err) {
  std::memset(buf0_for_other(), 0xFF, FD_SECT_SIZE);
  if (const uint8_t s = io_with(1, logical, 0)) return fd_result(s, err);
  return FD_STATUS_OK;
}

void add_spare(Table& t, uint8_t slot) {
  // Slots beyond the room in spare_tab are left out and simply not used for levelling.
  if (t.spare_len < t.max_index) t.spare_tab[t.spare_len++] = slot;
}

// Replays the first complete journal header found: its sectors reach
// their targets, then the header is erased.
uint8_t replay_journal() {
  const uint8_t j = st.fd_journal_size;
  for (uint8_t slot = 0; slot < j; ++slot) {
    uint8_t* b = buf0_for_other();
    if (io_with(0, st.fd_journal_base + slot, 0) || fl_process_checksum(0, b)) continue;
    // The header takes up a slot itself, so a journal of j slots holds at most j - 1 entries; a
    // larger count is not a header.
    if (!has_journal_marker(b) || b[0] >= 17 || b[0] >= j) continue;
    uint8_t entries[4 * FD_MAX_JOURNAL_ENTRIES];
    const uint8_t n = b[0];
    // The list is copied out because the loop reads each journaled sector into the same buffer.
    std::memcpy(entries, b + 1, 4u * n);
    for (uint8_t e = 0; e < n; ++e) {
      // Journal targets are stored low byte first, as apply_journal writes them, unlike the boot
      // and FAT fields: 0x34, 0x12 is sector 0x1234.
      const uint16_t target = static_cast<uint16_t>(entries[4 * e] | entries[4 * e + 1] << 8);
      const uint8_t from = entries[4 * e + 2];
      // An entry naming no journal slot or a sector outside the tables and
      // data is not one this disk wrote.
      if (from >= j || target == 0 || target >= st.fd_journal_base) continue;
      if (const uint8_t s = io_with(0, st.fd_journal_base + from, 0)) return fd_result(s, 108);
      if (const uint8_t s = io_with(1, target, 0)) return fd_result(s, 109);
    }
    // Erased after the last copy: a stop before this leaves the header in place, and the next
    // mount repeats the copies from the unchanged slots.
    if (erase_sector(st.fd_journal_base + slot, 110)) return st.fd_status_code;
    break;
  }
  return FD_STATUS_OK;
}

// Scans a table's slots: spares, indexes and duplicates left by a stop
// between the two writes of a levelled save.
uint8_t scan_table(Table t, int& highest) {
  highest = -1;
  std::memset(t.index_tab, FD_NO_SLOT, t.max_index);
  t.spare_len = 0;
  uint8_t version[FD_MAX_FAT_INDEXES] = {};
  for (uint16_t slot = 0; slot < t.slots; ++slot) {
    if (read_checked(t.base + slot, t.err_read, t.err_checksum)) return st.fd_status_code;
    // Index and version are taken now, as erase_sector below overwrites buffer 0.
    const uint8_t index = buf0()[FD_TAG_OFS];
    const uint8_t ver = buf0()[FD_TAG_OFS + 1];
    if (index == SPARE_TAG || ver == SPARE_TAG) {
      add_spare(t, static_cast<uint8_t>(slot));
      continue;
    }
    if (index >= t.max_index) return fd_result(FD_STATUS_DAMAGED, t.err_index);
    const uint8_t other = t.index_tab[index];
    if (other != FD_NO_SLOT) {
      // Two copies of equal version cannot be put in order, so neither can be chosen.
      if (ver == version[index]) return fd_result(FD_STATUS_DAMAGED, t.err_same_version);
      // The newer copy wins and the older becomes a spare. Versions wrap, so of 254 and 0 it is 0
      // that counts as newer.
      if (!version_newer(ver, version[index])) {
        if (erase_sector(t.base + slot, t.err_erase_read)) return st.fd_status_code;
        add_spare(t, static_cast<uint8_t>(slot));
        continue;
      }
      // The recorded slot is the older one: it is erased and turned into a spare, and this slot
      // takes over the index below.
      if (erase_sector(t.base + other, t.err_erase_recorded)) return st.fd_status_code;
      add_spare(t, other);
    }
    t.index_tab[index] = static_cast<uint8_t>(slot);
    version[index] = ver;
    highest = std::max<int>(highest, index);
  }
  return FD_STATUS_OK;
}

bool indexes_complete(const uint8_t* tab, int highest) {
  for (int i = 0; i <= highest; ++i)
    if (tab[i] == FD_NO_SLOT) return false;
  return true;
}

// Spreads r, 0 to 65535, over the positions 0 to range - 1. With range = 5 the step is 16383, so r
// = 40000 gives 2 and r = 65535 gives 4.
uint8_t start_position(uint16_t r, uint32_t range) {
  if (st.fd_norandom || range <= 1) return 0;
  const uint32_t step = 65535 / (range - 1);
  return static_cast<uint8_t>(step ? std::min<uint32_t>(r / step, range - 1) : 0);
}

}  // namespace

uint32_t os_api_fd_total_size() {
  if (!st.fd_ready) return 0;
  return st.fd_frt_size + st.fd_fat_size + st.fd_data_size + st.fd_journal_size + 2u;
}

uint8_t os_api_fd_mount() {
  fd_host_ops.mount();
  // With the flag down, the reads and the replay below reach the real sectors and not journal
  // slots.
  st.fd_transactionstarted = 0;
  clear_journal();
  if (project.fl_size == 0) return fd_result(FD_STATUS_NO_DISK, 0);
  st.fd_ready = 0;
  st.fd_buffer_num = 0;
  st.frt_spare_len = st.fat_spare_len = 0;
  st.fd_loaded_fat_index = FD_NO_SLOT;
  fd_close_all_files();

  if (read_checked(0, 1, 2)) return st.fd_status_code;
  uint8_t header[14];
  // Kept aside because reading the second boot copy reuses buffer 0.
  std::memcpy(header, buf0(), sizeof header);
  if (std::memcmp(header, "BOOT", 4) != 0) return fd_result(FD_STATUS_DAMAGED, 3);
  const uint16_t f = be16(header + 4), t = be16(header + 6), d = be16(header + 8);
  const uint8_t j = header[11];
  const uint16_t total = be16(header + 12);
  // The sum must hold before total - 1 is used as the place of the second copy.
  if (total != f + t + d + j + 2u) return fd_result(FD_STATUS_DAMAGED, 4);
  if (read_checked(total - 1u, 5, 6)) return st.fd_status_code;
  if (std::memcmp(buf0(), header, sizeof header) != 0) return fd_result(FD_STATUS_DAMAGED, 7);
  // Sizes beyond what the tables can index are not of a disk this format makes.
  if (f > 2 * FD_MAX_FRT_INDEXES || t > 2 * FD_MAX_FAT_INDEXES || d > 128u * (t / 2))
    return fd_result(FD_STATUS_DAMAGED, 4);
  // Set before the replay and the scans: frt(), fat() and the bounds in replay_journal are worked
  // out from these.
  st.fd_frt_size = f;
  st.fd_fat_size = t;
  st.fd_data_size = d;
  st.fd_journal_size = j;
  st.fd_journal_base = static_cast<uint16_t>(f + t + 1 + d);

  // Runs before the scans, since journaled sectors may belong to the tables and the scans would
  // otherwise index their old content.
  if (j > 0 && replay_journal()) return st.fd_status_code;
  int highest = -1;
  if (scan_table(frt(), highest)) return st.fd_status_code;
  if (highest + 1 != f / 2) return fd_result(FD_STATUS_DAMAGED, 14);
  if (!indexes_complete(st.frt_index_tab, highest)) return fd_result(FD_STATUS_DAMAGED, 15);
  if (scan_table(fat(), highest)) return st.fd_status_code;
  // Fewer live FAT sectors than t / 2 will do if they cover the data area: d = 900 needs 8 of
  // them, as 7 * 128 is 896.
  if (highest + 1 > t / 2 || 128 * (highest + 1) < d) return fd_result(FD_STATUS_DAMAGED, 22);
  if (!indexes_complete(st.fat_index_tab, highest)) return fd_result(FD_STATUS_DAMAGED, 23);

  const uint16_t r = p2_random_65();
  st.frt_spare_ptr = start_position(r, st.frt_spare_len);
  st.fat_spare_ptr = start_position(r, st.fat_spare_len);
  const uint32_t q = start_position(r, d);
  // The search pointer is kept as a FAT sector and a byte offset in it: q = 130 becomes sector 1,
  // offset 4.
  st.fd_free_sect_srch_ptr_sect = static_cast<uint8_t>(q / 128);
  st.fd_free_sect_srch_ptr_ofs = static_cast<uint8_t>(2 * (q % 128));
  // Set last, so a mount that fails at an earlier step leaves the disk not ready.
  st.fd_ready = 1;
  return fd_result(FD_STATUS_OK, 0);
}

// --- Tables

namespace {

uint8_t load_table_sector(const Table& t, uint8_t index, uint8_t err) {
  const uint8_t slot = index < t.max_index ? t.index_tab[index] : FD_NO_SLOT;
  // An index that mount found no sector for counts as damage, which unmounts the disk through
  // fd_result.
  if (slot == FD_NO_SLOT) return fd_result(FD_STATUS_DAMAGED, err);
  return read_checked(t.base + slot, err, err);
}

// Buffer 0 holds the new content of the sector of `index`.
uint8_t save_table_sector(Table t, uint8_t index) {
  const uint8_t slot = t.index_tab[index];
  uint8_t* b = buf0();
  // Without levelling or spares the sector is overwritten where it is, with its tag bytes as they
  // stand in the buffer.
  if (!st.fd_leveling || t.spare_len == 0) {
    if (const uint8_t s = io_with(1, t.base + slot, 0)) {
      // Needed because fd_result does not unmount for statuses such as a full journal, and a table
      // save that failed must not be built upon.
      fd_unmount();
      return fd_result(s, t.err_save_new);
    }
    return FD_STATUS_OK;
  }
  // Counts on from the version in the buffer, so the buffer must have been loaded from the
  // sector's current slot.
  const uint8_t version = next_version(b[FD_TAG_OFS + 1]);
  const uint8_t new_slot = t.spare_tab[t.spare_ptr];
  b[FD_TAG_OFS] = index;
  b[FD_TAG_OFS + 1] = version;
  // The new copy is written before the old one is retired. A stop in between leaves two copies
  // with successive versions, and scan_table keeps the newer. In a transaction the two writes can
  // take two journal entries.
  uint8_t s = io_with(1, t.base + new_slot, 0);
  if (s) {
    fd_unmount();
    return fd_result(s, t.err_save_new);
  }
  b[FD_TAG_OFS] = b[FD_TAG_OFS + 1] = SPARE_TAG;
  s = io_with(1, t.base + slot, 0);
  // The tags are put back because buffer 0 may go on serving as the cached FAT sector, and the
  // next save reads its version there.
  b[FD_TAG_OFS] = index;
  b[FD_TAG_OFS + 1] = version;
  if (s) {
    fd_unmount();
    return fd_result(s, t.err_save_old);
  }
  // The old slot replaces the spare just used, and the pointer moves on so that spares are used in
  // turn. Index 3 in slot 3 with spares {10, 11} and pointer 0 ends in slot 10, with spares {3,
  // 11} and pointer 1.
  t.index_tab[index] = new_slot;
  t.spare_tab[t.spare_ptr] = slot;
  t.spare_ptr = static_cast<uint8_t>((t.spare_ptr + 1) % t.spare_len);
  return FD_STATUS_OK;
}

}  // namespace

uint8_t load_frt_sector(uint8_t index, uint8_t err) { return load_table_sector(frt(), index, err); }
uint8_t save_frt_sector(uint8_t index) { return save_table_sector(frt(), index); }

uint8_t load_fat_sector(uint8_t index) {
  if (st.fd_loaded_fat_index == index) return FD_STATUS_OK;
  if (load_table_sector(fat(), index, 90)) return st.fd_status_code;
  // Set after the load, because read_checked clears it.
  st.fd_loaded_fat_index = index;
  return FD_STATUS_OK;
}

uint8_t save_fat_sector(uint8_t index) {
  const uint8_t s = save_table_sector(fat(), index);
  if (s) st.fd_loaded_fat_index = FD_NO_SLOT;
  return s;
}

// One boot sector and the two tables come first: f = 8 and t = 16 put the first data sector at 25.
uint32_t fd_first_data_sector() { return st.fd_frt_size + st.fd_fat_size + 1u; }

bool fd_is_data_sector(uint32_t s) {
  return s >= fd_first_data_sector() && s < fd_first_data_sector() + st.fd_data_size;
}

// An entry is 0xFFFF for a free sector, 0 at the end of a chain, otherwise the logical number of
// the next sector. On success its FAT sector is left in buffer 0, which fd_set_fat_entry builds
// on.
uint8_t fd_get_fat_entry(uint32_t s, uint16_t* value) {
  if (!fd_is_data_sector(s)) return fd_result(FD_STATUS_DAMAGED, 86);
  const uint32_t d = s - fd_first_data_sector();
  if (load_fat_sector(static_cast<uint8_t>(d / 128))) return st.fd_status_code;
  *value = be16(buf0() + 2 * (d % 128));
  return FD_STATUS_OK;
}

// Changes buffer 0 only. The caller must call save_fat_sector before anything else loads buffer 0,
// or the change is lost.
uint8_t fd_set_fat_entry(uint32_t s, uint16_t value) {
  uint16_t old = 0;
  if (fd_get_fat_entry(s, &old)) return st.fd_status_code;
  put_be16(buf0() + 2 * ((s - fd_first_data_sector()) % 128), value);
  return FD_STATUS_OK;
}

// Returns 0 both when the disk is full and on a failure; logical 0 is a boot sector and cannot be
// a result. A failure is also recorded through fd_result, a full disk is not.
uint32_t find_free_sector() {
  const uint32_t d_count = st.fd_data_size;
  if (st.fd_norandom) st.fd_free_sect_srch_ptr_sect = st.fd_free_sect_srch_ptr_ofs = 0;
  uint32_t d = st.fd_free_sect_srch_ptr_sect * 128u + st.fd_free_sect_srch_ptr_ofs / 2u;
  // Every data sector is looked at once, the one before the pointer too.
  for (uint32_t n = 0; n < d_count; ++n, d = (d + 1) % d_count) {
    if (d >= d_count) d = 0;
    const uint8_t index = static_cast<uint8_t>(d / 128);
    if (st.fd_loaded_fat_index != index) {
      const uint8_t slot = st.fat_index_tab[index];
      if (slot == FD_NO_SLOT) {
        fd_result(FD_STATUS_DAMAGED, 67);
        return 0;
      }
      if (read_checked(fat().base + slot, 68, 69)) return 0;
      st.fd_loaded_fat_index = index;
    }
    if (be16(buf0() + 2 * (d % 128)) == 0xFFFF) {
      // The pointer stays on the sector found, which is not yet marked as used: until the caller
      // sets its FAT entry, another call finds it again.
      st.fd_free_sect_srch_ptr_sect = index;
      st.fd_free_sect_srch_ptr_ofs = static_cast<uint8_t>(2 * (d % 128));
      return fd_first_data_sector() + d;
    }
  }
  return 0;
}

uint16_t os_api_fd_freespace() {
  if (!st.fd_ready) {
    fd_result(FD_STATUS_NOT_READY, 0);
    return 0;
  }
  uint32_t used = 0;
  // Mount has ruled out gaps in the indexes, so the first one without a slot ends the table.
  for (uint8_t i = 0; i < FD_MAX_FAT_INDEXES && st.fat_index_tab[i] != FD_NO_SLOT; ++i) {
    if (load_fat_sector(i)) return 0;
    for (uint32_t k = 0; k < 128; ++k) used += be16(buf0() + 2 * k) != 0xFFFF;
  }
  if (used > st.fd_data_size) {
    fd_result(FD_STATUS_DAMAGED, 66);
    return 0;
  }
  fd_result(FD_STATUS_OK, 0);
  return static_cast<uint16_t>(st.fd_data_size - used);
}

// Moves fd_file_temp.current_sector one step along its chain. At the end of the chain, extend = 0
// reports damage and unmounts, so such a caller must know that another sector follows; otherwise a
// free sector is allocated and linked.
uint8_t get_next_sector_of_fat_chain(uint8_t extend) {
  FdFile& f = st.fd_file_temp;
  uint16_t next = 0;
  if (fd_get_fat_entry(f.current_sector, &next)) return st.fd_status_code;
  if (next != 0) {
    if (!fd_is_data_sector(next)) return fd_result(FD_STATUS_DAMAGED, 86);
    f.current_sector = next;
    return FD_STATUS_OK;
  }
  if (!extend) return fd_result(FD_STATUS_DAMAGED, 86);
  // The new sector: the first free entry from the current FAT sector on,
  // within the data area.
  const uint32_t d_count = st.fd_data_size;
  // Rounds down to the first entry of the current FAT sector, so nearby sectors are preferred:
  // data sector 300 starts the search at 256. The search wraps round at the end of the data area.
  const uint32_t start = (f.current_sector - fd_first_data_sector()) / 128 * 128;
  uint32_t found = 0;
  for (uint32_t n = 0; n < d_count && !found; ++n) {
    const uint32_t s = fd_first_data_sector() + (start + n) % d_count;
    uint16_t v = 0;
    if (fd_get_fat_entry(s, &v)) return st.fd_status_code;
    if (v == 0xFFFF) found = s;
  }
  if (!found) return fd_result(FD_STATUS_DISK_FULL, 0);
  // Allocation first, then the link, then the sector: a stop in between
  // leaves at worst a sector that no file uses.
  if (fd_set_fat_entry(found, 0x0000) ||
      save_fat_sector(static_cast<uint8_t>((found - fd_first_data_sector()) / 128)))
    return st.fd_status_code;
  // The link may lie in another FAT sector than the new entry; that is why the first change was
  // saved before this one loads buffer 0.
  if (fd_set_fat_entry(f.current_sector, static_cast<uint16_t>(found)) ||
      save_fat_sector(static_cast<uint8_t>((f.current_sector - fd_first_data_sector()) / 128)))
    return st.fd_status_code;
  // Buffer 1 as the caller left it becomes the first content of the new sector.
  if (const uint8_t s = io_with(1, found, 1)) {
    fd_unmount();
    return fd_result(s, 94);
  }
  f.current_sector = found;
  return FD_STATUS_OK;
}

// --- Transactions

uint8_t os_api_fd_transaction_capacity_remaining() {
  if (!st.fd_ready || st.fd_journal_size == 0) return 0;
  // The same limit as in sector_io, one slot being kept for the header: a journal of 5 with two
  // entries has room for 2 more.
  const uint8_t cap = std::min<uint8_t>(static_cast<uint8_t>(st.fd_journal_size - 1), FD_MAX_JOURNAL_ENTRIES);
  return cap > st.fd_num_journal_entries ? static_cast<uint8_t>(cap - st.fd_num_journal_entries) : 0;
}

uint8_t os_api_fd_transactionstart() {
  // Refusals that need no shadow come first (taking one and handing it back
  // at once would change nothing); an open transaction keeps its shadow.
  if (!st.fd_ready) return fd_result(FD_STATUS_NOT_READY, 0);
  if (st.fd_journal_size == 0) return fd_result(FD_STATUS_NO_JOURNAL, 0);
  if (!fd_host_ops.transactionstart()) return fd_result(FD_STATUS_FAULT, 0);
  if (st.fd_transactionstarted) return fd_result(FD_STATUS_TRANSACTION_STARTED, 0);
  st.fd_next_available_journal_sect = static_cast<uint8_t>(p2_random_65() % st.fd_journal_size);
  st.fd_num_journal_entries = 0;
  // From here on sector_io sends writes to the journal.
  st.fd_transactionstarted = 1;
  return fd_result(FD_STATUS_OK, 0);
}

namespace {

// Header, copies to the targets, header erased; the journal is then free.
uint8_t apply_journal() {
  // Runs with fd_transactionstarted already cleared, so io_with reads the slots and writes the
  // targets directly.
  const uint8_t j = st.fd_journal_size;
  const uint8_t n = st.fd_num_journal_entries;
  if (n == 0) return FD_STATUS_OK;
  // The slot after the last one handed out; sector_io has kept it free.
  const uint32_t header_slot = st.fd_journal_base + st.fd_next_available_journal_sect;
  uint8_t* b = buf0_for_other();
  std::memset(b, 0xFF, FD_SECT_SIZE);
  b[0] = n;
  for (uint8_t e = 0; e < n; ++e) {
    b[1 + 4 * e] = static_cast<uint8_t>(st.fd_journal_entries[e].sector);
    b[2 + 4 * e] = static_cast<uint8_t>(st.fd_journal_entries[e].sector >> 8);
    b[3 + 4 * e] = st.fd_journal_entries[e].slot;
  }
  std::memcpy(b + FD_TAG_OFS, JOURNAL_MARKER, sizeof JOURNAL_MARKER);
  // This write decides the transaction. Before it the targets hold their old content; after it a
  // stop is made good by replay_journal at the next mount.
  if (const uint8_t s = io_with(1, header_slot, 0)) return fd_result(s, 111);
  for (uint8_t e = 0; e < n; ++e) {
    if (io_with(0, st.fd_journal_base + st.fd_journal_entries[e].slot, 0))
      return fd_result(FD_STATUS_FAULT, 112);
    if (io_with(1, st.fd_journal_entries[e].sector, 0)) return fd_result(FD_STATUS_FAULT, 113);
  }
  // Were the header left behind, the next mount would copy these sectors again over anything
  // written since.
  if (erase_sector(header_slot, 114)) return st.fd_status_code;
  st.fd_next_available_journal_sect = static_cast<uint8_t>((st.fd_next_available_journal_sect + 1) % j);
  return FD_STATUS_OK;
}

}  // namespace

uint8_t os_api_fd_transactioncommit() {
  uint8_t refused = FD_STATUS_OK;
  if (!st.fd_ready) refused = FD_STATUS_NOT_READY;
  else if (st.fd_journal_size == 0) refused = FD_STATUS_NO_JOURNAL;
  else if (!st.fd_transactionstarted) refused = FD_STATUS_NO_TRANSACTION;
  if (refused) {
    // A transaction cut short by an unmount still hands its shadow back.
    if (st.fd_transactionstarted) fd_host_ops.transactioncommit();
    st.fd_transactionstarted = 0;
    clear_journal();
    return fd_result(refused, 0);
  }
  // Flushed while the transaction is still open, so that the last buffered data goes through the
  // journal with the rest.
  uint8_t s = os_api_fd_flush();
  st.fd_transactionstarted = 0;
  if (s == FD_STATUS_OK) s = apply_journal();
  st.fd_num_journal_entries = 0;
  // Called also after a failure, so that the host gets its shadow back.
  const bool host_ok = fd_host_ops.transactioncommit() != 0;
  if (s != FD_STATUS_OK) {
    // The slot tables in RAM already follow the transaction's saves while the disk may not, so a
    // new mount has to rebuild them.
    fd_unmount();
    return st.fd_status_code;
  }
  return fd_result(host_ok ? FD_STATUS_OK : FD_STATUS_FAULT, 0);
}

// --- VM start

void fd_proc2_defaults() { fd_state = FdState{}; }
