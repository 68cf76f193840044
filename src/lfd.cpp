// The lfd object's host side: host files, listings, attributes and images to install.
#include "src/lfd.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "src/exec.h"
#include "src/fd.h"
#include "src/firmware.h"
#include "src/flash.h"
#include "src/host_path.h"
#include "src/log.h"
#include "src/virtual_board.h"
#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_compare.h"

// Shared by all the functions below without a lock here, so calls on one slot or on the listing
// must not overlap.
LfdHostState lfd_host;

namespace {

constexpr const char* FILES_ROOT_SETTING = "ZELK_FILES_ROOT";
// The runtime's own files in the working directory.
const std::string RUNTIME_FILES[] = {FLASH_FILE, FD_FILE, FD_SHADOW_FILE, FIRMWARE_UPDATE_FILE,
                                     zelk::board::EEPROM_FILE};
constexpr const char* TAR_TOOL = "/usr/bin/tar";
constexpr const char* UNPACK_DIR = "/tmp";
constexpr uint32_t COPY_CHUNK = 4096;
// A stored value longer than this makes fgetxattr fail with ERANGE, so it is reported as an error
// and not cut short.
constexpr size_t ATTRIBUTE_MAX = 255;

// idx is used unchecked and must name an existing slot. A closed slot holds -1, which system calls
// reject with EBADF.
int& fd_of(uint8_t idx) { return lfd_host.lfd_fds[idx]; }

// Empty on failure, with errno left from realpath; real_existing_prefix depends on that errno to
// decide whether to go on.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? buf : "";
}

// The character after the root must be a slash, so "/data2/x" is not inside "/data". The root
// itself counts as inside. "/" needs its own case because in "/etc" the character after the root
// is "e".
bool is_inside(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// "a/./b/../c" -> "/root/a/c"; ".." above "/" stays at "/".
std::string normalise(const std::string& path, const std::string& base) {
  // Works on the text alone, without touching the disk, so it also serves paths that do not exist
  // yet. Relative paths are taken from base.
  std::vector<std::string> parts;
  const std::string full = path.empty() || path[0] != '/' ? base + "/" + path : path;
  size_t i = 0;
  while (i <= full.size()) {
    // find gives npos after the last slash; min turns that into the end of the string. For "/a/b"
    // the parts are "", "a" and "b", then i becomes 5 and the loop ends.
    const size_t j = std::min(full.find('/', i), full.size());
    const std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The deepest part of `path` that exists, with its links followed.
std::string real_existing_prefix(std::string path) {
  for (;;) {
    const std::string real = real_path(path);
    if (!real.empty()) return real;
    // Only a missing part is a reason to try the parent. Other errors, such as a denied folder or
    // a link loop, give an empty result, which zelk_api_lfd_resolve refuses.
    if (errno != ENOENT && errno != ENOTDIR) return "";
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return "";
    // Drops the last name: if only "/data/a" exists, "/data/a/new/x" is tried, then "/data/a/new",
    // then "/data/a". The first slash is kept, so the walk ends at "/" at the latest.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// write may take only part of the data or be interrupted by a signal, so it is repeated until all
// n bytes are out. On failure the bytes already written stay in the file.
bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n != 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Callback for nftw: FTW_DP marks a folder whose contents were already visited, so rmdir finds it
// empty. A nonzero result stops the walk, and what was removed before that stays removed.
int remove_entry(const char* path, const struct stat*, int type, FTW*) {
  const int r = type == FTW_DP ? rmdir(path) : unlink(path);
  if (r != 0) ZLOG_WARNING("[lfd] delete '%s': %m", path);
  return r;
}

// Returns the 1-based place of the wanted occurrence, 0 for none. In "abcabc", "abc" from 0 with
// occurrence 2, increment 1 and a mode that holds on equality matches at 0 and 3 and gives 4; with
// increment 2 only 0 and 2 are tested, so it gives 0. Occurrence 0 is never reached.
uint32_t find_in(const uint8_t* data, int64_t size, int32_t from, const std::string& text, uint32_t occurrence,
                 uint8_t direction, uint32_t increment, uint8_t mode) {
  const int64_t len = static_cast<int64_t>(text.size());
  if (from < 0 || size + len <= from) return 0;
  // An increment of 0 would test the same place for ever.
  const int64_t step = increment == 0 ? 0 : direction == 0 ? increment : -static_cast<int64_t>(increment);
  uint32_t count = 0;
  for (int64_t at = from; direction == 0 ? at <= size - len : at >= 0; at += step) {
    // A backward search may start so near the end that the text would overrun the data; such
    // places are skipped, not compared, and the search goes on down.
    if (at + len <= size &&
        os_api_compare_mode_holds(mode, std::memcmp(data + at, text.data(), static_cast<size_t>(len))) &&
        ++count == occurrence)
      return static_cast<uint32_t>(at + 1);
    if (step == 0) break;
  }
  return 0;
}

}  // namespace

int initialize_linux_flash_disk() {
  std::fill(std::begin(lfd_host.lfd_fds), std::end(lfd_host.lfd_fds), -1);
  for (std::string& p : lfd_host.lfd_paths) p.clear();
  if (lfd_host.dir != nullptr) closedir(lfd_host.dir);
  lfd_host.dir = nullptr;
  const char* root = std::getenv(FILES_ROOT_SETTING);
  lfd_host.confined = root != nullptr && *root != '\0';
  lfd_host.root = lfd_host.confined ? real_path(root) : "";
  if (lfd_host.confined && lfd_host.root.empty()) ZLOG_WARNING("[lfd] files root '%s': %m", root);
  return 1;
}

bool zelk_api_lfd_resolve(const std::string& path, std::string& resolved) {
  if (!lfd_host.confined) {
    resolved = path;
    return true;
  }
  const std::string& root = lfd_host.root;
  const std::string lexical = normalise(path, zelk_api_lfd_get_working_dir());
  const std::string real = real_existing_prefix(lexical);
  if (root.empty() || !is_inside(lexical, root) || real.empty() || !is_inside(real, root)) {
    ZLOG_WARNING("[lfd] '%s' is outside '%s'", path.c_str(), root.c_str());
    return false;
  }
  resolved = lexical;
  return true;
}

bool zelk_api_lfd_is_runtime_file(const std::string& path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::string work = real_path(zelk_api_lfd_get_working_dir());
  const std::string real_parent = real_path(parent);
  const std::string real = real_path(path);
  const bool own = !real_parent.empty() && real_parent == work &&
                   std::find(std::begin(RUNTIME_FILES), std::end(RUNTIME_FILES), name) != std::end(RUNTIME_FILES);
  // A directory holding the working directory would take them with it.
  const bool holds = !real.empty() && !work.empty() && is_inside(work, real);
  if (own || holds) ZLOG_WARNING("[lfd] '%s' holds the runtime's own files", path.c_str());
  return own || holds;
}

std::string zelk_api_lfd_get_working_dir() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

int zelk_api_lfd_dir_exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tests for read permission, so a readable folder also counts and an unreadable file does not.
int zelk_api_lfd_file_exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// lstat does not follow links, so a link whose target is gone still counts as existing.
int zelk_api_lfd_exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

int zelk_api_lfd_create_file(const std::string& path) {
  // O_EXCL makes an existing file an error instead of opening it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    ZLOG_WARNING("[lfd] create '%s': %m", path.c_str());
    return 0;
  }
  close(fd);
  return 1;
}

int zelk_api_lfd_delete_file(const std::string& path) {
  if (unlink(path.c_str()) == 0) return 1;
  ZLOG_WARNING("[lfd] delete '%s': %m", path.c_str());
  return 0;
}

int zelk_api_lfd_create_dir(const std::string& path) {
  // A folder that already exists is a success; a file of that name is not.
  if (mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && zelk_api_lfd_dir_exists(path))) return 1;
  ZLOG_WARNING("[lfd] create dir '%s': %m", path.c_str());
  return 0;
}

int zelk_api_lfd_delete_dir(const std::string& path) {
  // Depth first, links removed rather than followed.
  return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// An existing file at `to` is replaced; zelk_api_lfd_transaction_stop relies on this to put the
// shadow over the original.
int zelk_api_lfd_rename_file(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return 1;
  ZLOG_WARNING("[lfd] rename '%s' to '%s': %m", from.c_str(), to.c_str());
  return 0;
}

// Whatever the slot held is closed first, so a failed open leaves it empty. The position starts at
// 0, which is why the transaction functions restore it after reopening.
int zelk_api_lfd_open_file(uint8_t idx, const std::string& path) {
  zelk_api_lfd_close_file(idx);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ZLOG_WARNING("[lfd] open '%s': %m", path.c_str());
    return 0;
  }
  fd_of(idx) = fd;
  lfd_host.lfd_paths[idx] = path;
  return 1;
}

int zelk_api_lfd_close_file(uint8_t idx) {
  if (fd_of(idx) < 0) return 1;
  const int r = close(fd_of(idx));
  // Cleared even when close reports an error, since Linux has released the descriptor by then and
  // its number may be reused.
  fd_of(idx) = -1;
  lfd_host.lfd_paths[idx].clear();
  if (r == 0) return 1;
  ZLOG_WARNING("[lfd] close idx %hhu: %m", idx);
  return 0;
}

int zelk_api_lfd_is_file_open(uint8_t idx) { return fd_of(idx) >= 0; }

uint32_t zelk_api_lfd_get_file_size(uint8_t idx) {
  if (fd_of(idx) < 0) return 0;
  struct stat st{};
  if (fstat(fd_of(idx), &st) == 0) return static_cast<uint32_t>(st.st_size);
  ZLOG_WARNING("[lfd] get file size of idx %hhu: %m", idx);
  return 0;
}

uint32_t zelk_api_lfd_get_file_position(uint8_t idx) {
  if (fd_of(idx) < 0) return 0;
  const off_t at = lseek(fd_of(idx), 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<uint32_t>(at);
}

int zelk_api_lfd_set_file_position(uint8_t idx, uint32_t offset) {
  if (lseek(fd_of(idx), offset, SEEK_SET) >= 0) return 1;
  ZLOG_WARNING("[lfd] set pos %lu of idx %hhu: %m", static_cast<unsigned long>(offset), idx);
  return 0;
}

int zelk_api_lfd_write_to_file(uint8_t idx, const uint8_t* data, uint32_t n) {
  if (write_all(fd_of(idx), data, n)) return 1;
  ZLOG_WARNING("[lfd] write %hhu bytes to idx %hhu: %m", static_cast<uint8_t>(n), idx);
  return 0;
}

// May return fewer than n bytes; 0 means the end of the file or a logged error.
uint32_t zelk_api_lfd_read_from_file(uint8_t idx, uint8_t* buf, uint32_t n) {
  for (;;) {
    const ssize_t r = read(fd_of(idx), buf, n);
    if (r >= 0) return static_cast<uint32_t>(r);
    if (errno == EINTR) continue;
    ZLOG_WARNING("[lfd] read %hhu bytes from idx %hhu: %m", static_cast<uint8_t>(n), idx);
    return 0;
  }
}

int zelk_api_lfd_flush(uint8_t idx) {
  if (fsync(fd_of(idx)) == 0) return 1;
  ZLOG_WARNING("[lfd] flush idx %hhu: %m", idx);
  return 0;
}

// Only shrinks: an equal or larger size returns 1 and changes neither file nor position. After a
// cut the position is the new end, as the old one could lie beyond it and the next write would
// leave a gap.
int zelk_api_lfd_set_file_size(uint8_t idx, uint32_t size) {
  if (size >= zelk_api_lfd_get_file_size(idx)) return 1;
  if (ftruncate(fd_of(idx), size) != 0) {
    ZLOG_WARNING("[lfd] set file size of idx %hhu to %lu: %m", idx, static_cast<unsigned long>(size));
    return 0;
  }
  if (lseek(fd_of(idx), size, SEEK_SET) < 0) {
    ZLOG_WARNING("[lfd] set pos after resize idx %hhu to size %lu: %m", idx, static_cast<unsigned long>(size));
    return 0;
  }
  return 1;
}

int zelk_api_lfd_setattribute(uint8_t idx, const std::string& name, const std::string& value) {
  // Linux keeps attributes of ordinary programs under the "user." prefix. Flags of 0 create the
  // attribute or replace it.
  if (fsetxattr(fd_of(idx), ("user." + name).c_str(), value.data(), value.size(), 0) == 0) return 1;
  ZLOG_WARNING("[lfd] set attribute to idx %d: %m", idx);
  return 0;
}

bool zelk_api_lfd_getattribute(uint8_t idx, const std::string& name, std::string& value) {
  char buf[ATTRIBUTE_MAX];
  const ssize_t n = fgetxattr(fd_of(idx), ("user." + name).c_str(), buf, sizeof buf);
  if (n < 0) {
    ZLOG_WARNING("[lfd] get attribute of idx %d: %m", idx);
    return false;
  }
  value.assign(buf, static_cast<size_t>(n));
  return true;
}

// There is a single listing, so starting one ends the previous one, even if the new folder cannot
// be opened.
int zelk_api_lfd_reset_dir_iterator(const std::string& dir) {
  if (lfd_host.dir != nullptr) closedir(lfd_host.dir);
  lfd_host.dir = opendir(dir.c_str());
  if (lfd_host.dir != nullptr) return 1;
  ZLOG_WARNING("[lfd] open dir '%s': %m", dir.c_str());
  return 0;
}

namespace {

bool is_regular(DIR* dir, const dirent* e) {
  struct stat st{};
  // Some file systems report DT_UNKNOWN, and only then is the extra fstatat needed. Links are not
  // followed in either case, so a link to a file is not listed.
  return e->d_type == DT_REG || (e->d_type == DT_UNKNOWN && fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISREG(st.st_mode));
}

// The next regular file of `dir`; null at the end (an error is logged).
const dirent* next_regular(DIR* dir) {
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // reset in every round because the fstatat in is_regular may have set it.
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) ZLOG_WARNING("[lfd] Failed to read from directory stream: %m");
      return nullptr;
    }
    if (is_regular(dir, e)) return e;
  }
}

}  // namespace

bool zelk_api_lfd_get_next_file_in_dir(std::string& name) {
  if (lfd_host.dir == nullptr) {
    ZLOG_WARNING("[lfd] Directory stream was not opened");
    return false;
  }
  const dirent* e = next_regular(lfd_host.dir);
  if (e == nullptr) return false;
  name = e->d_name;
  return true;
}

uint32_t zelk_api_lfd_find(uint8_t idx, int32_t from, const std::string& text, uint32_t occurrence,
                           uint8_t direction, uint32_t increment, uint8_t mode) {
  const uint32_t size = zelk_api_lfd_get_file_size(idx);
  // mmap rejects a length of 0, so an empty file is handled without a mapping; find_in then
  // returns 0 before reading any data.
  if (size == 0) return find_in(nullptr, 0, from, text, occurrence, direction, increment, mode);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_of(idx), 0);
  if (map == MAP_FAILED) {
    ZLOG_WARNING("[lfd] map idx %hhu for a search: %m", idx);
    return 0;
  }
  const uint32_t at = find_in(static_cast<const uint8_t*>(map), size, from, text, occurrence, direction, increment, mode);
  munmap(map, size);
  return at;
}

uint32_t zelk_api_lfd_getfreespace(const std::string& dir) {
  struct statvfs st{};
  if (statvfs(dir.c_str(), &st) != 0) {
    ZLOG_WARNING("[lfd] free space of '%s': %m", dir.c_str());
    return 0xFFFFFFFF;
  }
  // More than 32 bits can say reads as the largest count, not as a wrapped one.
  const uint64_t bytes = static_cast<uint64_t>(st.f_bavail) * st.f_bsize;
  // 0xFFFFFFFF is kept for the failure above, so 8 GiB free reads as 0xFFFFFFFE.
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFE));
}

uint32_t zelk_api_lfd_getnumfiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());  // its own stream: the listing goes on undisturbed
  if (d == nullptr) {
    ZLOG_WARNING("[lfd] open dir '%s': %m", dir.c_str());
    return 0;
  }
  uint32_t count = 0;
  while (next_regular(d) != nullptr) ++count;
  closedir(d);
  return count;
}

// Copies from offset to the end; an offset at or past the end gives an empty file. The target must
// not exist, so callers unlink leftovers first. A failed copy can leave a partial target behind.
int zelk_api_lfd_copyfile(const char* src, const char* dst, uint32_t offset) {
  const int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ZLOG_WARNING("[lfd] open '%s': %m", src);
    return -1;
  }
  struct stat st{};
  int out = -1;
  bool ok = fstat(in, &st) == 0;
  if (ok) out = open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  // Covers a failed fstat too, because out is then still -1.
  ok = out >= 0;
  if (!ok) ZLOG_WARNING("[lfd] create '%s': %m", dst);
  uint8_t chunk[COPY_CHUNK];
  for (off_t at = offset; ok;) {
    const ssize_t n = pread(in, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    ok = n > 0 && write_all(out, chunk, static_cast<size_t>(n));
    if (!ok) ZLOG_WARNING("[lfd] copy '%s' to '%s': %m", src, dst);
    at += n;
  }
  close(in);
  // Some write errors appear only at close, so they must count as a failed copy.
  if (out >= 0 && close(out) != 0) ok = false;
  return ok ? 0 : -1;
}

// Drops the first n bytes by copying the rest and swapping the files: 1000 bytes with n = 200
// leave 800, and the position ends at 800. n equal to the size empties the file.
int zelk_api_lfd_cutfromtop(uint8_t idx, uint32_t n) {
  if (!zelk_api_lfd_is_file_open(idx) || n > zelk_api_lfd_get_file_size(idx)) return 0;
  // Copied because closing the slot clears the stored path.
  const std::string path = lfd_host.lfd_paths[idx];
  const std::string cut = path + ".cut";
  zelk_api_lfd_flush(idx);
  zelk_api_lfd_close_file(idx);
  unlink(cut.c_str());  // a stale copy from an interrupted cut
  if (zelk_api_lfd_copyfile(path.c_str(), cut.c_str(), n) != 0) {
    zelk_api_lfd_open_file(idx, path);
    return 0;
  }
  const bool ok = zelk_api_lfd_delete_file(path) && zelk_api_lfd_rename_file(cut, path) &&
                  zelk_api_lfd_open_file(idx, path) &&
                  zelk_api_lfd_set_file_position(idx, zelk_api_lfd_get_file_size(idx));
  return ok;
}

// Moves each open slot to a ".shd" copy, so later writes leave the original alone until
// zelk_api_lfd_transaction_stop renames the copy over it. One failing slot makes the result 0, but
// the others are still switched.
int zelk_api_lfd_transaction_start() {
  bool ok = true;
  for (int i = 0; i < LFD_MAX_FILES; ++i) {
    const uint8_t idx = static_cast<uint8_t>(i);
    if (!zelk_api_lfd_is_file_open(idx)) continue;
    const std::string path = lfd_host.lfd_paths[idx];
    const std::string shadow = path + ".shd";
    // Read before the close, since the reopened file starts at 0.
    const uint32_t offset = zelk_api_lfd_get_file_position(idx);
    zelk_api_lfd_flush(idx);
    zelk_api_lfd_close_file(idx);
    unlink(shadow.c_str());
    const bool copied = zelk_api_lfd_copyfile(path.c_str(), shadow.c_str(), 0) == 0;
    // Without its shadow the file stays open as it was.
    ok = zelk_api_lfd_open_file(idx, copied ? shadow : path) && copied && ok;
    zelk_api_lfd_set_file_position(idx, offset);
  }
  return ok;
}

int zelk_api_lfd_transaction_stop() {
  bool ok = true;
  for (int i = 0; i < LFD_MAX_FILES; ++i) {
    const uint8_t idx = static_cast<uint8_t>(i);
    const std::string shadow = lfd_host.lfd_paths[idx];
    // The suffix alone marks a slot as part of the transaction. The length test comes first so
    // that size() - 4 cannot wrap below zero.
    if (!zelk_api_lfd_is_file_open(idx) || shadow.size() < 4 || shadow.compare(shadow.size() - 4, 4, ".shd") != 0)
      continue;
    const std::string path = shadow.substr(0, shadow.size() - 4);
    const uint32_t offset = zelk_api_lfd_get_file_position(idx);
    zelk_api_lfd_flush(idx);
    zelk_api_lfd_close_file(idx);
    const bool renamed = zelk_api_lfd_rename_file(shadow, path);
    // After a failed rename the data is still under the shadow name, so that file is reopened. The
    // open comes first in the expression so that an earlier failure cannot skip it.
    ok = zelk_api_lfd_open_file(idx, renamed ? path : shadow) && renamed && ok;
    zelk_api_lfd_set_file_position(idx, offset);
  }
  return ok;
}

namespace {

// The unpacked file inside the archive the open file `idx` is; -1 (logged)
// when it cannot be had.
int unpacked_image(uint8_t idx) {
  const std::string tool = zelk::host_path(TAR_TOOL);
  const std::string dir = zelk::host_path(UNPACK_DIR);
  const std::string archive = lfd_host.lfd_paths[idx];
  const char* argv[] = {tool.c_str(), "-xvjf", archive.c_str(), "-C", dir.c_str(), nullptr};
  std::string listing;
  if (zelk_api_exec_capture(tool.c_str(), const_cast<char* const*>(argv), listing) != 0) {
    ZLOG_WARNING("[lfd] unpack '%s' failed", archive.c_str());
    return -1;
  }
  const std::string name = listing.substr(0, listing.find('\n'));
  // The name comes from the archive: it must stay below the unpack directory.
  const std::string real_dir = real_path(dir);
  const std::string file = real_path(dir + "/" + name);
  if (name.empty() || real_dir.empty() || file.empty() || file == real_dir || !is_inside(file, real_dir)) {
    ZLOG_WARNING("[lfd] unpacked '%s' is not a file below '%s'", name.c_str(), dir.c_str());
    return -1;
  }
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ZLOG_WARNING("[lfd] open '%s': %m", file.c_str());
  return fd;
}

}  // namespace

int64_t zelk_api_lfd_image_begin(uint8_t idx, uint8_t unpack) {
  if (!zelk_api_lfd_is_file_open(idx)) return -1;
  const int fd = unpack != 0 ? unpacked_image(idx) : fd_of(idx);
  if (fd < 0) return -1;
  lfd_host.image_fd = fd;
  lfd_host.image_owned = unpack != 0;
  struct stat st{};
  if (fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool zelk_api_lfd_image_read(uint64_t offset, uint8_t* dst, uint32_t len) {
  if (pread(lfd_host.image_fd, dst, len, static_cast<off_t>(offset)) == static_cast<ssize_t>(len)) return true;
  ZLOG_WARNING("[lfd] read image piece at %llu: %m", static_cast<unsigned long long>(offset));
  return false;
}

void zelk_api_lfd_image_end() {
  if (lfd_host.image_owned && lfd_host.image_fd >= 0) close(lfd_host.image_fd);
  lfd_host.image_fd = -1;
  lfd_host.image_owned = false;
}
