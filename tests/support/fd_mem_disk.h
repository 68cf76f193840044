// Flash disk tests: an in-memory backing file with the host layer's shadow
// semantics, whose persistent steps (sector writes, shadow start and
// commit) can be cut after a given count to model a stop of the process;
// and a reader of the on-disk format written independently of the runtime.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelk/OS_API/src/os_api_fd.h"

namespace zelk::test {

class MemDisk {
 public:
  // Installs itself as fd_host_ops and sets the disk geometry of a loaded
  // project; the runtime's fd state is reset.
  MemDisk();
  ~MemDisk();
  MemDisk(const MemDisk&) = delete;
  MemDisk& operator=(const MemDisk&) = delete;

  // From now on only `steps` more persistent steps happen; later ones fail
  // and change nothing.
  void cut_after(int steps) { steps_left_ = steps; }
  int steps_taken() const { return steps_; }
  // What a new process finds: the files as persisted, the runtime's state
  // reset, no step limit.
  void restart();

  std::vector<uint8_t> image;               // "fd"
  std::optional<std::vector<uint8_t>> shadow;  // "fd.shd"
  uint32_t reads = 0, writes = 0;

  // Physical sector p of the image, and logical sector s.
  uint8_t* physical(uint32_t p) { return image.data() + p * FD_SECT_SIZE; }
  uint8_t* logical(uint32_t s) { return physical(4095 - s); }

 private:
  bool step();
  std::vector<uint8_t>& active() { return working_on_shadow_ ? *shadow : image; }

  static MemDisk* current_;
  static uint32_t read_op(uint32_t offset, uint32_t len, uint8_t* buf);
  static uint32_t write_op(uint32_t offset, uint32_t len, const uint8_t* buf);
  static uint32_t count_op() { return 4096; }
  static int mount_op();
  static int start_op();
  static int commit_op();

  FdHostOps saved_ops_;
  bool working_on_shadow_ = false;
  int steps_left_ = -1;
  int steps_ = 0;
};

// The files of a disk image read straight from its format: name -> content.
// Empty optional when the structure is inconsistent (a chain through a free
// sector, sectors shared by two files, a chain shorter than its size...);
// `why` then says what.
std::optional<std::map<std::string, std::string>> read_disk(const std::vector<uint8_t>& image,
                                                            std::string* why = nullptr);

}  // namespace zelk::test
