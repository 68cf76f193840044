// Frames sent on packet sockets from a thread of their own. On a veth pair
// or lo the kernel delivers a frame in the thread that sends it: the peer's
// receive and its TCP's answer (more data, an ACK) run there. Sent from the
// OS loop, that cost a third of its time; from this thread it runs on
// another processor while the loop goes on.
#pragma once

#include <linux/if_packet.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "src/zelk_api.h"

inline constexpr uint32_t PACKET_TX_FRAME_MAX = 1536;
inline constexpr uint32_t PACKET_TX_SLOTS = 256;

struct PacketTxSlot {
  int fd;
  sockaddr_ll to;
  uint32_t len;
  uint8_t frame[PACKET_TX_FRAME_MAX];
};

// A ring of frames in the order they were put: the putters (serialised by
// `put`) advance head, the thread advances tail once a frame is sent.
struct PacketTxQueue {
  PacketTxSlot slot[PACKET_TX_SLOTS];
  std::atomic<uint32_t> head{0};
  std::atomic<uint32_t> tail{0};
  std::mutex put;
  ZelkWake wake;  // the thread's, asleep on an empty ring
  std::atomic<bool> stop{false};
  // Set while the thread runs (it is detached: a process that ends without
  // stopping it does not wait for it).
  std::atomic<bool> running{false};
};

// Starts the sending thread (if none runs); false when it cannot.
bool packet_tx_start(PacketTxQueue& q);
// Copies the frame into the ring, waiting for room while it is full, for
// the thread to send on `fd` to `to`. False, and nothing queued, when no
// thread runs or the frame is longer than PACKET_TX_FRAME_MAX: the caller
// sends it itself.
bool packet_tx_put(PacketTxQueue& q, int fd, const sockaddr_ll& to, const uint8_t* frame, uint32_t len);
// Sends every frame put before and ends the thread (none running: nothing).
void packet_tx_stop(PacketTxQueue& q);
