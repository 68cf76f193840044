// The virtual board's panel: the memory behind "/dev/fb0", its screen
// information as the kernel's framebuffer driver reports it, and pictures
// of it for people (PNG, PPM) and tests (ScreenView).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <png.h>

#include "src/host_path.h"
#include "src/ini_parser.h"
#include "src/log.h"
#include "src/virtual_board.h"

namespace zelk::board {
namespace {

// The limit also keeps the 32-bit sizes in configure_locked in range: 4096 x 4096 pixels of 4
// bytes are 67108864 bytes.
constexpr unsigned MAX_PANEL_SIDE = 4096;
constexpr const char* PANEL_SECTION = "fb0";
constexpr const char* PANEL_ID = "zelk-virtual";

using Memory = std::shared_ptr<std::vector<uint8_t>>;

// The mutex guards the other fields. They are filled once, by panel_locked on first use or by
// configure_panel before it, and replaced only by a later configure_panel.
struct Panel {
  std::mutex mutex;
  bool configured = false;
  fb_var_screeninfo var{};
  fb_fix_screeninfo fix{};
  Memory memory;
  // Mappings keep the memory they were given, also across a reconfiguration.
  std::multimap<void*, Memory> mappings;
};

Panel& the_panel() {
  static Panel panel;
  return panel;
}

// RGB565 at 16 bits; XRGB8888 at 24 and 32, with transparency at 32.
void set_format(fb_var_screeninfo* v) {
  // Each bitfield is offset, length and a zero msb_right. At 16 bits red sits in bits 11 to 15, so
  // full red is 0xF800.
  if (v->bits_per_pixel == 16) {
    v->red = {11, 5, 0};
    v->green = {5, 6, 0};
    v->blue = {0, 5, 0};
    v->transp = {0, 0, 0};
    return;
  }
  v->red = {16, 8, 0};
  v->green = {8, 8, 0};
  v->blue = {0, 8, 0};
  v->transp = v->bits_per_pixel == 32 ? fb_bitfield{24, 8, 0} : fb_bitfield{0, 0, 0};
}

// The caller holds p.mutex. A new buffer is made instead of clearing the old one, so a mapping
// that still shares the old buffer keeps pointing at live memory.
void configure_locked(Panel& p, const PanelSpec& spec) {
  p.var = fb_var_screeninfo{};
  p.var.xres = p.var.xres_virtual = spec.xres;
  p.var.yres = p.var.yres_virtual = spec.yres;
  p.var.bits_per_pixel = spec.bits_per_pixel;
  set_format(&p.var);
  p.fix = fb_fix_screeninfo{};
  std::strncpy(p.fix.id, PANEL_ID, sizeof p.fix.id - 1);
  p.fix.type = FB_TYPE_PACKED_PIXELS;
  p.fix.visual = FB_VISUAL_TRUECOLOR;
  // Rows carry no padding: 320 pixels at 16 bits give 640 bytes a row, and 240 rows give a
  // smem_len of 153600.
  p.fix.line_length = spec.xres * (spec.bits_per_pixel / 8);
  p.fix.smem_len = p.fix.line_length * spec.yres;
  p.memory = std::make_shared<std::vector<uint8_t>>(p.fix.smem_len, 0);
  p.configured = true;
}

// Hands the panel back with the mutex held through the caller's lock object, which must outlive
// the use of the reference. The description is read here only when nothing has configured the
// panel yet.
Panel& panel_locked(std::unique_lock<std::mutex>* lock) {
  Panel& p = the_panel();
  *lock = std::unique_lock<std::mutex>(p.mutex);
  if (!p.configured) {
    PanelSpec spec;
    // The result can be ignored because parse_panel leaves the default shape in spec when it
    // fails. It takes no lock itself, so calling it with the mutex held cannot deadlock.
    parse_panel(host_path(BOARD_DESCRIPTION_PATH).c_str(), &spec);
    configure_locked(p, spec);
  }
  return p;
}

bool parse_side(const std::string& text, unsigned max, unsigned* v) {
  // The length check keeps std::stoul from throwing on empty or huge text. Zero is refused below,
  // and *v may already hold an out-of-range number when the result is false.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *v = static_cast<unsigned>(std::stoul(text));
  return *v >= 1 && *v <= max;
}

// Scales a channel to 0-255 with rounding. A 5-bit 16 gives (16 * 255 + 15) / 31 = 132 and 31
// gives 255; an absent channel (length 0) gives 0 and avoids dividing by zero.
uint8_t widen(uint32_t value, const fb_bitfield& f) {
  if (f.length == 0) return 0;
  const uint32_t max = (1u << f.length) - 1;
  const uint32_t v = (value >> f.offset) & max;
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// --- Picture files

// PNG through libpng's simplified writer, fully compressed: a 320x240 panel
// takes a few KB.
std::vector<uint8_t> png_file(const ScreenView& s) {
  const unsigned w = s.var.xres, h = s.var.yres;
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(h) * 3 * w);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      const Rgb c = s.rgb(x, y);
      rgb.insert(rgb.end(), {c.r, c.g, c.b});
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr) == 0) return {};
  std::vector<uint8_t> out(size);
  if (png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr) == 0) return {};
  out.resize(size);
  return out;
}

std::vector<uint8_t> ppm_file(const ScreenView& s) {
  const std::string head = "P6\n" + std::to_string(s.var.xres) + " " + std::to_string(s.var.yres) + "\n255\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  for (unsigned y = 0; y < s.var.yres; ++y) {
    for (unsigned x = 0; x < s.var.xres; ++x) {
      const Rgb c = s.rgb(x, y);
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  }
  return out;
}

}  // namespace

uint32_t ScreenView::raw(unsigned x, unsigned y) const {
  const unsigned bytes = var.bits_per_pixel / 8;
  const size_t at = static_cast<size_t>(fix.line_length) * y + static_cast<size_t>(x) * bytes;
  // The position is computed in size_t and checked before memory is touched, so coordinates
  // outside the panel read as 0.
  if (x >= var.xres || y >= var.yres || at + bytes > memory.size()) return 0;
  uint32_t v = 0;
  // Pixels are stored low byte first: the bytes 00 F8 of a 16-bit pixel read as 0xF800.
  for (unsigned i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(memory[at + i]) << (8 * i);
  return v;
}

Rgb ScreenView::rgb(unsigned x, unsigned y) const {
  const uint32_t v = raw(x, y);
  return Rgb{widen(v, var.red), widen(v, var.green), widen(v, var.blue)};
}

bool parse_panel(const char* path, PanelSpec* panel) {
  *panel = PanelSpec{};
  if (::access(path, F_OK) != 0) return false;
  IniFile* file = ini_open_file(path);
  if (file == nullptr) return false;
  const std::vector<IniItem>* items = ini_get_section_items(file, PANEL_SECTION);
  PanelSpec spec;
  // A section that is present but empty is valid and means the default shape. An unknown key or a
  // bad value rejects the whole section, and since spec is a local copy, *panel then keeps its
  // defaults.
  bool ok = items != nullptr;
  for (size_t i = 0; ok && i < items->size(); ++i) {
    const IniItem& item = (*items)[i];
    if (item.key == "xres") {
      ok = parse_side(item.value, MAX_PANEL_SIDE, &spec.xres);
    } else if (item.key == "yres") {
      ok = parse_side(item.value, MAX_PANEL_SIDE, &spec.yres);
    } else if (item.key == "bits_per_pixel") {
      ok = parse_side(item.value, 32, &spec.bits_per_pixel) &&
           (spec.bits_per_pixel == 16 || spec.bits_per_pixel == 24 || spec.bits_per_pixel == 32);
    } else {
      ok = false;
    }
  }
  if (items != nullptr && !ok) ZLOG_ERR("[board] panel section [%s] of '%s' is not valid; using 320x240, 16 bpp", PANEL_SECTION, path);
  ini_close_file(file);
  if (ok) *panel = spec;
  return ok;
}

// Locks directly instead of through panel_locked, so the description is not read just to be
// replaced.
void configure_panel(const PanelSpec& spec) {
  Panel& p = the_panel();
  std::lock_guard<std::mutex> lock(p.mutex);
  configure_locked(p, spec);
}

ScreenView screen() {
  std::unique_lock<std::mutex> lock;
  Panel& p = panel_locked(&lock);
  return ScreenView{p.var, p.fix, *p.memory};
}

// FNV-1a over the shape and the visible rows.
uint64_t screen_digest() {
  const ScreenView s = screen();
  uint64_t h = 0xcbf29ce484222325u;
  auto add = [&h](uint8_t byte) { h = (h ^ byte) * 0x100000001b3u; };
  for (uint32_t v : {s.var.xres, s.var.yres, s.var.bits_per_pixel}) {
    for (int i = 0; i < 4; ++i) add(static_cast<uint8_t>(v >> (8 * i)));
  }
  const size_t row = static_cast<size_t>(s.var.xres) * (s.var.bits_per_pixel / 8);
  for (size_t y = 0; y < s.var.yres; ++y) {
    const size_t at = y * s.fix.line_length;
    for (size_t i = at; i < at + row && i < s.memory.size(); ++i) add(s.memory[i]);
  }
  return h;
}

bool write_screen(const std::string& path, std::string* error) {
  const ScreenView s = screen();
  const std::vector<uint8_t> data = path.ends_with(".ppm") ? ppm_file(s) : png_file(s);
  if (data.empty()) {
    *error = path + ": the picture could not be encoded";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

int panel_ioctl(unsigned long request, void* arg) {
  std::unique_lock<std::mutex> lock;
  Panel& p = panel_locked(&lock);
  switch (request) {
    case FBIOGET_VSCREENINFO:
      *static_cast<fb_var_screeninfo*>(arg) = p.var;
      return 0;
    case FBIOGET_FSCREENINFO:
      *static_cast<fb_fix_screeninfo*>(arg) = p.fix;
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

void* panel_mmap(size_t len, int prot, int flags, off_t offset) {
  std::unique_lock<std::mutex> lock;
  Panel& p = panel_locked(&lock);
  if (len == 0 || offset != 0 || len > p.memory->size() || (flags & MAP_SHARED) == 0 || (prot & PROT_EXEC) != 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // The mapping is the panel's own buffer, so pixels stored through it appear in the next screen()
  // without a copy.
  void* addr = p.memory->data();
  // The shared pointer keeps the buffer alive after a reconfiguration. Mapping the same panel
  // twice yields the same address twice, which is why the container is a multimap.
  p.mappings.emplace(addr, p.memory);
  return addr;
}

int panel_munmap(void* addr) {
  std::unique_lock<std::mutex> lock;
  Panel& p = panel_locked(&lock);
  const auto it = p.mappings.find(addr);
  if (it == p.mappings.end()) return 0;
  // Only one entry goes per call, so two mappings of one buffer need two unmaps.
  p.mappings.erase(it);
  return 1;
}

}  // namespace zelk::board
