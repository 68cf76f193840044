// Files on the flash disk: records in the FRT, data in FAT chains, one
// cached data sector in buffer 1.
//
// Changes are ordered so that a stop part-way leaves at worst sectors that
// no file uses: allocation before the record that points at it, and the
// record before the sectors it no longer uses are freed.
#include <algorithm>
#include <array>
#include <cstring>

#include "vm/loader.h"
#include "zelk/OS_API/src/os_api_compare.h"
#include "zelk/OS_API/src/os_api_fd.h"

namespace {

// Turns file names into FRT records and byte positions into chained data sectors, working in two
// shared buffers: buffer 0 for table sectors, buffer 1 for one data sector with a modified flag.
// Record operations look a name up with find_file, edit the record in buffer 0 and save that
// sector. Data operations copy the selected open entry into fd_file_temp with begin_file_op and
// work on the copy; those that move the pointer or resize the file store it back through
// end_file_op. Written bytes wait in buffer 1 until another sector is needed or the cache is
// flushed, so operations that free sectors flush first. Pointers into buffer 0 hold only until the
// next table load.
FdState& st = fd_state;

constexpr uint8_t RECORD_IN_USE = 'Z';
// 128 two-byte entries fit in the 256 data bytes of a FAT sector, so 32 FAT indexes give at most
// 4096 links. Used as a count, it means "to the end of the chain".
constexpr uint32_t MAX_CHAIN = 128 * FD_MAX_FAT_INDEXES;

uint8_t* buf0() { return st.sector_buffers[0]; }
uint8_t* buf1() { return st.sector_buffers[1]; }

// A name argument: leading spaces removed, cut to 56; the name is the part
// up to the first space.
struct Name {
  uint8_t text[FD_MAX_TEXT];
  uint8_t len = 0;
  uint8_t name_len = 0;
};

uint8_t name_part_len(const uint8_t* text, uint8_t len) {
  const uint8_t* space = static_cast<const uint8_t*>(std::memchr(text, ' ', len));
  return space ? static_cast<uint8_t>(space - text) : len;
}

// Bytes of text beyond len stay uninitialised, so readers must keep to len or name_len. For "
// log.txt old" the text becomes "log.txt old" with len 11 and name_len 7; what follows the space
// is attribute text.
Name parse_name(const uint8_t* s, uint8_t len) {
  Name n;
  uint8_t i = 0;
  while (i < len && s[i] == ' ') ++i;
  n.len = static_cast<uint8_t>(std::min<uint32_t>(len - i, FD_MAX_TEXT));
  std::memcpy(n.text, s + i, n.len);
  n.name_len = name_part_len(n.text, n.len);
  return n;
}

// Folds ASCII letters only; other byte values compare exactly.
uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// --- File records (in buffer 0 after load_frt_sector)

uint8_t* record(uint8_t offset) { return buf0() + offset; }
// Limits a stored length to the 56 text bytes after the 8-byte header, so a corrupt length byte
// cannot lead past the 64-byte record.
uint8_t record_text_len(const uint8_t* r) { return std::min(r[7], FD_MAX_TEXT); }
// The byte order on disk is high, low, middle: 0x012345 is stored as 01 45 23. put24 must keep the
// same order.
uint32_t get24(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 16 | p[1] | p[2] << 8); }
void put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v);
  p[2] = static_cast<uint8_t>(v >> 8);
}

// Compares name parts only, without regard to letter case, so attributes never affect a match. The
// lengths must agree first, which keeps "log" from matching "log2".
bool record_has_name(const uint8_t* r, const Name& n) {
  const uint8_t* text = r + 8;
  if (name_part_len(text, record_text_len(r)) != n.name_len) return false;
  for (uint8_t i = 0; i < n.name_len; ++i)
    if (lower(text[i]) != lower(n.text[i])) return false;
  return true;
}

// Result of a name search. The free position is the first unused record met before the search
// ended, so it is a reliable answer to "is there room" only when found is false.
struct Lookup {
  bool found = false;
  uint8_t index = 0, offset = 0;
  bool has_free = false;
  uint8_t free_index = 0, free_offset = 0;
};

// An FRT index accounts for two of the F sectors: F = 8 gives indexes 0 to 3 and room for 16
// records.
uint8_t frt_indexes() { return static_cast<uint8_t>(st.fd_frt_size / 2); }

// Name lookup; a failure to read the FRT carries step code err.
uint8_t find_file(const Name& n, Lookup& l, uint8_t err) {
  // Callers may reuse one Lookup for two searches, as rename does, so old results are cleared
  // before anything can fail.
  l = Lookup{};
  if (!st.fd_ready) return fd_result(FD_STATUS_NOT_READY, 0);
  for (uint8_t i = 0; i < frt_indexes(); ++i) {
    if (load_frt_sector(i, err)) return st.fd_status_code;
    for (uint8_t k = 0; k < FD_RECORDS_PER_SECT; ++k) {
      const uint8_t ofs = static_cast<uint8_t>(k * FD_RECORD_SIZE);
      const uint8_t* r = record(ofs);
      if (r[0] != RECORD_IN_USE) {
        // Only the first free record is kept; later ones must not replace it.
        if (!l.has_free) l = {false, 0, 0, true, i, ofs};
        continue;
      }
      if (record_has_name(r, n)) {
        l.found = true;
        l.index = i;
        l.offset = ofs;
        // Returning here leaves the matching FRT sector in buffer 0, which os_api_fd_open relies
        // on to read the record without another load. A name that is not found also returns OK, so
        // callers must test l.found.
        return FD_STATUS_OK;
      }
    }
  }
  return FD_STATUS_OK;
}

// Writes size and first sector into a record and saves its FRT sector.
uint8_t update_record(const FdFile& f, uint8_t err) {
  // This load replaces whatever buffer 0 held, so a changed FAT sector must be saved before the
  // record is updated.
  if (load_frt_sector(f.rec_index, err)) return st.fd_status_code;
  uint8_t* r = record(f.rec_offset);
  put24(r + 1, f.size);
  put24(r + 4, f.first_sector);
  return save_frt_sector(f.rec_index);
}

// --- Data cache (buffer 1)

uint8_t save_prev_sector(uint8_t err) {
  if (!st.fd_buf1_data_valid || !st.fd_buf1_data_modified) return FD_STATUS_OK;
  // The sector layer works on the selected buffer. The caller's selection is put back afterwards,
  // on failure too, because raw sector access depends on it.
  const uint8_t selected = st.fd_buffer_num;
  st.fd_buffer_num = 1;
  const uint8_t s = spi_wr_rd_sector(1, st.fd_buf1_curr_data_sector);
  st.fd_buffer_num = selected;
  if (s) {
    // Explicit because fd_result unmounts only for status 1, 2 and 3, while a write can also fail
    // with 4 or 14.
    fd_unmount();  // the file's bytes did not reach the disk
    return fd_result(s, err);
  }
  st.fd_buf1_data_modified = 0;
  return FD_STATUS_OK;
}

// A hit costs no I/O and includes bytes not yet written. On a miss the modified sector is saved
// before its buffer is reused.
uint8_t load_data_sector(uint32_t s, uint8_t err) {
  if (st.fd_buf1_data_valid && st.fd_buf1_curr_data_sector == s) return FD_STATUS_OK;
  if (save_prev_sector(err)) return st.fd_status_code;
  // Cleared before the read, so a failed read cannot leave partly replaced bytes passing as the
  // old sector.
  st.fd_buf1_data_valid = 0;
  const uint8_t selected = st.fd_buffer_num;
  st.fd_buffer_num = 1;
  const uint8_t status = spi_wr_rd_sector(0, s);
  st.fd_buffer_num = selected;
  if (status) return fd_result(status, err);
  st.fd_buf1_curr_data_sector = s;
  st.fd_buf1_data_valid = 1;
  return FD_STATUS_OK;
}

// Also forgets the sector, so the next access reads it again from the disk.
uint8_t flush_cache(uint8_t err) {
  if (save_prev_sector(err)) return st.fd_status_code;
  st.fd_buf1_data_valid = 0;
  return FD_STATUS_OK;
}

// --- Chains

// The chain index of the current sector.
uint32_t current_index(const FdFile& f) {
  if (f.pointer <= 1) return 0;
  // Positions count from 1. Pointer 257 normally lies in chain index 1, (257 - 1) / 256, but with
  // sector_end set the chain has not moved on yet and the index is (257 - 2) / 256 = 0.
  return (f.sector_end ? f.pointer - 2 : f.pointer - 1) / FD_DATA_PER_SECT;
}

uint32_t sectors_used(uint32_t size) {
  // An empty file still owns one sector, so first_sector stays valid. Sizes 1 to 256 need one
  // sector, 257 needs two.
  return size == 0 ? 1 : (size + FD_DATA_PER_SECT - 1) / FD_DATA_PER_SECT;
}

// Walks the chain from s: the first entry becomes `first_value`, the later
// ones free, for `count` entries or to the end of the chain. Each FAT sector
// is saved once, when the walk leaves it. *next: the sector after the last
// one walked, 0 at the end of the chain.
uint8_t rewrite_chain(uint32_t s, uint16_t first_value, uint32_t count, uint32_t* next) {
  uint8_t open_index = FD_NO_SLOT;
  uint16_t value = first_value;
  *next = 0;
  for (uint32_t n = 0; n < count; ++n) {
    // The count check ends a chain that loops back on itself: no chain can have more links than
    // the disk has data sectors.
    if (!fd_is_data_sector(s) || n >= st.fd_data_size) return fd_result(FD_STATUS_DAMAGED, 86);
    const uint8_t index = static_cast<uint8_t>((s - fd_first_data_sector()) / 128);
    // Buffer 0 holds one FAT sector at a time, so changes to the old one must be saved before the
    // next entry loads another over them.
    if (open_index != FD_NO_SLOT && index != open_index && save_fat_sector(open_index))
      return st.fd_status_code;
    open_index = index;
    uint16_t old = 0;
    // The old link is read before it is overwritten, since it is the only way to the rest of the
    // chain.
    if (fd_get_fat_entry(s, &old) || fd_set_fat_entry(s, value)) return st.fd_status_code;
    // 0xFFFF marks a free entry and 0x0000 the end of a chain; other values are the logical number
    // of the next sector.
    value = 0xFFFF;
    if (old == 0) break;
    s = old;
    *next = old;
  }
  if (open_index != FD_NO_SLOT) return save_fat_sector(open_index);
  return FD_STATUS_OK;
}

// Moves the working copy's current sector `steps` links on.
uint8_t follow(uint32_t steps) {
  for (uint32_t i = 0; i < steps; ++i)
    if (get_next_sector_of_fat_chain(0)) return st.fd_status_code;
  return FD_STATUS_OK;
}

// Positions the working copy at p (already limited to size + 1).
uint8_t seek_temp(uint32_t p, bool from_start) {
  FdFile& f = st.fd_file_temp;
  if (f.size == 0) {
    f.pointer = 0;
    f.current_sector = f.first_sector;
    f.sector_end = 0;
    return FD_STATUS_OK;
  }
  p = std::max<uint32_t>(p, 1);
  // A position just past a sector boundary stays on the sector before it, with sector_end set.
  // With size 256, position 257 is valid for appending although no second sector exists. Position
  // 300 gives end = 0 and target 299 / 256 = 1.
  const uint8_t end = p > 1 && (p - 1) % FD_DATA_PER_SECT == 0;
  const uint32_t target = p <= 1 ? 0 : (end ? p - 2 : p - 1) / FD_DATA_PER_SECT;
  const uint32_t here = current_index(f);
  // Links lead forward only, so moving back restarts at the first sector. from_start forces this
  // when current_sector no longer agrees with the pointer.
  if (from_start || target < here) {
    f.current_sector = f.first_sector;
    if (follow(target)) return st.fd_status_code;
  } else if (follow(target - here)) {
    return st.fd_status_code;
  }
  f.pointer = p;
  f.sector_end = end;
  return FD_STATUS_OK;
}

// The selected file, copied to the working copy; 8 or 10 when none.
uint8_t begin_file_op() {
  if (!st.fd_ready) return fd_result(FD_STATUS_NOT_READY, 0);
  const FdFile& f = st.fd_file[st.fd_file_num];
  if (!f.opened) return fd_result(FD_STATUS_NOT_OPENED, 0);
  // Work goes on in a copy, so an operation that returns without end_file_op, such as a search,
  // leaves the file's pointer as it was.
  st.fd_file_temp = f;
  return FD_STATUS_OK;
}

// The working copy goes back to its entry unless the disk was unmounted.
uint8_t end_file_op(uint8_t status) {
  // Unmounting drops the open files; storing the copy then would bring back an entry marked open.
  // The argument is passed through untouched, which lets getdata return a byte count this way.
  if (st.fd_ready) st.fd_file[st.fd_file_num] = st.fd_file_temp;
  return status;
}

}  // namespace

// --- Records

uint8_t os_api_fd_create(const uint8_t* name, uint8_t len) {
  const Name n = parse_name(name, len);
  Lookup l;
  if (find_file(n, l, 52)) return st.fd_status_code;
  if (l.found) return fd_result(FD_STATUS_EXISTS, 0);
  if (!l.has_free) return fd_result(FD_STATUS_FRT_FULL, 0);
  if (n.name_len == 0) return fd_result(FD_STATUS_INVALID, 0);
  const uint32_t s = find_free_sector();
  // Zero has two meanings: with the disk still mounted there is no free sector, otherwise a table
  // failed and its status is kept.
  if (s == 0) return st.fd_ready ? fd_result(FD_STATUS_DISK_FULL, 0) : st.fd_status_code;
  // The new sector is a complete chain of one link. It is saved before the record exists, so the
  // record never points at a sector still marked free.
  if (fd_set_fat_entry(s, 0x0000)) return fd_result(st.fd_status_code, 53);
  if (save_fat_sector(static_cast<uint8_t>((s - fd_first_data_sector()) / 128)))
    return st.fd_status_code;
  // Buffer 1 may still hold this sector from an earlier use. Dropping it keeps old content from
  // hiding the fresh fill.
  if (st.fd_buf1_data_valid && st.fd_buf1_curr_data_sector == s) st.fd_buf1_data_valid = 0;
  std::memset(buf0(), 0xFF, FD_SECT_SIZE);
  // Buffer 0 now holds fill bytes; without this, load_fat_sector could take them for the FAT
  // sector it last loaded.
  st.fd_loaded_fat_index = FD_NO_SLOT;
  const uint8_t selected = st.fd_buffer_num;
  st.fd_buffer_num = 0;
  const uint8_t w = fl_wr_sect_fr_buff(s);
  st.fd_buffer_num = selected;
  if (w) {
    fd_unmount();
    return fd_result(w, 56);
  }
  // The lookup's FRT sector was replaced by the FAT work and the fill, so it has to be loaded
  // again.
  if (load_frt_sector(l.free_index, 57)) return st.fd_status_code;
  uint8_t* r = record(l.free_offset);
  std::memset(r, 0xFF, FD_RECORD_SIZE);
  r[0] = RECORD_IN_USE;
  put24(r + 1, 0);
  put24(r + 4, s);
  // The length covers name and attributes together; text after the first space is stored as
  // attributes.
  r[7] = n.len;
  std::memcpy(r + 8, n.text, n.len);
  if (save_frt_sector(l.free_index)) return st.fd_status_code;
  return fd_result(FD_STATUS_OK, 0);
}

uint8_t os_api_fd_open(const uint8_t* name, uint8_t len) {
  if (!st.fd_ready) return fd_result(FD_STATUS_NOT_READY, 0);
  if (flush_cache(36)) return st.fd_status_code;
  FdFile& f = st.fd_file[st.fd_file_num];
  // Cleared before the lookup: a failed open leaves this entry closed, and reopening the file
  // already selected here is not refused as opened twice.
  f = FdFile{};
  Lookup l;
  if (find_file(parse_name(name, len), l, 32)) return st.fd_status_code;
  if (!l.found) return fd_result(FD_STATUS_NOT_FOUND, 0);
  for (uint8_t i = 0; i < FD_MAX_OPEN_FILES; ++i) {
    const FdFile& o = st.fd_file[i];
    if (o.opened && o.rec_index == l.index && o.rec_offset == l.offset)
      return fd_result(FD_STATUS_ALREADY_OPENED, 0);
  }
  const uint8_t* r = record(l.offset);
  const uint32_t first = get24(r + 4);
  if (!fd_is_data_sector(first)) return fd_result(FD_STATUS_DAMAGED, 33);
  f.rec_index = l.index;
  f.rec_offset = l.offset;
  f.first_sector = f.current_sector = first;
  f.size = get24(r + 1);
  // An empty file has pointer 0; setdata turns it into 1 on the first write.
  f.pointer = f.size ? 1 : 0;
  f.opened = 1;
  return fd_result(FD_STATUS_OK, 0);
}

uint8_t os_api_fd_flush() {
  if (!st.fd_ready) return fd_result(FD_STATUS_NOT_READY, 0);
  if (flush_cache(36)) return st.fd_status_code;
  return fd_result(FD_STATUS_OK, 0);
}

uint8_t os_api_fd_close() {
  const uint8_t s = os_api_fd_flush();
  FdFile& f = st.fd_file[st.fd_file_num];
  // The entry is closed even when the flush failed; the caller learns of the failure from the
  // returned status.
  f.opened = 0;
  f.size = f.pointer = f.current_sector = 0;
  return s;
}

uint8_t os_api_fd_delete(const uint8_t* name, uint8_t len) {
  Lookup l;
  if (find_file(parse_name(name, len), l, 41)) return st.fd_status_code;
  if (!l.found) return fd_result(FD_STATUS_NOT_FOUND, 0);
  // A cached sector of the file is written while the file still owns it.
  if (flush_cache(42)) return st.fd_status_code;
  // Any entry open on this record is cleared, not just the selected one, because its sectors are
  // about to become free for other files.
  for (FdFile& f : st.fd_file)
    if (f.opened && f.rec_index == l.index && f.rec_offset == l.offset) f = FdFile{};
  if (load_frt_sector(l.index, 43)) return st.fd_status_code;
  uint8_t* r = record(l.offset);
  const uint32_t first = get24(r + 4);
  r[0] = 0;
  // The record is released first. If the chain rewrite then stops, sectors stay allocated without
  // an owner, but no record points at free sectors.
  if (save_frt_sector(l.index)) return st.fd_status_code;
  uint32_t next = 0;
  if (rewrite_chain(first, 0xFFFF, MAX_CHAIN, &next)) return st.fd_status_code;
  return fd_result(FD_STATUS_OK, 0);
}

uint8_t os_api_fd_rename(const uint8_t* old_name, uint8_t old_len, const uint8_t* new_name,
                         uint8_t new_len) {
  if (!st.fd_ready) return fd_result(FD_STATUS_NOT_READY, 0);
  const Name to = parse_name(new_name, new_len);
  if (to.name_len == 0) return fd_result(FD_STATUS_INVALID, 0);
  Lookup l;
  // The new name is checked before the old one is looked up. As matching ignores case, changing
  // only the case of a name's letters returns FD_STATUS_EXISTS.
  if (find_file(to, l, 28)) return st.fd_status_code;
  if (l.found) return fd_result(FD_STATUS_EXISTS, 0);
  if (find_file(parse_name(old_name, old_len), l, 29)) return st.fd_status_code;
  if (!l.found) return fd_result(FD_STATUS_NOT_FOUND, 0);
  if (load_frt_sector(l.index, 30)) return st.fd_status_code;
  uint8_t* r = record(l.offset);
  // Sized for a full name plus a full old text before the cut to 56. Only the name part of the new
  // text is used; the old attributes, with their leading space, follow it. A 50-byte name and 10
  // such bytes lose the last 4.
  uint8_t text[2 * FD_MAX_TEXT];
  const uint8_t old_text_len = record_text_len(r);
  const uint8_t old_name_part = name_part_len(r + 8, old_text_len);
  std::memcpy(text, to.text, to.name_len);
  std::memcpy(text + to.name_len, r + 8 + old_name_part, old_text_len - old_name_part);
  r[7] = static_cast<uint8_t>(std::min<uint32_t>(to.name_len + old_text_len - old_name_part, FD_MAX_TEXT));
  std::memcpy(r + 8, text, r[7]);
  if (save_frt_sector(l.index)) return st.fd_status_code;
  return fd_result(FD_STATUS_OK, 0);
}

uint8_t os_api_fd_getattributes(const uint8_t* name, uint8_t len, uint8_t* dst, uint8_t max) {
  Lookup l;
  if (find_file(parse_name(name, len), l, 39)) return 0;
  if (!l.found) {
    fd_result(FD_STATUS_NOT_FOUND, 0);
    return 0;
  }
  if (load_frt_sector(l.index, 40)) return 0;
  const uint8_t* r = record(l.offset);
  const uint8_t text_len = record_text_len(r);
  const uint8_t name_len = name_part_len(r + 8, text_len);
  // Skips the separating space. "a.txt hidden" has length 12 and name length 5, so start is 6 and
  // 6 bytes remain. Without attributes the limit to text_len makes the count 0 instead of letting
  // it wrap.
  const uint8_t start = std::min<uint8_t>(static_cast<uint8_t>(name_len + 1), text_len);
  const uint8_t n = std::min<uint8_t>(static_cast<uint8_t>(text_len - start), max);
  std::memcpy(dst, r + 8 + start, n);
  fd_result(FD_STATUS_OK, 0);
  return n;
}

uint8_t os_api_fd_setattributes(const uint8_t* name, uint8_t len, const uint8_t* attr,
                                uint8_t attr_len) {
  Lookup l;
  if (find_file(parse_name(name, len), l, 37)) return st.fd_status_code;
  if (!l.found) return fd_result(FD_STATUS_NOT_FOUND, 0);
  if (load_frt_sector(l.index, 38)) return st.fd_status_code;
  uint8_t* r = record(l.offset);
  const uint8_t name_len = name_part_len(r + 8, record_text_len(r));
  // A name of 55 or 56 bytes leaves no room for a space and at least one attribute byte, so the
  // record stays unchanged.
  if (name_len >= FD_MAX_TEXT - 1) return fd_result(FD_STATUS_OK, 0);
  // Name, space and attributes share 56 bytes: a 5-byte name allows up to 50 attribute bytes, and
  // longer text is cut.
  const uint8_t n = std::min<uint8_t>(attr_len, static_cast<uint8_t>(FD_MAX_TEXT - 1 - name_len));
  r[8 + name_len] = ' ';
  std::memcpy(r + 9 + name_len, attr, n);
  r[7] = static_cast<uint8_t>(name_len + 1 + n);
  if (save_frt_sector(l.index)) return st.fd_status_code;
  return fd_result(FD_STATUS_OK, 0);
}

uint8_t os_api_fd_getnextdirmember(uint8_t* dst, uint8_t max) {
  if (!st.fd_ready) {
    fd_result(FD_STATUS_NOT_READY, 0);
    return 0;
  }
  constexpr uint32_t SECTOR_RECORDS = FD_RECORDS_PER_SECT * FD_RECORD_SIZE;
  // The directory position lives in fd_state between calls. Moving to another sector also resets
  // the offset, and an offset left by the last call applies only to the first sector visited.
  for (; st.fd_dir_sector < frt_indexes(); ++st.fd_dir_sector, st.fd_dir_offset = 0) {
    if (load_frt_sector(st.fd_dir_sector, 62)) return 0;
    for (uint32_t ofs = st.fd_dir_offset; ofs < SECTOR_RECORDS; ofs += FD_RECORD_SIZE) {
      const uint8_t* r = record(static_cast<uint8_t>(ofs));
      if (r[0] != RECORD_IN_USE) continue;
      // The position moves past this record before returning. After the record at 192 the next
      // offset would be 256, which does not fit the 8-bit field, so the sector number advances
      // instead.
      if (ofs + FD_RECORD_SIZE < SECTOR_RECORDS) {
        st.fd_dir_offset = static_cast<uint8_t>(ofs + FD_RECORD_SIZE);
      } else {
        ++st.fd_dir_sector;
        st.fd_dir_offset = 0;
      }
      const Name n = parse_name(r + 8, record_text_len(r));
      const uint8_t count = std::min(n.name_len, max);
      std::memcpy(dst, n.text, count);
      fd_result(FD_STATUS_OK, 0);
      return count;
    }
  }
  // Parks the position past the highest FRT index, so further calls return 0 until
  // os_api_fd_resetdirpointer.
  st.fd_dir_sector = FD_MAX_FRT_INDEXES;
  st.fd_dir_offset = 0;
  fd_result(FD_STATUS_OK, 0);
  return 0;
}

void os_api_fd_resetdirpointer() {
  st.fd_dir_sector = 0;
  st.fd_dir_offset = 0;
}

uint8_t os_api_fd_getnumfiles() {
  if (!st.fd_ready) {
    fd_result(FD_STATUS_NOT_READY, 0);
    return 0;
  }
  uint8_t count = 0;
  for (uint8_t i = 0; i < frt_indexes(); ++i) {
    if (load_frt_sector(i, 60)) return 0;
    for (uint8_t k = 0; k < FD_RECORDS_PER_SECT; ++k)
      count += record(static_cast<uint8_t>(k * FD_RECORD_SIZE))[0] == RECORD_IN_USE;
  }
  fd_result(FD_STATUS_OK, 0);
  return count;
}

// --- Data

uint8_t os_api_fd_get_image(uint8_t count, uint8_t* dst, uint8_t skip) {
  FdFile& f = st.fd_file_temp;
  // The pointer names the next byte, so size 10 with pointer 10 leaves one byte and pointer 11
  // leaves none.
  const uint32_t left = f.pointer == 0 ? 0 : f.size + 1 - f.pointer;
  uint32_t n = std::min<uint32_t>(count, left);
  fd_result(FD_STATUS_OK, 0);
  if (n == 0) return 0;
  // The move to the next sector was put off when the last operation ended on a boundary. It is
  // made only now that at least one byte is known to follow.
  if (f.sector_end) {
    if (get_next_sector_of_fat_chain(0)) return 0;
    f.sector_end = 0;
  }
  uint32_t done = 0;
  while (done < n) {
    if (load_data_sector(f.current_sector, 70)) return static_cast<uint8_t>(done);
    const uint32_t ofs = (f.pointer - 1) % FD_DATA_PER_SECT;
    // Cuts the read at the sector boundary. Reading 10 bytes from pointer 250 takes 7 at offset
    // 249, follows the chain, then takes 3 at offset 0 and leaves the pointer at 260.
    const uint32_t chunk = std::min(n - done, FD_DATA_PER_SECT - ofs);
    if (!skip) std::memcpy(dst + done, buf1() + ofs, chunk);
    done += chunk;
    f.pointer += chunk;
    if (ofs + chunk < FD_DATA_PER_SECT) continue;
    if (done == n) {
      // Nothing more is wanted, so the link is not followed: this may be the last sector of the
      // chain.
      f.sector_end = 1;
    } else if (get_next_sector_of_fat_chain(0)) {
      return static_cast<uint8_t>(done);
    }
  }
  return static_cast<uint8_t>(done);
}

uint8_t p2_sc_fd_get_image(uint8_t count, uint8_t* buffer, uint8_t skip) {
  return os_api_fd_get_image(std::min<uint8_t>(count, 255), buffer, skip);
}

uint8_t os_api_fd_getdata(uint8_t count, uint8_t* dst) {
  if (begin_file_op()) return 0;
  return end_file_op(os_api_fd_get_image(count, dst, 0));
}

uint8_t os_api_fd_setdata(const uint8_t* src, uint8_t len) {
  if (begin_file_op()) return st.fd_status_code;
  FdFile& f = st.fd_file_temp;
  uint8_t status = FD_STATUS_OK;
  // Returns before the sector_end step, so an empty write never adds a sector to the chain.
  if (len == 0) return end_file_op(fd_result(FD_STATUS_OK, 0));
  if (f.sector_end) {
    if ((status = get_next_sector_of_fat_chain(1))) return end_file_op(status);
    f.sector_end = 0;
  }
  if (f.pointer == 0) f.pointer = 1;
  uint32_t done = 0;
  while (done < len) {
    // The sector is read even when it will be changed, because a chunk may cover only part of it
    // and the other bytes must survive.
    if ((status = load_data_sector(f.current_sector, 76))) break;
    const uint32_t ofs = (f.pointer - 1) % FD_DATA_PER_SECT;
    const uint32_t chunk = std::min<uint32_t>(len - done, FD_DATA_PER_SECT - ofs);
    std::memcpy(buf1() + ofs, src + done, chunk);
    // Marks the cache for a later write; the bytes reach the disk when another sector is loaded or
    // the cache is flushed.
    st.fd_buf1_data_modified = 1;
    done += chunk;
    f.pointer += chunk;
    if (ofs + chunk < FD_DATA_PER_SECT) continue;
    if (done == len) {
      f.sector_end = 1;
    } else if ((status = get_next_sector_of_fat_chain(1))) {
      break;
    }
  }
  // What was written counts, also when the disk filled up part-way.
  if (st.fd_ready && f.pointer - 1 > f.size) {
    f.size = f.pointer - 1;
    const uint8_t s = update_record(f, 77);
    if (status == FD_STATUS_OK) status = s;
  }
  return end_file_op(status ? status : fd_result(FD_STATUS_OK, 0));
}

uint8_t os_api_fd_setpointer(uint32_t position) {
  if (begin_file_op()) return st.fd_status_code;
  const FdFile& f = st.fd_file_temp;
  // The limit size + 1 is the append position; larger values land there, and 0 becomes 1 unless
  // the file is empty.
  const uint8_t s = seek_temp(std::min(position, f.size + 1), false);
  return end_file_op(s ? s : fd_result(FD_STATUS_OK, 0));
}

uint8_t os_api_fd_setfilesize(uint32_t size) {
  if (begin_file_op()) return st.fd_status_code;
  FdFile& f = st.fd_file_temp;
  // The size can only be reduced; an equal or larger value succeeds without change.
  if (size >= f.size) return end_file_op(fd_result(FD_STATUS_OK, 0));
  // Must come before sectors are freed: a modified sector left in the cache could be written after
  // another file had taken it.
  if (flush_cache(36)) return end_file_op(st.fd_status_code);
  const uint32_t old_pointer = f.pointer;
  f.size = size;
  if (update_record(f, 84)) return end_file_op(st.fd_status_code);
  f.current_sector = f.first_sector;
  f.pointer = 1;
  f.sector_end = 0;
  // Walks to the last sector to keep. Cutting 1000 bytes to 300 keeps two of four sectors, so one
  // link is followed; rewrite_chain then ends the chain there and frees the other two.
  if (follow(sectors_used(size) - 1)) return end_file_op(st.fd_status_code);
  uint32_t next = 0;
  if (rewrite_chain(f.current_sector, 0x0000, MAX_CHAIN, &next)) return end_file_op(st.fd_status_code);
  // The pointer was set to 1 while current_sector stands on the last kept sector, so the seek has
  // to begin at the first sector.
  const uint8_t s = seek_temp(std::min(old_pointer, size + 1), true);
  return end_file_op(s ? s : fd_result(FD_STATUS_OK, 0));
}

uint8_t os_api_fd_cutfromtop(uint32_t sectors) {
  if (begin_file_op()) return st.fd_status_code;
  FdFile& f = st.fd_file_temp;
  const uint32_t used = sectors_used(f.size);
  const uint32_t n = std::min(sectors, used);
  if (n == 0) return end_file_op(fd_result(FD_STATUS_OK, 0));
  if (flush_cache(36)) return end_file_op(st.fd_status_code);
  // The new first sector, found before anything changes.
  st.fd_file_temp.current_sector = f.first_sector;
  // Cutting everything still keeps the last sector for the empty file. With 1000 bytes in four
  // sectors, cutting 2 leaves 488 bytes starting at the third; cutting 9 is limited to 4, removes
  // 3 and sets the size to 0.
  const uint32_t removed = n == used ? used - 1 : n;
  if (follow(removed)) return end_file_op(st.fd_status_code);
  const uint32_t old_first = f.first_sector;
  f.first_sector = f.current_sector;
  f.size = n == used ? 0 : f.size - FD_DATA_PER_SECT * n;
  f.pointer = f.size ? 1 : 0;
  f.sector_end = 0;
  if (update_record(f, 85)) return end_file_op(st.fd_status_code);
  uint32_t next = 0;
  // The count stops the freeing just before the new first sector; the old links still lead into
  // the part that is kept.
  if (removed && rewrite_chain(old_first, 0xFFFF, removed, &next))
    return end_file_op(st.fd_status_code);
  return end_file_op(fd_result(FD_STATUS_OK, 0));
}

namespace {

// The file's chain sectors in order; their number, 0 after a failure.
uint32_t list_chain(const FdFile& f, std::array<uint16_t, MAX_CHAIN>& chain) {
  const uint32_t want = sectors_used(f.size);
  uint32_t s = f.first_sector;
  for (uint32_t i = 0; i < want; ++i) {
    uint16_t next = 0;
    if (!fd_is_data_sector(s) || i >= MAX_CHAIN) break;
    chain[i] = static_cast<uint16_t>(s);
    if (i + 1 == want) return want;
    if (fd_get_fat_entry(s, &next)) return 0;
    s = next;
  }
  fd_result(FD_STATUS_DAMAGED, 86);  // a chain shorter than the size
  return 0;
}

// Compares the file's bytes at position p with the text: <0, 0 or >0.
int compare_at(const std::array<uint16_t, MAX_CHAIN>& chain, uint32_t p, const uint8_t* text,
               uint8_t len, bool& failed) {
  for (uint8_t i = 0; i < len; ++i) {
    const uint32_t at = p - 1 + i;
    // Reading through the cache lets the search see unsaved bytes and makes repeated compares in
    // one sector cheap. Failure has its own flag because a result of 0 means equal.
    if (load_data_sector(chain[at / FD_DATA_PER_SECT], 75)) {
      failed = true;
      return 0;
    }
    const uint8_t b = buf1()[at % FD_DATA_PER_SECT];
    if (b != text[i]) return b < text[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

uint32_t os_api_fd_findinfile(uint32_t from, const uint8_t* text, uint8_t len,
                              uint16_t occurrence, uint8_t direction, uint16_t increment,
                              uint8_t mode) {
  if (begin_file_op()) return 0;
  fd_result(FD_STATUS_OK, 0);
  const FdFile& f = st.fd_file_temp;
  if (len == 0 || f.size < len) return 0;
  // Static keeps 8 KB off the stack. The content is rebuilt on each search that gets this far, and
  // sharing it relies on all disk work running on one thread.
  static std::array<uint16_t, MAX_CHAIN> chain;
  if (list_chain(f, chain) == 0) return 0;
  // An increment of 0 would compare at one position for ever.
  const uint32_t step = std::max<uint16_t>(increment, 1);
  // For size 10 and a 3-byte text this is 8. A backward search from beyond it steps down without
  // comparing until the text fits.
  const uint32_t last = f.size - len + 1;  // the last position the text fits at
  uint32_t p = std::clamp<uint32_t>(from, 1, f.size + 1);
  uint32_t found = 0;
  const uint32_t wanted = std::max<uint16_t>(occurrence, 1);
  while (p >= 1) {
    if (direction == 0 && p > last) break;
    if (p <= last) {
      bool failed = false;
      const int c = compare_at(chain, p, text, len, failed);
      if (failed) return 0;
      // The mode decides which compare results count, so a hit need not be an exact match. Hits
      // are counted per position tried, so they may overlap when the step is shorter than the
      // text.
      if (os_api_compare_mode_holds(mode, c) && ++found == wanted) return p;
    }
    if (direction != 0) {
      // Stops before the unsigned position could reach 0 or wrap.
      if (p <= step) break;
      p -= step;
    } else {
      p += step;
    }
  }
  return 0;
}

// --- Raw sectors

namespace {

// A raw operation on buffer 1 while it holds unsaved file data loses the
// file's bytes: the disk is unmounted.
void raw_buffer_guard() {
  if (st.fd_buffer_num != 1) {
    // Buffer 0 may be about to receive raw bytes, so it can no longer count as a loaded FAT
    // sector.
    st.fd_loaded_fat_index = FD_NO_SLOT;
    return;
  }
  if (st.fd_buf1_data_valid && st.fd_buf1_data_modified) fd_unmount();
  st.fd_buf1_data_valid = 0;
  st.fd_buf1_data_modified = 0;
}

uint8_t raw_sector(uint8_t write, uint16_t s) {
  if (project.fl_size == 0) return fd_result(FD_STATUS_NO_DISK, 0);
  raw_buffer_guard();
  if (write && st.fd_ready &&
      s < st.fd_frt_size + st.fd_fat_size + st.fd_data_size + st.fd_journal_size + 2u)
    fd_unmount();
  return fd_result(spi_wr_rd_sector_raw(write, s), 0);
}

}  // namespace

uint8_t os_api_fd_getsector(uint16_t s) { return raw_sector(0, s); }
uint8_t os_api_fd_setsector(uint16_t s) { return raw_sector(1, s); }
