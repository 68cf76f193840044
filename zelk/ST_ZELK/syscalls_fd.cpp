// The fd object: the flash disk's system calls.
//
// Parameters, in declaration order (u8 1 byte, u16 2, u32 4, string or
// result reference 4):
//   format(total u16, maxfiles u8) result u8 at 3;
//   formatj(total u16, maxfiles u8, journal u8) result u8 at 4;
//   mount, transactionstart, transactioncommit, close, flush, checksum:
//     result u8 at 0; getnumfiles: result u8 at 0;
//   create, open, delete(name) result u8 at 4; rename(old, new) at 8;
//   getattributes(name) result string at 4; setattributes(name, text) at 8;
//   getnextdirmember: result string at 0;
//   getdata(count u8) result string at 1; setdata(text) result u8 at 4;
//   setpointer, setfilesize, cutfromtop(u32) result u8 at 4;
//   findinfile(from u32, text, occurrence u16, direction u8, increment u16,
//     mode u8) result u32 at 14;
//   getsector, setsector(sector u16) result u8 at 2;
//   getbuffer(offset u16, length u16) result string at 4;
//   setbuffer(offset u16, text) result u16 at 6 (bytes written).
// Properties: the value or the result reference at 0.
#include <algorithm>

#include "vm/loader.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_fd.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

FdState& st = fd_state;

const FdFile& selected_file() { return st.fd_file[st.fd_file_num]; }

}  // namespace

// --- Disk

void p2_sc_fd_format() {
  os_api_user_buffer_set_u8(3, os_api_fd_format(os_api_user_buffer_get_u16(0),
                                                os_api_user_buffer_get_u8(2), 0));
}

void p2_sc_fd_formatj() {
  os_api_user_buffer_set_u8(4, os_api_fd_format(os_api_user_buffer_get_u16(0),
                                                os_api_user_buffer_get_u8(2),
                                                os_api_user_buffer_get_u8(3)));
}

void p2_sc_fd_mount() { os_api_user_buffer_set_u8(0, os_api_fd_mount()); }
void p2_sc_fd_transactionstart() { os_api_user_buffer_set_u8(0, os_api_fd_transactionstart()); }
void p2_sc_fd_transactioncommit() { os_api_user_buffer_set_u8(0, os_api_fd_transactioncommit()); }
void p2_sc_fd_checksum() { os_api_user_buffer_set_u8(0, fl_process_checksum_pm()); }

void p2_sc_fd_ready_g() { p2_get_param8(st.fd_ready); }
void p2_sc_fd_laststatus_g() { p2_get_param8(st.fd_status_code); }
void p2_sc_fd_errordata_g() { p2_get_param8(st.fd_error_data); }
void p2_sc_fd_capacity_g() { p2_get_param16(st.fd_ready ? st.fd_data_size : 0); }
void p2_sc_fd_totalsize_g() { p2_get_param16(static_cast<uint16_t>(os_api_fd_total_size())); }
void p2_sc_fd_numservicesectors_g() {
  p2_get_param8(static_cast<uint8_t>(st.fd_journal_size + 2 + st.fd_frt_size + st.fd_fat_size));
}
void p2_sc_fd_availableflashspace_g() {
  p2_get_param16(static_cast<uint16_t>(project.available_flash_space));
}
void p2_sc_fd_maxstoredfiles_g() { p2_get_param8(static_cast<uint8_t>(2 * st.fd_frt_size / 4 * 4)); }
void p2_sc_fd_maxopenedfiles_g() { p2_get_param8(FD_MAX_OPEN_FILES); }
void p2_sc_fd_freespace_g() { p2_get_param16(os_api_fd_freespace()); }
void p2_sc_fd_leveling_g() { p2_get_param8(st.fd_leveling); }
void p2_sc_fd_leveling_s() { p2_set_param8(&st.fd_leveling, 1); }
void p2_sc_fd_transactionstarted_g() { p2_get_param8(st.fd_transactionstarted); }
void p2_sc_fd_transactioncaprem_g() { p2_get_param8(os_api_fd_transaction_capacity_remaining()); }

// --- Files

void p2_sc_fd_filenum_g() { p2_get_param8(st.fd_file_num); }
void p2_sc_fd_filenum_s() { p2_set_param8(&st.fd_file_num, FD_MAX_OPEN_FILES - 1); }
void p2_sc_fd_fileopened_g() { p2_get_param8(selected_file().opened); }
void p2_sc_fd_filesize_g() {
  p2_get_param24(static_cast<uint8_t>(selected_file().size >> 16),
                 static_cast<uint16_t>(selected_file().size));
}
void p2_sc_fd_pointer_g() {
  p2_get_param24(static_cast<uint8_t>(selected_file().pointer >> 16),
                 static_cast<uint16_t>(selected_file().pointer));
}
void p2_sc_fd_sector_g() {
  p2_get_param24(static_cast<uint8_t>(selected_file().current_sector >> 16),
                 static_cast<uint16_t>(selected_file().current_sector));
}

void p2_sc_fd_create() {
  const StringParam name(0);
  os_api_user_buffer_set_u8(4, os_api_fd_create(name.bytes(), name.len));
}

void p2_sc_fd_open() {
  const StringParam name(0);
  os_api_user_buffer_set_u8(4, os_api_fd_open(name.bytes(), name.len));
}

void p2_sc_fd_delete() {
  const StringParam name(0);
  os_api_user_buffer_set_u8(4, os_api_fd_delete(name.bytes(), name.len));
}

void p2_sc_fd_rename() {
  const StringParam from(0), to(4);
  os_api_user_buffer_set_u8(8, os_api_fd_rename(from.bytes(), from.len, to.bytes(), to.len));
}

void p2_sc_fd_close() { os_api_user_buffer_set_u8(0, os_api_fd_close()); }
void p2_sc_fd_flush() { os_api_user_buffer_set_u8(0, os_api_fd_flush()); }

void p2_sc_fd_getattributes() {
  const StringParam name(0);
  uint8_t attr[FD_MAX_TEXT];
  const uint8_t n = os_api_fd_getattributes(name.bytes(), name.len, attr,
                                            os_api_user_buffer_get_string_max_length(4));
  store_vm_string(4, attr, n);
}

void p2_sc_fd_setattributes() {
  const StringParam name(0), attr(4);
  os_api_user_buffer_set_u8(8, os_api_fd_setattributes(name.bytes(), name.len, attr.bytes(), attr.len));
}

void p2_sc_fd_getnextdirmember() {
  uint8_t name[FD_MAX_TEXT];
  const uint8_t n = os_api_fd_getnextdirmember(name, os_api_user_buffer_get_string_max_length(0));
  store_vm_string(0, name, n);
}

void p2_sc_fd_resetdirpointer() { os_api_fd_resetdirpointer(); }
void p2_sc_fd_getnumfiles() { os_api_user_buffer_set_u8(0, os_api_fd_getnumfiles()); }

void p2_sc_fd_getdata() {
  uint8_t data[255];
  const uint8_t count = std::min(os_api_user_buffer_get_u8(0), os_api_user_buffer_get_string_max_length(1));
  store_vm_string(1, data, os_api_fd_getdata(count, data));
}

void p2_sc_fd_setdata() {
  const StringParam data(0);
  os_api_user_buffer_set_u8(4, os_api_fd_setdata(data.bytes(), data.len));
}

void p2_sc_fd_setpointer() {
  os_api_user_buffer_set_u8(4, os_api_fd_setpointer(os_api_user_buffer_get_u32(0)));
}

void p2_sc_fd_setfilesize() {
  os_api_user_buffer_set_u8(4, os_api_fd_setfilesize(os_api_user_buffer_get_u32(0)));
}

void p2_sc_fd_cutfromtop() {
  os_api_user_buffer_set_u8(4, os_api_fd_cutfromtop(os_api_user_buffer_get_u32(0)));
}

void p2_sc_fd_findinfile() {
  const StringParam text(4);
  os_api_user_buffer_set_u32(
      14, os_api_fd_findinfile(os_api_user_buffer_get_u32(0), text.bytes(), text.len,
                               os_api_user_buffer_get_u16(8), os_api_user_buffer_get_u8(10),
                               os_api_user_buffer_get_u16(11), os_api_user_buffer_get_u8(13)));
}

// --- Raw sectors and buffers

void p2_sc_fd_buffernum_g() { p2_get_param8(st.fd_buffer_num); }
void p2_sc_fd_buffernum_s() { p2_set_param8(&st.fd_buffer_num, 1); }

void p2_sc_fd_getsector() {
  os_api_user_buffer_set_u8(2, os_api_fd_getsector(os_api_user_buffer_get_u16(0)));
}

void p2_sc_fd_setsector() {
  os_api_user_buffer_set_u8(2, os_api_fd_setsector(os_api_user_buffer_get_u16(0)));
}

void p2_sc_fd_getbuffer() {
  const uint16_t offset = os_api_user_buffer_get_u16(0);
  uint32_t n = std::min<uint32_t>({os_api_user_buffer_get_u16(2), 255,
                                   os_api_user_buffer_get_string_max_length(4)});
  n = offset < FD_SECT_SIZE ? std::min<uint32_t>(n, FD_SECT_SIZE - offset) : 0;
  uint8_t data[255];
  fl_rd_fr_buff(offset, data, n);
  os_api_user_buffer_set_string(4, data, static_cast<uint8_t>(n));
}

void p2_sc_fd_setbuffer() {
  const uint16_t offset = os_api_user_buffer_get_u16(0);
  const StringParam data(2);
  const uint32_t n = offset < FD_SECT_SIZE ? std::min<uint32_t>(data.len, FD_SECT_SIZE - offset) : 0;
  // Buffer 0 no longer holds the FAT sector it held; an unmodified cached
  // file sector in buffer 1 is read again from the disk when next needed.
  if (st.fd_buffer_num == 0) st.fd_loaded_fat_index = FD_NO_SLOT;
  else if (!st.fd_buf1_data_modified) st.fd_buf1_data_valid = 0;
  fl_wr_to_buff(offset, data.bytes(), n);
  os_api_user_buffer_set_u16(6, static_cast<uint16_t>(n));
}
