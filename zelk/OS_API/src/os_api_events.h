// The two event queues. ev2_fifo carries VM event records (a code byte whose
// top two bits count the data bytes that follow) to the VM thread; ev_fifo
// carries 16-bit OS events (type in bits 4-7 of the low byte, argument in the
// high byte) to the OS main loop. Producers of VM events hold the global lock.
#pragma once

#include <cstdint>

void ev2_fifo_init();
// 0 queued, 1 full (nothing written).
int ev2_fifo_in(const uint8_t* record);
// 0 taken (record copied to dst), 1 empty. VM thread only.
int ev2_fifo_out(uint8_t* dst);

void ev_fifo_init();
int ev_fifo_in(uint16_t value);  // 0 queued, 1 full
int ev_fifo_out(uint16_t* dst);  // 0 taken, 1 empty
