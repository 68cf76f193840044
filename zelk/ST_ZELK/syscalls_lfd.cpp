// The lfd object's system calls. Parameters are packed in declaration order
// (docs/host-objects.md lists them); names and paths from the application
// pass zelk_api_lfd_resolve (the opt-in confinement) before any host call
// sees them.
#include "zelk/ST_ZELK/syscalls_lfd.h"

#include <algorithm>
#include <cstring>

#include "src/firmware.h"
#include "src/flash.h"
#include "src/lfd.h"
#include "src/log.h"
#include "src/zelk_api.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/ST_ZELK/syscalls_text.h"

// Holds the state behind the file and directory calls: the selected file number, the current
// directory, the last status, and the transaction and directory-iterator flags. A typical call
// unpacks its parameters, resolves names to host paths, checks the conditions it can name a status
// for, and then makes the host call. Its outcome goes through status() or report(), which keep
// lfd_laststatus in step with what the application is told. File contents are reached through the
// number in lfd_file_num, so the application selects a number and opens a file before it reads or
// writes.
LfdState lfd_state;

namespace {

// Fills in the directory on first use, cut to VM_STRING_MAX so that it fits a string variable. The
// result refers to the state itself, so it follows later changes of directory.
const std::string& current_dir() {
  if (lfd_state.lfd_current_dir.empty())
    lfd_state.lfd_current_dir = zelk_api_lfd_get_working_dir().substr(0, VM_STRING_MAX);
  return lfd_state.lfd_current_dir;
}

// The text is copied into a string of its own, because the view comes from a temporary StringParam
// that is gone when the statement ends.
std::string text_param(uint32_t k) { return std::string(StringParam(k).view()); }

uint8_t idx() { return lfd_state.lfd_file_num; }
bool file_open() { return zelk_api_lfd_is_file_open(idx()) != 0; }

// The argument's type selects the overload, and the two read their values in opposite ways: a
// uint8_t 1 is stored as the code LFD_FAILED, while a bool true becomes LFD_OK, which is 0.
uint8_t status(uint8_t code) { return lfd_state.lfd_laststatus = code; }
uint8_t status(bool ok) { return status(ok ? LFD_OK : LFD_FAILED); }

// Sets the status and stores it into the result variable at offset k.
void report(uint32_t k, uint8_t code) { os_api_user_buffer_set_u8(k, status(code)); }

// A path given as it stands / a name in the current directory, resolved.
bool path_param(uint32_t k, std::string& path) { return zelk_api_lfd_resolve(text_param(k), path); }
// The name is joined to the current directory before it is resolved: with "logs" current, "a.txt"
// is resolved as "logs/a.txt". path_param leaves the current directory out.
bool name_param(uint32_t k, std::string& path) {
  return zelk_api_lfd_resolve(current_dir() + "/" + text_param(k), path);
}

// The status of an operation on the open file: 4 when none is open.
template <typename F>
void on_open_file(uint32_t result_k, F&& op) {
  // op runs only when a file is open on the selected number, so the operations passed in need no
  // check of their own.
  report(result_k, file_open() ? (op() ? LFD_OK : LFD_FAILED) : LFD_NOT_OPEN);
}

bool in_transaction() { return lfd_state.lfd_transaction_started != 0; }

// Writes the image in blocks to the firmware upload (target 0) or the flash
// image (target 1); true when all of it went.
bool copy_image(uint64_t size, uint8_t target) {
  if (target > 1) return false;
  if (target == 1 && size > FLASH_SIZE) {
    ZLOG_WARNING("[lfd] image of %llu bytes does not fit the flash", static_cast<unsigned long long>(size));
    return false;
  }
  if (target == 0) zelk_api_firmware_upload_start();
  bool ok = true;
  for (uint64_t off = 0; ok && off < size; off += FLASH_BLOCK_SIZE) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(FLASH_BLOCK_SIZE, size - off));
    uint8_t piece[FLASH_BLOCK_SIZE];
    if (!zelk_api_lfd_image_read(off, piece, want)) {
      ok = false;
    } else if (target == 0) {
      ok = zelk_api_firmware_upload_write(static_cast<uint32_t>(off), want, piece) != 0;
    } else {
      uint8_t block[FLASH_BLOCK_SIZE];
      std::memcpy(block, os_api_flash + off, FLASH_BLOCK_SIZE);  // a short last piece keeps the rest
      std::memcpy(block, piece, want);
      ok = fl_set_block(static_cast<uint32_t>(off / FLASH_BLOCK_SIZE), block) == 0;
    }
  }
  if (target == 0) ok = zelk_api_firmware_upload_finish() != 0 && ok;
  return ok;
}

// Installs the image of the open file as the runtime executable (target 0)
// or the flash image (target 1) and restarts; nothing happens when it
// cannot be had or did not all go.
void install_image(uint8_t unpack) {
  const uint8_t target = os_api_user_buffer_get_u8(0);
  const int64_t size = zelk_api_lfd_image_begin(idx(), unpack);
  const bool ok = size >= 0 && copy_image(static_cast<uint64_t>(size), target);
  zelk_api_lfd_image_end();
  if (!ok) return;
  ZLOG_INFO("Firmware copyed%s. Size: %d", unpack != 0 ? " (BZ2)" : "", static_cast<int>(size));
  zelk_api_reboot();
}

}  // namespace

void p2_sc_lfd_laststatus_g() { p2_get_param8(lfd_state.lfd_laststatus); }
void p2_sc_lfd_currentdir_g() { store_vm_string(0, current_dir()); }

void p2_sc_lfd_setcurrentdir() {
  const std::string given = text_param(0);
  std::string path;
  const bool ok = zelk_api_lfd_resolve(given, path) && zelk_api_lfd_dir_exists(path);
  if (ok) {
    // The text is kept as the application gave it, not the resolved path, since current_dir() is
    // resolved again at each use. Clearing the iterator flag makes the next listing start in the
    // new directory. A failed change leaves both as they were.
    lfd_state.lfd_current_dir = given;
    lfd_state.lfd_dir_iterator_open = 0;
  }
  report(4, ok ? LFD_OK : LFD_FAILED);
}

void p2_sc_lfd_createdir() {
  std::string path;
  report(4, path_param(0, path) && zelk_api_lfd_create_dir(path) ? LFD_OK : LFD_FAILED);
}

void p2_cs_lfd_deletedir() {
  std::string path;
  if (!path_param(0, path)) return report(4, LFD_FAILED);
  if (!zelk_api_lfd_dir_exists(path)) return report(4, LFD_NOT_FOUND);
  if (zelk_api_lfd_is_runtime_file(path)) return report(4, LFD_FAILED);
  report(4, zelk_api_lfd_delete_dir(path) ? LFD_OK : LFD_FAILED);
}

void p2_sc_lfd_filenum_g() { p2_get_param8(lfd_state.lfd_file_num); }
void p2_sc_lfd_filenum_s() { p2_set_param8(&lfd_state.lfd_file_num, 255); }

void p2_sc_lfd_create() {
  std::string path;
  // A call during a transaction is refused before the file system is touched, with the same code
  // as a name that does not resolve.
  if (in_transaction() || !name_param(0, path)) return report(4, LFD_FAILED);
  if (zelk_api_lfd_exists(path)) return report(4, LFD_EXISTS);
  report(4, zelk_api_lfd_create_file(path) ? LFD_OK : LFD_FAILED);
}

void p2_sc_lfd_delete() {
  std::string path;
  if (in_transaction() || !name_param(0, path)) return report(4, LFD_FAILED);
  if (!zelk_api_lfd_file_exists(path)) return report(4, LFD_NOT_FOUND);
  if (zelk_api_lfd_is_runtime_file(path)) return report(4, LFD_FAILED);
  report(4, zelk_api_lfd_delete_file(path) ? LFD_OK : LFD_FAILED);
}

void p2_sc_lfd_rename() {
  std::string from, to;
  if (in_transaction() || !name_param(0, from) || !name_param(4, to)) return report(8, LFD_FAILED);
  if (!zelk_api_lfd_file_exists(from)) return report(8, LFD_NOT_FOUND);
  if (zelk_api_lfd_is_runtime_file(from) || zelk_api_lfd_is_runtime_file(to)) return report(8, LFD_FAILED);
  if (zelk_api_lfd_exists(to)) return report(8, LFD_EXISTS);
  report(8, zelk_api_lfd_rename_file(from, to) ? LFD_OK : LFD_FAILED);
}

void p2_sc_lfd_open() {
  std::string path;
  if (in_transaction()) return report(4, LFD_FAILED);
  // The number's previous file is closed before the new name is looked at, so an open that fails
  // on its name leaves the old file closed. The transaction check has to come first, to keep the
  // file open in that case.
  zelk_api_lfd_close_file(idx());
  if (!name_param(0, path)) return report(4, LFD_FAILED);
  if (!zelk_api_lfd_file_exists(path)) return report(4, LFD_NOT_FOUND);
  report(4, zelk_api_lfd_open_file(idx(), path) ? LFD_OK : LFD_FAILED);
}

void p2_sc_lfd_close() {
  // During a transaction the close is ignored, and lfd_laststatus does not change.
  if (!in_transaction()) zelk_api_lfd_close_file(idx());
}

void p2_sc_lfd_fileopened_g() { p2_get_param8(file_open() ? 1 : 0); }
void p2_sc_lfd_filesize_g() { p2_get_param32(zelk_api_lfd_get_file_size(idx())); }

void p2_sc_lfd_pointer_g() {
  const bool has_data = file_open() && zelk_api_lfd_get_file_size(idx()) != 0;
  // The application counts positions from 1 and the host from 0, hence the + 1. The value 0 is
  // left for a closed or empty file.
  p2_get_param32(has_data ? zelk_api_lfd_get_file_position(idx()) + 1 : 0);
}

void p2_sc_lfd_setpointer() {
  const uint32_t p = os_api_user_buffer_get_u32(0);
  on_open_file(4, [p] {
    const uint32_t size = zelk_api_lfd_get_file_size(idx());
    if (size == 0) return true;
    // Turns the 1-based pointer into a host position, bounded by the size. For 10 bytes, 0 and 1
    // both give 0, 10 gives 9 (the last byte), and 11 or 50 give 10, just behind the data. An
    // empty file reports success without a move.
    return zelk_api_lfd_set_file_position(idx(), p == 0 ? 0 : p > size ? size : p - 1) != 0;
  });
}

void p2_sc_lfd_getdata() {
  // The request is cut to what the receiving string can hold: asking for 1000 bytes with room for
  // 100 reads at most 100.
  const uint32_t want = std::min<uint32_t>(os_api_user_buffer_get_u16(0), os_api_user_buffer_get_string_max_length(2));
  uint8_t buf[VM_STRING_MAX];
  uint32_t n = 0;
  if (file_open()) n = zelk_api_lfd_read_from_file(idx(), buf, want);
  // The status tells only whether a file was open; a read that returns no bytes still gives LFD_OK
  // and an empty string.
  status(file_open() ? LFD_OK : LFD_NOT_OPEN);
  os_api_user_buffer_set_string(2, buf, static_cast<uint8_t>(n));
}

void p2_sc_lfd_setdata() {
  const StringParam text(0);
  on_open_file(4, [&] {
    return zelk_api_lfd_write_to_file(idx(), reinterpret_cast<const uint8_t*>(text.chars), text.len) != 0;
  });
}

void p2_sc_lfd_setfilesize() {
  const uint32_t size = os_api_user_buffer_get_u32(0);
  on_open_file(4, [size] { return zelk_api_lfd_set_file_size(idx(), size) != 0; });
}

void p2_cs_lfd_cutfromtop() {
  const uint32_t n = os_api_user_buffer_get_u32(0);
  on_open_file(4, [n] { return zelk_api_lfd_cutfromtop(idx(), n) != 0; });
}

void p2_cs_lfd_flush() {
  on_open_file(0, [] { return zelk_api_lfd_flush(idx()) != 0; });
}

void p2_sc_lfd_getnextdirmember() {
  std::string dir;
  // The iterator is opened on the first call and then stays open, even after the last name. At the
  // end the application gets an empty string and LFD_FAILED, and resetdirpointer or a change of
  // directory starts the listing over.
  if (lfd_state.lfd_dir_iterator_open == 0 && zelk_api_lfd_resolve(current_dir(), dir))
    lfd_state.lfd_dir_iterator_open = zelk_api_lfd_reset_dir_iterator(dir) ? 1 : 0;
  std::string name;
  const bool found = lfd_state.lfd_dir_iterator_open != 0 && zelk_api_lfd_get_next_file_in_dir(name);
  status(found);
  store_vm_string(0, found ? name : std::string());
}

void p2_sc_lfd_resetdirpointer() {
  std::string dir;
  const bool ok = zelk_api_lfd_resolve(current_dir(), dir) && zelk_api_lfd_reset_dir_iterator(dir);
  // A failed reset clears the flag, so the next getnextdirmember tries to open the iterator again.
  lfd_state.lfd_dir_iterator_open = ok ? 1 : 0;
  report(0, ok ? LFD_OK : LFD_FAILED);
}

void p2_sc_lfd_find() {
  const int32_t from = static_cast<int32_t>(os_api_user_buffer_get_u32(0));
  const std::string text = text_param(4);
  const uint32_t occurrence = os_api_user_buffer_get_u32(8);
  const uint8_t direction = os_api_user_buffer_get_u8(12);
  // The parameters are packed without padding: the one-byte direction at 12 puts this 4-byte value
  // at 13, the mode at 17 and the result address at 18.
  const uint32_t increment = os_api_user_buffer_get_u32(13);
  const uint8_t mode = os_api_user_buffer_get_u8(17);
  uint32_t at = 0;
  if (file_open()) at = zelk_api_lfd_find(idx(), from, text, occurrence, direction, increment, mode);
  status(file_open() ? LFD_OK : LFD_NOT_OPEN);
  os_api_user_buffer_set_u32(18, at);
}

void p2_sc_lfd_getfreespace() {
  std::string dir;
  // 0xFFFFFFFF marks failure, both for an unresolved directory and as the value tested for the
  // status. The application receives it as the result too.
  const uint32_t free = zelk_api_lfd_resolve(current_dir(), dir) ? zelk_api_lfd_getfreespace(dir) : 0xFFFFFFFF;
  status(free != 0xFFFFFFFF);
  os_api_user_buffer_set_u32(0, free);
}

void p2_sc_lfd_getnumfiles() {
  std::string dir;
  const bool ok = zelk_api_lfd_resolve(current_dir(), dir);
  status(ok);
  os_api_user_buffer_set_u32(0, ok ? zelk_api_lfd_getnumfiles(dir) : 0);
}

void p2_sc_lfd_copyfile() {
  std::string src, dst;
  // Unlike rename, both paths are taken as given, without the current directory in front.
  if (in_transaction() || !path_param(0, src) || !path_param(4, dst)) return report(8, LFD_FAILED);
  if (!zelk_api_lfd_file_exists(src)) return report(8, LFD_NOT_FOUND);
  if (zelk_api_lfd_exists(dst)) return report(8, LFD_EXISTS);
  // This host call returns 0 for success, the reverse of the calls compared with != 0.
  report(8, zelk_api_lfd_copyfile(src.c_str(), dst.c_str(), 0) == 0 ? LFD_OK : LFD_FAILED);
}

void p2_cs_lfd_setattribute() {
  const std::string name = text_param(0), value = text_param(4);
  on_open_file(8, [&] { return zelk_api_lfd_setattribute(idx(), name, value) != 0; });
}

void p2_cs_lfd_getattribute() {
  const std::string name = text_param(0);
  std::string value;
  if (!file_open()) status(LFD_NOT_OPEN);
  else status(zelk_api_lfd_getattribute(idx(), name, value));
  // With no open file the value is still empty here, so the application's variable is cleared, not
  // left with old text.
  store_vm_string(4, value);
}

void p2_sc_lfd_transactionstart() {
  // Transactions do not nest: a second start fails without reaching the host. While the flag is
  // set, create, delete, rename, open and copyfile are refused, but reads and writes on an open
  // file go on.
  if (in_transaction()) return report(0, LFD_FAILED);
  lfd_state.lfd_transaction_started = 1;
  report(0, zelk_api_lfd_transaction_start() ? LFD_OK : LFD_FAILED);
}

void p2_sc_lfd_transactioncommit() {
  if (!in_transaction()) return report(0, LFD_FAILED);
  // The flag is cleared whatever the host answers, so the refused calls work again even after a
  // commit that reports LFD_FAILED.
  lfd_state.lfd_transaction_started = 0;
  report(0, zelk_api_lfd_transaction_stop() ? LFD_OK : LFD_FAILED);
}

void p2_sc_lfd_transactionstarted() { p2_get_param8(lfd_state.lfd_transaction_started); }

void p2_sc_lfd_copyfirmwarefromfile() { install_image(0); }
void p2_sc_lfd_copyfirmwarebz2() { install_image(1); }
