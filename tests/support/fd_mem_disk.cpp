// The in-memory flash disk whose persistent steps can be cut, and the format reader.
#include "tests/support/fd_mem_disk.h"

#include <cstring>
#include <set>

#include "vm/loader.h"
#include "vm/object_defaults.h"

namespace zelk::test {

// The host operations are static functions without an object argument, so they find their disk
// here; only one MemDisk can be in use at a time.
MemDisk* MemDisk::current_ = nullptr;

// The image starts as 0xFF, like erased flash. The previous operations are saved before the body
// replaces them.
MemDisk::MemDisk() : image(4096 * FD_SECT_SIZE, 0xFF), saved_ops_(fd_host_ops) {
  current_ = this;
  fd_host_ops = {read_op, write_op, count_op, mount_op, start_op, commit_op};
  project.fl_size = project.available_flash_space = 4096;
  project.last_flash_sector = 4095;
  project.firmware_protection_on = 1;
  fd_proc2_defaults();
}

MemDisk::~MemDisk() {
  fd_host_ops = saved_ops_;
  current_ = nullptr;
  fd_proc2_defaults();
}

void MemDisk::restart() {
  // The shadow itself is kept, as a file would outlive its process; the next mount deals with it.
  working_on_shadow_ = false;
  steps_left_ = -1;
  fd_proc2_defaults();
}

bool MemDisk::step() {
  // A count of -1 means no limit. After cut_after(2), two steps succeed and the later ones fail,
  // since the count stays at 0.
  if (steps_left_ == 0) return false;
  if (steps_left_ > 0) --steps_left_;
  ++steps_;
  return true;
}

uint32_t MemDisk::read_op(uint32_t offset, uint32_t len, uint8_t* buf) {
  MemDisk& d = *current_;
  ++d.reads;
  if (offset + len > d.active().size()) return 0;
  std::memcpy(buf, d.active().data() + offset, len);
  return len;
}

uint32_t MemDisk::write_op(uint32_t offset, uint32_t len, const uint8_t* buf) {
  MemDisk& d = *current_;
  if (!d.step() || offset + len > d.active().size()) return 0;
  ++d.writes;
  std::memcpy(d.active().data() + offset, buf, len);
  return len;
}

int MemDisk::mount_op() {
  MemDisk& d = *current_;
  // A leftover shadow becomes the image, including whatever writes reached it before the cut.
  if (!d.shadow) return 1;
  d.image = *d.shadow;
  d.shadow.reset();
  d.working_on_shadow_ = false;
  return 1;
}

int MemDisk::start_op() {
  MemDisk& d = *current_;
  // A repeated start keeps the open shadow; copying again would lose its writes.
  if (d.working_on_shadow_) return 1;
  if (!d.step()) return 0;
  d.shadow = d.image;
  d.working_on_shadow_ = true;
  return 1;
}

int MemDisk::commit_op() {
  MemDisk& d = *current_;
  if (!d.working_on_shadow_) return 0;
  // A cut here leaves both image and shadow as they were.
  if (!d.step()) return 0;
  d.image = *d.shadow;
  d.shadow.reset();
  d.working_on_shadow_ = false;
  return 1;
}

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Index -> slot of the newest copy of each index of a table.
bool table_slots(const std::vector<uint8_t>& image, uint32_t base, uint32_t slots,
                 std::map<int, uint32_t>& out) {
  std::map<int, uint8_t> version;
  auto sector = [&](uint32_t s) { return image.data() + (4095 - s) * FD_SECT_SIZE; };
  for (uint32_t i = 0; i < slots; ++i) {
    const uint8_t* b = sector(base + i);
    // 0xFF in the index or version byte marks an erased slot.
    if (b[256] == 0xFF || b[257] == 0xFF) continue;
    const auto it = version.find(b[256]);
    if (it != version.end()) {
      const uint8_t old = it->second, now = b[257];
      // Versions run from 0 to 254 and wrap, so 0 is newer than 254, though otherwise the larger
      // number wins.
      const bool newer = (now == 0 && old == 254) || (now > old && !(now == 254 && old == 0));
      if (now == old) return false;
      if (!newer) continue;
    }
    version[b[256]] = b[257];
    out[b[256]] = i;
  }
  return true;
}

}  // namespace

std::optional<std::map<std::string, std::string>> read_disk(const std::vector<uint8_t>& image,
                                                            std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  // Logical sectors count down from the end: sector 0 is physical 4095.
  auto sector = [&](uint32_t s) { return image.data() + (4095 - s) * FD_SECT_SIZE; };
  const uint8_t* boot = sector(0);
  if (std::memcmp(boot, "BOOT", 4) != 0) return fail("no boot sector");
  const uint32_t f = be16(boot + 4), t = be16(boot + 6), d = be16(boot + 8);
  std::map<int, uint32_t> frt, fat;
  if (!table_slots(image, 1, f, frt) || !table_slots(image, f + 1, t, fat))
    return fail("two table sectors of one version");
  const uint32_t first_data = f + t + 1;
  auto fat_entry = [&](uint32_t s) -> std::optional<uint16_t> {
    // A sector holds 128 two-byte entries, so data sector 300 is entry 44 of table index 2.
    const uint32_t k = s - first_data;
    const auto it = fat.find(static_cast<int>(k / 128));
    if (it == fat.end()) return std::nullopt;
    return be16(sector(f + 1 + it->second) + 2 * (k % 128));
  };
  std::map<std::string, std::string> files;
  std::set<uint32_t> owned;
  for (const auto& [index, slot] : frt) {
    const uint8_t* sect = sector(1 + slot);
    for (int k = 0; k < 4; ++k) {
      const uint8_t* r = sect + 64 * k;
      if (r[0] != 'Z') continue;
      const std::string text(reinterpret_cast<const char*>(r + 8), std::min<uint8_t>(r[7], 56));
      const std::string name = text.substr(0, text.find(' '));
      // The byte order is high, low, middle: 01 02 03 means 0x010302.
      const uint32_t size = r[1] << 16 | r[2] | r[3] << 8;
      uint32_t s = r[4] << 16 | r[5] | r[6] << 8;
      std::string content;
      for (uint32_t n = 0;; ++n) {
        if (s < first_data || s >= first_data + d) return fail(name + ": chain leaves the data area");
        // The set spans all files, so it catches sharing between files as well as a chain
        // returning to itself.
        if (!owned.insert(s).second) return fail(name + ": sector used twice");
        const auto next = fat_entry(s);
        if (!next || *next == 0xFFFF) return fail(name + ": chain through a free sector");
        if (content.size() < size) {
          // The last sector may be partly used: a size of 300 takes 256 bytes, then 44.
          const uint32_t take = std::min<uint32_t>(256, size - static_cast<uint32_t>(content.size()));
          content.append(reinterpret_cast<const char*>(sector(s)), take);
        }
        if (*next == 0) break;
        s = *next;
        if (n > d) return fail(name + ": chain loops");
      }
      if (content.size() < size) return fail(name + ": chain shorter than the size");
      files[name] = content;
    }
  }
  return files;
}

}  // namespace zelk::test
