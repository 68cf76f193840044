// The lfd object's host side: files of the host file system, numbered 0-255,
// the directory listing, attributes as extended attributes, whole-file
// copies and the installation of an image from a file.
//
// Paths that come from the application go through zelk_api_lfd_resolve
// first. They are used as given unless ZELK_FILES_ROOT names a directory:
// then they must name something inside it, also after "..", absolute names
// and symbolic links are followed. The runtime's own files ("flash", "fd",
// "fd.shd", "update", "eeprom") are never deleted or renamed by the
// application. The other calls take the resolved path.
//
// Failures are logged as warnings ("[lfd] ...: %m"); calls return 1 on
// success and 0 on failure unless noted.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

inline constexpr int LFD_MAX_FILES = 256;

struct LfdHostState {
  int lfd_fds[LFD_MAX_FILES];             // one descriptor per file number, -1 when closed
  std::string lfd_paths[LFD_MAX_FILES];   // the path each open number was opened with
  DIR* dir = nullptr;                     // the listing's directory stream
  bool confined = false;                  // ZELK_FILES_ROOT is set
  std::string root;                       // its real path ("" when it does not resolve: all refused)
  int image_fd = -1;                      // the image a firmware install copies
  bool image_owned = false;               // unpacked, so closed at its end
};
extern LfdHostState lfd_host;

// Marks every file number closed and reads the confinement setting
// (start-up); returns 1.
int initialize_linux_flash_disk();

// `path` as given; confined, as an absolute path inside the root (relative
// names are relative to the working directory), false (logged) when it
// would lead outside.
bool zelk_api_lfd_resolve(const std::string& path, std::string& resolved);
// True (logged) when `path` is one of the runtime's own files in the working
// directory or a directory that holds the working directory.
bool zelk_api_lfd_is_runtime_file(const std::string& path);

std::string zelk_api_lfd_get_working_dir();
int zelk_api_lfd_dir_exists(const std::string& path);
int zelk_api_lfd_file_exists(const std::string& path);  // readable
int zelk_api_lfd_exists(const std::string& path);       // any entry, links not followed
int zelk_api_lfd_create_file(const std::string& path);  // exclusive, mode 0666
int zelk_api_lfd_delete_file(const std::string& path);
int zelk_api_lfd_create_dir(const std::string& path);  // an existing directory is success
int zelk_api_lfd_delete_dir(const std::string& path);  // with everything inside
int zelk_api_lfd_rename_file(const std::string& from, const std::string& to);

int zelk_api_lfd_open_file(uint8_t idx, const std::string& path);  // read-write
int zelk_api_lfd_close_file(uint8_t idx);
int zelk_api_lfd_is_file_open(uint8_t idx);
uint32_t zelk_api_lfd_get_file_size(uint8_t idx);      // 0 when not open
uint32_t zelk_api_lfd_get_file_position(uint8_t idx);  // the offset
int zelk_api_lfd_set_file_position(uint8_t idx, uint32_t offset);
int zelk_api_lfd_write_to_file(uint8_t idx, const uint8_t* data, uint32_t n);  // all or failure
uint32_t zelk_api_lfd_read_from_file(uint8_t idx, uint8_t* buf, uint32_t n);
int zelk_api_lfd_flush(uint8_t idx);
// Truncates to a smaller size and moves the offset to the new end; a larger
// size changes nothing.
int zelk_api_lfd_set_file_size(uint8_t idx, uint32_t size);
int zelk_api_lfd_setattribute(uint8_t idx, const std::string& name, const std::string& value);
// The value, at most 255 bytes; false on failure.
bool zelk_api_lfd_getattribute(uint8_t idx, const std::string& name, std::string& value);

// Restarts the listing of `dir`.
int zelk_api_lfd_reset_dir_iterator(const std::string& dir);
// The next regular file of the listing; false at its end or without one.
bool zelk_api_lfd_get_next_file_in_dir(std::string& name);

// Search (positions from 1, 0 when not found); the offset is not moved.
uint32_t zelk_api_lfd_find(uint8_t idx, int32_t from, const std::string& text, uint32_t occurrence,
                           uint8_t direction, uint32_t increment, uint8_t mode);
uint32_t zelk_api_lfd_getfreespace(const std::string& dir);  // 0xFFFFFFFF on failure
uint32_t zelk_api_lfd_getnumfiles(const std::string& dir);
// Copies src from byte `offset` into a new file dst (which must not exist)
// with src's permission bits: 0, or -1 on failure.
int zelk_api_lfd_copyfile(const char* src, const char* dst, uint32_t offset);
// Removes the first n bytes of the open file (n at most its size).
int zelk_api_lfd_cutfromtop(uint8_t idx, uint32_t n);
// Every open file moves to a shadow copy / every shadow replaces its file.
int zelk_api_lfd_transaction_start();
int zelk_api_lfd_transaction_stop();
// The image a firmware install copies: the open file itself, or (unpack 1)
// the file inside the bzip2-compressed tar archive it is, unpacked. Its
// size, or -1 (logged) when there is none; zelk_api_lfd_image_end lets it
// go either way.
int64_t zelk_api_lfd_image_begin(uint8_t idx, uint8_t unpack);
// Reads len bytes of the image from offset; false (logged) when they are not all there.
bool zelk_api_lfd_image_read(uint64_t offset, uint8_t* dst, uint32_t len);
void zelk_api_lfd_image_end();
