// The flash disk: a disk formatted and filled here, then damaged as the
// input says, mounted, and worked on with the file operations the input
// names, stops of the process included. A damaged disk must be met with
// statuses (the sanitizers and the time limit catch the rest); an undamaged
// one must, after any of this, a restart and a mount, read the same through
// the runtime as straight from its format, which must be consistent.
//
// Input: a damage count (at most 16; 0 leaves the disk whole) and that many
// damages (logical sector, offset in it, value), then operations, a byte
// each (low nibble: the operation, high nibble: the file) and their
// arguments.
#include <map>
#include <string>

#include "tests/fuzz/fuzz.h"
#include "tests/support/fd_mem_disk.h"
#include "zelk/OS_API/src/os_api_fd.h"

namespace zelk::fuzz {
namespace {

using Files = std::map<std::string, std::string>;

constexpr uint16_t SECTORS = 200;
const char* const NAMES[] = {"f0", "f1", "f2", "f3", "new", "a-much-longer-file-name"};

test::MemDisk* disk = nullptr;
std::vector<uint8_t> pristine;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t len(const std::string& s) { return static_cast<uint8_t>(s.size()); }

void put(const std::string& name, const std::string& content) {
  os_api_fd_create(bytes(name), len(name));
  if (os_api_fd_open(bytes(name), len(name)) != FD_STATUS_OK) return;
  for (size_t at = 0; at < content.size(); at += 200)
    os_api_fd_setdata(bytes(content) + at, static_cast<uint8_t>(std::min<size_t>(200, content.size() - at)));
  os_api_fd_close();
}

Files all_files() {
  Files files;
  std::vector<std::string> names;
  os_api_fd_resetdirpointer();
  uint8_t name[56];
  for (int i = 0; i < 64; ++i) {
    const uint8_t n = os_api_fd_getnextdirmember(name, sizeof name);
    if (n == 0) break;
    names.emplace_back(reinterpret_cast<char*>(name), n);
  }
  for (const std::string& n : names) {
    std::string& content = files[n];
    if (os_api_fd_open(bytes(n), len(n)) != FD_STATUS_OK) continue;
    uint8_t buf[255];
    for (int i = 0; i < 4096; ++i) {
      const uint8_t got = os_api_fd_getdata(sizeof buf, buf);
      if (got == 0) break;
      content.append(reinterpret_cast<char*>(buf), got);
    }
    os_api_fd_close();
  }
  return files;
}

// Data as the system calls hand it over: never a null pointer.
const uint8_t* at(const Bytes& b) {
  static const uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

void operation(Input& in) {
  const uint8_t b = in.u8();
  const std::string name = NAMES[(b >> 4) % std::size(NAMES)];
  switch (b & 15) {
    case 0: os_api_fd_create(bytes(name), len(name)); break;
    case 1: os_api_fd_open(bytes(name), len(name)); break;
    case 2: {
      const Bytes data = in.record();
      os_api_fd_setdata(at(data), static_cast<uint8_t>(data.size()));
      break;
    }
    case 3: {
      uint8_t buf[255];
      os_api_fd_getdata(in.u8(), buf);
      break;
    }
    case 4: os_api_fd_setpointer(in.u16()); break;
    case 5: os_api_fd_setfilesize(in.u16()); break;
    case 6: os_api_fd_cutfromtop(in.u8() % 4); break;
    case 7: os_api_fd_delete(bytes(name), len(name)); break;
    case 8: {
      const std::string to = NAMES[in.u8() % std::size(NAMES)];
      os_api_fd_rename(bytes(name), len(name), bytes(to), len(to));
      break;
    }
    case 9: {
      const Bytes text = in.bytes(1 + in.u8() % 4);
      os_api_fd_findinfile(in.u16(), at(text), static_cast<uint8_t>(text.size()), in.u8(), in.u8() & 1, in.u8(),
                           in.u8() & 1);
      break;
    }
    case 10: os_api_fd_transactionstart(); break;
    case 11: os_api_fd_transactioncommit(); break;
    case 12: os_api_fd_close(); break;
    case 13: {
      const Bytes attr = in.record();
      os_api_fd_setattributes(bytes(name), len(name), at(attr), static_cast<uint8_t>(attr.size()));
      break;
    }
    case 14: disk->cut_after(in.u8() % 16); break;  // the process stops soon
    default:
      disk->restart();
      os_api_fd_mount();
      break;
  }
}

}  // namespace

void fuzz_init() {
  disk = new test::MemDisk();
  fuzz_check(os_api_fd_format(SECTORS, 16, 17) == FD_STATUS_OK && os_api_fd_mount() == FD_STATUS_OK,
             "the disk does not format");
  for (int i = 0; i < 4; ++i) put(NAMES[i], std::string(150 * i + 20, static_cast<char>('a' + i)));
  pristine = disk->image;
}

void fuzz_one(const uint8_t* data, size_t size) {
  Input in(data, size);
  disk->image = pristine;
  disk->shadow.reset();
  const uint8_t damages = in.u8() % 17;
  for (uint8_t i = 0; i < damages; ++i) {
    uint8_t* sector = disk->logical(in.u8() % SECTORS);
    sector[in.u16() % FD_SECT_SIZE] = in.u8();
  }
  disk->restart();
  if (os_api_fd_mount() != FD_STATUS_OK) return;
  for (int n = 0; n < 64 && !in.empty(); ++n) operation(in);
  disk->restart();
  if (os_api_fd_mount() != FD_STATUS_OK) {
    fuzz_check(damages != 0, "an undamaged disk no longer mounts");
    return;
  }
  const Files files = all_files();
  if (damages != 0) return;
  std::string why;
  const auto on_disk = test::read_disk(disk->image, &why);
  if (!on_disk) fuzz_fail(("the disk is inconsistent: " + why).c_str());
  fuzz_check(files == *on_disk, "the runtime reads other files than the disk holds");
}

std::vector<Bytes> fuzz_seeds() {
  const Bytes transaction = {0x10 | 10, 0x10 | 1, 0x10 | 4, 0, 100, 0x10 | 2, 5, 'h', 'e', 'l', 'l', 'o',
                             0x40 | 0,  0x40 | 1, 0x40 | 2, 3, 'n', 'e', 'w', 0x10 | 11, 0x30 | 7};
  Bytes cut = {0, 0x20 | 1, 0x20 | 14, 5};
  cut.insert(cut.end(), {0x20 | 2, 200});
  cut.insert(cut.end(), 200, 'x');
  cut.insert(cut.end(), {0x20 | 15, 0x20 | 8, 4, 0x30 | 6, 1, 0x30 | 5, 0, 9, 0x10 | 9, 2, 'b', 'b', 0, 0, 1, 0, 1, 0});
  return {Bytes{0} + transaction, cut, Bytes{3, 0, 0, 10, 0x55, 5, 1, 2, 0, 9, 0, 7, 0xFF, 0x10 | 1, 0x10 | 3, 255},
          Bytes{1, 16, 0, 3, 0} + transaction};
}

}  // namespace zelk::fuzz
