// The flash disk: 264-byte sectors in the backing file, a boot sector and
// its copy, a file record table (FRT) and an allocation table (FAT) whose
// sectors are levelled over spares, data sectors and an optional journal
// for transactions. Logical sector s is physical last_flash_sector - s.
//
// Every operation sets fd_status_code (FD_STATUS_*) and fd_error_data (the
// number of the step that failed) and returns the status. All of it runs
// on the VM thread.
#pragma once

#include <cstdint>

inline constexpr uint32_t FD_SECT_SIZE = 264;
inline constexpr uint32_t FD_DATA_PER_SECT = 256;  // file bytes in a data sector
inline constexpr uint32_t FD_TAG_OFS = 256;        // table index, version
inline constexpr uint8_t FD_MAX_FRT_INDEXES = 16;
inline constexpr uint8_t FD_MAX_FAT_INDEXES = 32;
inline constexpr uint8_t FD_RECORDS_PER_SECT = 4;
inline constexpr uint8_t FD_RECORD_SIZE = 64;
inline constexpr uint8_t FD_MAX_TEXT = 56;  // name and attributes of a record
inline constexpr uint8_t FD_MAX_JOURNAL_ENTRIES = 16;
inline constexpr uint8_t FD_MAX_OPEN_FILES = 8;
inline constexpr uint8_t FD_NO_SLOT = 0xFF;

enum FdStatus : uint8_t {
  FD_STATUS_OK = 0,
  FD_STATUS_FAULT = 1,         // sector read or write, host transaction
  FD_STATUS_CHECKSUM = 2,
  FD_STATUS_DAMAGED = 3,       // or not formatted
  FD_STATUS_INVALID = 4,       // parameters, room, empty name, write outside the disk
  FD_STATUS_EXISTS = 5,
  FD_STATUS_FRT_FULL = 6,
  FD_STATUS_DISK_FULL = 7,
  FD_STATUS_NOT_READY = 8,
  FD_STATUS_NOT_FOUND = 9,
  FD_STATUS_NOT_OPENED = 10,
  FD_STATUS_ALREADY_OPENED = 11,
  FD_STATUS_TRANSACTION_STARTED = 12,
  FD_STATUS_NO_TRANSACTION = 13,
  FD_STATUS_TRANSACTION_FULL = 14,
  FD_STATUS_NO_JOURNAL = 15,
  FD_STATUS_NO_DISK = 16,
};

// The host side of the disk. It is the host layer's functions; a test may
// put its own in front of them (for example to cut writes at a given point).
struct FdHostOps {
  uint32_t (*read)(uint32_t offset, uint32_t len, uint8_t* buf);
  uint32_t (*write)(uint32_t offset, uint32_t len, const uint8_t* buf);
  uint32_t (*get_sector_count)();
  int (*mount)();
  int (*transactionstart)();
  int (*transactioncommit)();
};
extern FdHostOps fd_host_ops;

struct FdJournalEntry {
  uint16_t sector;  // logical target
  uint8_t slot;     // journal slot holding its new content
};

// An entry of the open-file table. Sector numbers are logical; size,
// pointer and sectors are 24-bit values.
struct FdFile {
  uint8_t opened = 0;
  uint8_t rec_index = 0;   // FRT index of the record
  uint8_t rec_offset = 0;  // 0, 64, 128 or 192
  uint32_t first_sector = 0;
  uint32_t size = 0;
  uint32_t pointer = 0;  // next byte, from 1; 0 for an empty file
  uint32_t current_sector = 0;
  uint8_t sector_end = 0;  // the pointer stands at the next, unfetched sector
};

struct FdState {
  uint8_t fd_ready = 0;
  uint8_t fd_status_code = 0;
  uint8_t fd_error_data = 0;
  uint16_t fd_frt_size = 0;  // F sectors
  uint16_t fd_fat_size = 0;  // T sectors
  uint16_t fd_data_size = 0;  // D sectors
  uint8_t fd_journal_size = 0;  // J sectors
  uint16_t fd_journal_base = 0;
  uint8_t frt_index_tab[FD_MAX_FRT_INDEXES] = {};
  uint8_t fat_index_tab[FD_MAX_FAT_INDEXES] = {};
  uint8_t frt_spare_tab[FD_MAX_FRT_INDEXES] = {};
  uint8_t fat_spare_tab[FD_MAX_FAT_INDEXES] = {};
  uint8_t frt_spare_len = 0;
  uint8_t fat_spare_len = 0;
  uint8_t frt_spare_ptr = 0;
  uint8_t fat_spare_ptr = 0;
  uint8_t fd_free_sect_srch_ptr_sect = 0;  // FAT index
  uint8_t fd_free_sect_srch_ptr_ofs = 0;   // byte offset in that FAT sector
  uint8_t fd_leveling = 1;
  uint8_t fd_norandom = 0;
  uint8_t fd_transactionstarted = 0;
  uint8_t fd_num_journal_entries = 0;
  FdJournalEntry fd_journal_entries[FD_MAX_JOURNAL_ENTRIES] = {};
  uint8_t fd_next_available_journal_sect = 0;
  uint8_t sector_buffers[2][FD_SECT_SIZE] = {};
  uint8_t fd_buffer_num = 0;
  uint8_t fd_loaded_fat_index = FD_NO_SLOT;  // FAT index held by buffer 0
  uint32_t fd_buf1_curr_data_sector = 0;
  uint8_t fd_buf1_data_valid = 0;
  uint8_t fd_buf1_data_modified = 0;
  FdFile fd_file[FD_MAX_OPEN_FILES] = {};
  uint8_t fd_file_num = 0;
  FdFile fd_file_temp = {};
  uint8_t fd_dir_sector = 0;  // FRT index 0..16
  uint8_t fd_dir_offset = 0;  // record offset
};
extern FdState fd_state;

// The random hook of the start positions; this platform returns 0.
uint16_t p2_random_65();

// --- Sector layer
// Moves the selected buffer to (write 1) or from a physical sector; 1 on
// success, 0 on failure.
uint8_t os_api_fd_read_write_sector(uint8_t write, uint32_t physical);
// Logical sector access through the journal while a transaction is open:
// 0, 1 (I/O), 4 (write outside the disk) or 14 (journal full).
uint8_t spi_wr_rd_sector(uint8_t write, uint32_t logical);
// The same around the journal: the sector itself, for raw sector access.
uint8_t spi_wr_rd_sector_raw(uint8_t write, uint32_t logical);
uint8_t fl_rd_sect_to_buff(uint32_t logical);
uint8_t fl_wr_sect_fr_buff(uint32_t logical);
// Copies into and out of the selected buffer, cut at byte 264.
void fl_wr_to_buff(uint32_t offset, const uint8_t* src, uint32_t len);
void fl_rd_fr_buff(uint32_t offset, uint8_t* dst, uint32_t len);
uint8_t fl_process_checksum(uint8_t stamp, uint8_t* scratch);  // always 0: valid
uint8_t fl_process_checksum_pm();

// --- Disk
uint8_t os_api_fd_format(uint16_t total, uint8_t maxfiles, uint8_t journal);
uint8_t os_api_fd_mount();
uint8_t os_api_fd_transactionstart();
uint8_t os_api_fd_transactioncommit();
uint16_t os_api_fd_freespace();  // 0 and status 8 when not mounted
uint8_t os_api_fd_transaction_capacity_remaining();
uint32_t os_api_fd_total_size();  // F + T + D + J + 2 when mounted, else 0

// --- Allocation (used by the file operations)
// Fills buffer 0 with FAT index i (kept when already there); status.
uint8_t load_fat_sector(uint8_t index);
uint8_t save_fat_sector(uint8_t index);  // buffer 0's content; status
// Fills buffer 0 with FRT index i; err is the step code of a failure.
uint8_t load_frt_sector(uint8_t index, uint8_t err);
uint8_t save_frt_sector(uint8_t index);
// The logical number of a free data sector, 0 when none is free or a
// table failed (the status says which).
uint32_t find_free_sector();
// Moves fd_file_temp.current_sector to the next sector of its chain,
// growing the chain with a new sector when extend is set; status.
uint8_t get_next_sector_of_fat_chain(uint8_t extend);
// Sets the FAT entry of data sector (logical) s; buffer 0 holds its FAT
// sector afterwards, not yet saved. Status.
uint8_t fd_set_fat_entry(uint32_t s, uint16_t value);
uint8_t fd_get_fat_entry(uint32_t s, uint16_t* value);  // status
uint32_t fd_first_data_sector();  // F + T + 1
bool fd_is_data_sector(uint32_t s);

// Status and step bookkeeping: sets both and returns the status; status 1,
// 2 and 3 unmount the disk.
uint8_t fd_result(uint8_t status, uint8_t error_data);
void fd_unmount();  // fd_ready cleared, open files dropped
void fd_close_all_files();

// --- Files
uint8_t os_api_fd_create(const uint8_t* name, uint8_t len);
uint8_t os_api_fd_open(const uint8_t* name, uint8_t len);
uint8_t os_api_fd_close();
uint8_t os_api_fd_flush();
uint8_t os_api_fd_delete(const uint8_t* name, uint8_t len);
uint8_t os_api_fd_rename(const uint8_t* old_name, uint8_t old_len, const uint8_t* new_name,
                         uint8_t new_len);
// The attribute text into dst (at most max bytes); its length.
uint8_t os_api_fd_getattributes(const uint8_t* name, uint8_t len, uint8_t* dst, uint8_t max);
uint8_t os_api_fd_setattributes(const uint8_t* name, uint8_t len, const uint8_t* attr,
                                uint8_t attr_len);
uint8_t os_api_fd_getnextdirmember(uint8_t* dst, uint8_t max);  // the name's length
void os_api_fd_resetdirpointer();
uint8_t os_api_fd_getnumfiles();
// Reads up to count bytes of the selected file into dst; their number.
uint8_t os_api_fd_getdata(uint8_t count, uint8_t* dst);
// Works on fd_file_temp only, as getdata does (skip: read nothing into dst).
uint8_t os_api_fd_get_image(uint8_t count, uint8_t* dst, uint8_t skip);
// The same for the bitmap drawing, which streams image files: the number
// of bytes read or passed over.
uint8_t p2_sc_fd_get_image(uint8_t count, uint8_t* buffer, uint8_t skip);
uint8_t os_api_fd_setdata(const uint8_t* src, uint8_t len);
uint8_t os_api_fd_setpointer(uint32_t position);
uint8_t os_api_fd_setfilesize(uint32_t size);
uint8_t os_api_fd_cutfromtop(uint32_t sectors);
uint32_t os_api_fd_findinfile(uint32_t from, const uint8_t* text, uint8_t len,
                              uint16_t occurrence, uint8_t direction, uint16_t increment,
                              uint8_t mode);
uint8_t os_api_fd_getsector(uint16_t s);
uint8_t os_api_fd_setsector(uint16_t s);
