// Lines of any width: a band of horizontal spans, row by row, between a left
// edge xl and a right edge xr that each advance with their own Bresenham
// error term. With width 1 this is the ordinary Bresenham line.
#include <algorithm>
#include <utility>

#include "src/lcd.h"
#include "zelk/OS_API/src/os_api_lcd.h"

namespace {

// The line routines' work variables.
struct LineWork {
  int32_t x_1, y_1, x_2, y_2;
  int32_t nWidth;  // line width - 1
  int32_t dx, dy;
  int32_t xl, xr, el, er;
  int32_t y;
  int32_t _x2, _y1, _y2;
};
LineWork lw;

// Every x from a to b on row y, as 16-bit values, each pixel one foreground
// pixel of a vertical run. Pixels off the framebuffer are not visited.
void HLine(int32_t a, int32_t b, int32_t y) {
  const uint16_t ua = static_cast<uint16_t>(a), ub = static_cast<uint16_t>(b), uy = static_cast<uint16_t>(y);
  if (ua > ub || uy >= lcd_driver.yres || ua >= lcd_driver.xres) return;
  const uint32_t last = std::min<uint32_t>(ub, lcd_driver.xres - 1);
  for (uint32_t x = ua; x <= last; ++x) lcd_set_8pixels_ver(0x01FF, static_cast<uint16_t>(x), uy);
}

void InitBresenhamE() { lw.el = lw.er = lw.dx > lw.dy ? -(lw.dy / 2) : -(lw.dx / 2); }

void common1() {
  lw.y = lw.y_1;
  lw.xl = lw.x_1;
  lw.xr = lw.x_1 + lw.nWidth;
  lw._y1 = lw.y_1 + lw.nWidth;
  lw._y2 = lw.y_2 + lw.nWidth;
  lw._x2 = lw.x_2 + lw.nWidth;
  InitBresenhamE();
}

void Bresenham_el_xl(int32_t s) {
  lw.el += lw.dx;
  while (lw.el > lw.dy) {
    lw.el -= lw.dy;
    lw.xl += s;
  }
}

void Bresenham_er_xr(int32_t s) {
  lw.er += lw.dx;
  while (lw.er > lw.dy) {
    lw.er -= lw.dy;
    lw.xr += s;
  }
}

void span(int32_t a, int32_t b) {
  HLine(a, b, lw.y);
  ++lw.y;
}

void DrawLine1() {
  lw.dx = lw.x_2 - lw.x_1 + 1;
  lw.dy = lw.y_2 - lw.y_1 + 1;
  common1();
  while (lw.y < lw._y1) {
    Bresenham_er_xr(1);
    span(lw.xl, lw.xr);
  }
  const bool shallow = lw.dx > lw.dy;
  int32_t s = lw.xl;
  while (lw.y < lw.y_2) {
    Bresenham_el_xl(1);
    Bresenham_er_xr(1);
    span(shallow ? s : lw.xl, lw.xr);
    s = lw.xl + 1;
  }
  lw.xr = lw._x2;
  while (lw.y <= lw._y2) {
    Bresenham_el_xl(1);
    span(shallow ? s : lw.xl, lw.xr);
    s = lw.xl + 1;
  }
}

void DrawLine2() {
  lw.dx = lw.x_1 - lw.x_2 + 1;
  lw.dy = lw.y_2 - lw.y_1 + 1;
  common1();
  while (lw.y < lw._y1) {
    Bresenham_el_xl(-1);
    span(lw.xl, lw.xr);
  }
  const bool shallow = lw.dx > lw.dy;
  int32_t e = lw.xr;
  while (lw.y < lw.y_2) {
    Bresenham_el_xl(-1);
    Bresenham_er_xr(-1);
    span(lw.xl, shallow ? e : lw.xr);
    e = lw.xr - 1;
  }
  lw.xl = lw.x_2;
  while (lw.y <= lw._y2) {
    Bresenham_er_xr(-1);
    span(lw.xl, shallow ? e : lw.xr);
    e = lw.xr - 1;
  }
}

void DrawLine3() {
  lw.dx = lw.x_2 - lw.x_1 + 1;
  lw.dy = lw.y_2 - lw.y_1 + 1;
  common1();
  while (lw.y < lw.y_2) {
    Bresenham_er_xr(1);
    span(lw.xl, lw.xr);
  }
  lw.xr = lw._x2;
  while (lw.y < lw._y1) span(lw.xl, lw.xr);
  const bool shallow = lw.dx > lw.dy;
  int32_t s = lw.xl;
  while (lw.y <= lw._y2) {
    Bresenham_el_xl(1);
    span(shallow ? s : lw.xl, lw.xr);
    s = lw.xl + 1;
  }
}

void DrawLine4() {
  lw.dx = lw.x_1 - lw.x_2 + 1;
  lw.dy = lw.y_2 - lw.y_1 + 1;
  common1();
  while (lw.y < lw.y_2) {
    Bresenham_el_xl(-1);
    span(lw.xl, lw.xr);
  }
  lw.xl = lw.x_2;
  while (lw.y < lw._y1) span(lw.xl, lw.xr);
  const bool shallow = lw.dx > lw.dy;
  int32_t e = lw.xr;
  while (lw.y <= lw._y2) {
    Bresenham_er_xr(-1);
    span(lw.xl, shallow ? e : lw.xr);
    e = lw.xr - 1;
  }
}

// The far end pulled back by the width (both ends by half of it when equal).
void pull_back(int32_t* a, int32_t* b, int32_t w) {
  if (*a < *b) {
    *b -= w;
  } else if (*a > *b) {
    *a -= w;
  } else {
    *a -= w / 2;
    *b -= w / 2;
  }
}

void swap_ends() {
  std::swap(lw.x_1, lw.x_2);
  std::swap(lw.y_1, lw.y_2);
}

}  // namespace

void p2_lcd_line(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2) {
  if (initFrameBuffer() >= 0) {
    lw.x_1 = x1;
    lw.y_1 = y1;
    lw.x_2 = x2;
    lw.y_2 = y2;
    lw.nWidth = lcd_state.lcd_linewidth - 1;
    pull_back(&lw.x_1, &lw.x_2, lw.nWidth);
    pull_back(&lw.y_1, &lw.y_2, lw.nWidth);
    const bool tall = lw.y_1 + lw.nWidth <= lw.y_2;
    const bool tall_reversed = lw.y_2 + lw.nWidth <= lw.y_1;
    const bool right = lw.x_1 <= lw.x_2;
    const bool vertical = lw.x_1 == lw.x_2;
    if (right && tall) {
      DrawLine1();
    } else if (right && !vertical && tall_reversed) {
      swap_ends();
      DrawLine2();
    } else if ((!right || vertical) && tall_reversed) {
      swap_ends();
      DrawLine1();
    } else if (!right && tall) {
      DrawLine2();
    } else if (!right) {
      if (lw.y_2 > lw.y_1) {
        DrawLine4();
      } else {
        swap_ends();
        DrawLine3();
      }
    } else if (lw.y_2 >= lw.y_1) {
      DrawLine3();
    } else if (lw.x_1 < lw.x_2) {
      swap_ends();
      DrawLine4();
    } else {
      swap_ends();
      DrawLine3();
    }
  }
  os_api_lcd_update();
}
