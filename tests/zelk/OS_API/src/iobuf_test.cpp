// The I/O buffers of the serial ports and kernel sockets.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"

namespace {

// Where the tests put the application's variables.
constexpr uint32_t RESULT_VAR = 0x800;
constexpr uint32_t STRING_VAR = 0x900;

using Op = void (*)(IoBuffer*);
using Record = std::unique_ptr<IoBuffer>;

// Page requests take effect only at the allocation, which gives 256 bytes a page, so the requests
// come first. The returned Record owns the object and deletes it.
Record make(uint16_t rx_pages, uint16_t tx_pages, uint8_t packets = 0) {
  Record io(os_api_io_buffer_init());
  io->rx_pages_requested = rx_pages;
  io->tx_pages_requested = tx_pages;
  os_api_io_buffer_allocate(io.get());
  os_api_io_buffer_use_packets(io.get(), packets);
  return io;
}

// A u32 getter's result.
uint32_t get(Op op, IoBuffer* io) {
  user_buffer_store(0, 4, RESULT_VAR);
  // The marker fills all four bytes, so a getter that stores nothing, or fewer than four bytes,
  // yields a wrong number instead of a stale right one.
  user_buffer_store(RESULT_VAR, 4, 0xDEADBEEF);
  op(io);
  return user_buffer_load(RESULT_VAR, 4);
}

// getdata / peekdata with a maximum and a result string of `capacity`.
std::string read(Op op, IoBuffer* io, uint16_t max, uint8_t capacity = 255) {
  // Arguments are a 16-bit maximum at offset 0 and the string's address at offset 2. The string
  // itself is a length byte, a capacity byte and then the characters.
  user_buffer_store(0, 2, max);
  user_buffer_store(2, 4, STRING_VAR);
  // With the length cleared, an operation that stores nothing reads back as an empty string.
  user_buffer[STRING_VAR] = 0;
  user_buffer[STRING_VAR + 1] = capacity;
  op(io);
  return std::string(reinterpret_cast<char*>(user_buffer + STRING_VAR + 2), user_buffer[STRING_VAR]);
}

// Text may have at most 255 bytes, since its length has to fit the string's length byte. The bytes
// land in the transmit buffer uncommitted until os_api_io_buffer_send.
void write(IoBuffer* io, const std::string& text) {
  user_buffer_store(0, 4, STRING_VAR);
  user_buffer[STRING_VAR] = static_cast<uint8_t>(text.size());
  user_buffer[STRING_VAR + 1] = 255;
  std::memcpy(user_buffer + STRING_VAR + 2, text.data(), text.size());
  os_api_io_buffer_setdata(io);
}

// Returns 1 when at least one byte was kept, even if the rest was dropped, and 0 when none was.
int receive(IoBuffer* io, const std::string& bytes) {
  return os_api_io_buffer_add_bytes_to_rx_buffer(io, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<uint32_t>(bytes.size()));
}

// What the socket could send now: all committed bytes in stream mode, only the first queued packet
// in packet mode.
std::string sendable(IoBuffer* io) {
  return std::string(reinterpret_cast<char*>(os_api_io_buffer_get_tx_buffer(io)),
                     os_api_io_buffer_get_commited_tx_bytes_in_buffer(io));
}

TEST(IoBuffer, StreamReadsGetAndPeekWhatIsHeld) {
  Record io = make(1, 1);
  EXPECT_EQ(receive(io.get(), "abcd"), 1);
  EXPECT_EQ(read(os_api_io_buffer_peekdata, io.get(), 10), "abcd");
  EXPECT_EQ(get(os_api_io_buffer_rxlen, io.get()), 4u);
  EXPECT_EQ(read(os_api_io_buffer_getdata, io.get(), 10), "abcd");
  EXPECT_EQ(get(os_api_io_buffer_rxlen, io.get()), 0u);
  // The three reads share out these ten bytes: three by capacity, two by the maximum, then the
  // five that are left.
  receive(io.get(), "0123456789");
  EXPECT_EQ(read(os_api_io_buffer_getdata, io.get(), 10, 3), "012") << "cut to the string's capacity";
  EXPECT_EQ(read(os_api_io_buffer_getdata, io.get(), 2), "34") << "cut to the maximum";
  EXPECT_EQ(read(os_api_io_buffer_getdata, io.get(), 100), "56789");
}

TEST(IoBuffer, FullReceiveBufferKeepsWhatFits) {
  Record io = make(1, 0);
  EXPECT_EQ(receive(io.get(), std::string(250, 'x')), 1);
  // Only 6 of the 10 bytes fit beside the 250 held, yet the call still reports 1. The next byte
  // finds no room and gives 0.
  EXPECT_EQ(receive(io.get(), std::string(10, 'y')), 1);
  EXPECT_EQ(os_api_io_buffer_get_free_rx_buffer_size(io.get()), 0u);
  EXPECT_EQ(receive(io.get(), "z"), 0);
  EXPECT_EQ(receive(io.get(), ""), 0);
  EXPECT_EQ(os_api_io_buffer_get_rx_bytes_in_buffer(io.get()), 256u);
}

TEST(IoBuffer, PacketsAreReadOneAtATimeAfterNextpacket) {
  Record io = make(2, 1, 1);
  std::array<uint8_t, IO_PACKET_PARAMS> p1{}, p2{};
  p1[0] = 10;
  p2[0] = 20;
  p2[254] = 7;
  receive(io.get(), "first");
  // Parameters are handed over straight after the bytes they belong to, before the next packet
  // arrives.
  os_api_io_buffer_set_rx_packet_param(io.get(), p1.data());
  receive(io.get(), "second");
  os_api_io_buffer_set_rx_packet_param(io.get(), p2.data());
  EXPECT_EQ(read(os_api_io_buffer_getdata, io.get(), 100), "") << "no packet is current yet";
  os_api_io_buffer_nextpacket(io.get());
  EXPECT_EQ(get(os_api_io_buffer_rxpacketlen, io.get()), 5u);
  EXPECT_EQ(os_api_io_buffer_get_rx_packet_param(io.get())[0], 10);
  EXPECT_EQ(read(os_api_io_buffer_getdata, io.get(), 2), "fi");
  os_api_io_buffer_nextpacket(io.get());  // drops "rst"
  EXPECT_EQ(os_api_io_buffer_get_rx_packet_param(io.get())[254], 7);
  EXPECT_EQ(read(os_api_io_buffer_getdata, io.get(), 100), "second");
  // With the queue empty this ends the current packet without starting another, so both lengths
  // fall to 0.
  os_api_io_buffer_nextpacket(io.get());
  EXPECT_EQ(get(os_api_io_buffer_rxpacketlen, io.get()), 0u);
  EXPECT_EQ(get(os_api_io_buffer_rxlen, io.get()), 0u);
  EXPECT_EQ(os_api_io_buffer_get_rx_packet_param(make(1, 1).get()), nullptr) << "stream mode";
}

TEST(IoBuffer, TransmitPacketsAreSentOneAtATimeEvenWhenEmpty) {
  Record io = make(0, 1, 1);
  write(io.get(), "one");
  os_api_io_buffer_send(io.get());
  os_api_io_buffer_send(io.get());  // nothing new: an empty packet
  write(io.get(), "three");
  os_api_io_buffer_send(io.get());
  write(io.get(), "pending");
  // The queue now holds packets of 3, 0 and 5 bytes. The 7 bytes of "pending" follow them but
  // belong to no packet until the next send.
  EXPECT_EQ(get(os_api_io_buffer_newtxlen, io.get()), 7u);
  EXPECT_EQ(sendable(io.get()), "one");
  os_api_io_buffer_remove_bytes_from_tx_buffer(io.get(), 3);
  EXPECT_EQ(sendable(io.get()), "");
  // The empty packet is at the front, so nothing can be sent although 5 bytes are committed behind
  // it. Removing 0 bytes is what takes it off the queue.
  EXPECT_EQ(get(os_api_io_buffer_txlen, io.get()), 5u);
  os_api_io_buffer_remove_bytes_from_tx_buffer(io.get(), 0);  // the empty packet went out
  EXPECT_EQ(sendable(io.get()), "three");
  os_api_io_buffer_remove_bytes_from_tx_buffer(io.get(), 6);  // more than committed: ignored
  EXPECT_EQ(sendable(io.get()), "three");
  os_api_io_buffer_remove_bytes_from_tx_buffer(io.get(), 5);
  EXPECT_EQ(sendable(io.get()), "");
  // Only the uncommitted "pending" is left. This getter counts it, while txlen would not.
  EXPECT_EQ(get(os_api_io_buffer_txlen_sock, io.get()), 7u);
}

TEST(IoBuffer, SentNotificationFiresOnceWhenFreeSpacePassesTheThreshold) {
  Record io = make(0, 1);
  write(io.get(), std::string(200, 'a'));
  os_api_io_buffer_send(io.get());
  // The threshold goes to offset 0, where write() has put its string address, so it must be stored
  // after that call.
  user_buffer_store(0, 2, 100);
  os_api_io_buffer_notifysent(io.get());
  EXPECT_EQ(os_api_io_buffer_is_below_notifysent_threshold(io.get()), 0);  // free 56
  os_api_io_buffer_remove_bytes_from_tx_buffer(io.get(), 60);             // free 116
  EXPECT_EQ(os_api_io_buffer_is_below_notifysent_threshold(io.get()), 1);
  // Firing resets the threshold to 0, which disarms the notification until the application asks
  // again.
  EXPECT_EQ(io->notify_sent_threshold, 0u);
  EXPECT_EQ(os_api_io_buffer_is_below_notifysent_threshold(io.get()), 0);
}

TEST(IoBuffer, RedirectedReceiveGoesToTheTargetsTransmitBuffer) {
  Record io = make(1, 1), target = make(1, 1, 1);
  io->redir = target.get();
  write(target.get(), "own:");
  // The incoming bytes are appended behind the uncommitted "own:" and the whole is committed,
  // giving one packet of 4 + 4 = 8 bytes.
  EXPECT_EQ(receive(io.get(), "data"), 1);
  EXPECT_EQ(sendable(target.get()), "own:data") << "committed with the target's own bytes, one packet";
  // While redirected, the application's receive getters on io describe the target's transmit
  // buffer. The direct call below still looks at io's own receive buffer, which stays empty.
  EXPECT_EQ(get(os_api_io_buffer_rxlen, io.get()), 8u);
  EXPECT_EQ(get(os_api_io_buffer_rxbuffsize, io.get()), 256u);
  EXPECT_EQ(os_api_io_buffer_get_rx_bytes_in_buffer(io.get()), 0u);
  io->sink_data = 1;
  EXPECT_EQ(receive(io.get(), "more"), 0);
  EXPECT_EQ(get(os_api_io_buffer_txlen_sock, target.get()), 8u) << "sink data discards";
  // Clearing follows the redirection too: it is the target's transmit buffer that gets emptied.
  os_api_io_buffer_rxclear(io.get());
  EXPECT_EQ(get(os_api_io_buffer_txlen_sock, target.get()), 0u);
  EXPECT_EQ(sendable(target.get()), "");
}

TEST(IoBuffer, RedirectionCodesNamingNoObjectRemoveTheTarget) {
  Record io = make(1, 1), other = make(1, 1);
  for (uint8_t code : {0, 5, 21, 38, 255}) {
    // A target is set anew for each code, so the null pointer checked below must come from this
    // call. The 0xAA likewise shows that the result byte was really stored.
    io->redir = other.get();
    user_buffer_store(0, 1, code);
    user_buffer_store(1, 4, RESULT_VAR);
    user_buffer[RESULT_VAR] = 0xAA;
    os_api_io_buffer_redir(io.get());
    EXPECT_EQ(user_buffer[RESULT_VAR], 0) << int(code);
    EXPECT_EQ(io->redir, nullptr) << int(code);
  }
}

TEST(IoBuffer, RedirectedObjectWithoutRxPagesGetsAnAreaOfItsTxSize) {
  Record io = make(0, 2);
  // The area is taken from the transmit size, 2 pages or 512 bytes, without altering the request
  // for 0 receive pages. That is why the later allocation removes it again.
  os_api_io_buffer_allocate_rx_for_redir(io.get());
  EXPECT_EQ(os_api_io_buffer_get_rx_buffer_size(io.get()), 512u);
  receive(io.get(), "kept");
  os_api_io_buffer_allocate_rx_for_redir(io.get());  // a second redirection keeps the area
  EXPECT_EQ(os_api_io_buffer_get_rx_bytes_in_buffer(io.get()), 4u);
  os_api_io_buffer_allocate(io.get());
  EXPECT_EQ(os_api_io_buffer_get_rx_buffer_size(io.get()), 0u) << "the next allocation follows the request";
  // A record that already has a receive area keeps its own 256 bytes, whatever its transmit size.
  Record with_rx = make(1, 2);
  os_api_io_buffer_allocate_rx_for_redir(with_rx.get());
  EXPECT_EQ(os_api_io_buffer_get_rx_buffer_size(with_rx.get()), 256u);
}

TEST(IoBuffer, AllocationAndModeChangesEmptyTheBuffers) {
  Record io = make(1, 1);
  receive(io.get(), "rx");
  write(io.get(), "tx");
  os_api_io_buffer_send(io.get());
  user_buffer_store(0, 2, 50);
  os_api_io_buffer_notifysent(io.get());
  // The arguments are the page count at offset 0 and the result address at offset 2. The result is
  // the granted count, 3 pages, which become 3 * 256 = 768 bytes on allocation.
  user_buffer_store(0, 2, 3);
  user_buffer_store(2, 4, RESULT_VAR);
  os_api_io_buffer_rxbuffrq(io.get());
  EXPECT_EQ(user_buffer_load(RESULT_VAR, 2), 3u);
  EXPECT_EQ(get(os_api_io_buffer_rxbuffsize, io.get()), 256u) << "a request waits for the allocation";
  os_api_io_buffer_allocate(io.get());
  EXPECT_EQ(get(os_api_io_buffer_rxbuffsize, io.get()), 768u);
  EXPECT_EQ(get(os_api_io_buffer_rxlen, io.get()), 0u);
  EXPECT_EQ(get(os_api_io_buffer_txlen, io.get()), 0u);
  // The allocation empties both buffers but leaves an armed notification in force.
  EXPECT_EQ(io->notify_sent_threshold, 50u);

  receive(io.get(), "rx");
  write(io.get(), "tx");
  os_api_io_buffer_use_packets(io.get(), 0);  // no change
  EXPECT_EQ(get(os_api_io_buffer_rxlen, io.get()), 2u);
  // Going from 0 to a nonzero mode empties both buffers. Going from 1 to 2 below does not, as both
  // values mean packets.
  os_api_io_buffer_use_packets(io.get(), 1);
  EXPECT_EQ(get(os_api_io_buffer_rxlen, io.get()), 0u);
  EXPECT_EQ(get(os_api_io_buffer_newtxlen, io.get()), 0u);
  receive(io.get(), "p");
  os_api_io_buffer_use_packets(io.get(), 2);  // still packets
  EXPECT_EQ(get(os_api_io_buffer_rxlen, io.get()), 1u);
}

// Reference model of one record's buffers.
struct IoModel {
  bool packets = false;
  uint32_t rx_size = 0, tx_size = 0;
  // In packet mode rx holds the unread bytes of the current packet followed by those of the queued
  // ones, so its size equals remaining plus the lengths in rx_queue.
  std::deque<uint8_t> rx;
  struct Packet {
    uint32_t len;
    std::array<uint8_t, IO_PACKET_PARAMS> params;
  };
  std::deque<Packet> rx_queue;
  uint32_t remaining = 0;
  std::array<uint8_t, IO_PACKET_PARAMS> current{};
  std::string tx;
  // The first committed bytes of tx may be sent and the rest is new. In packet mode the lengths in
  // tx_queue add up to this number.
  uint32_t committed = 0;
  std::deque<uint32_t> tx_queue;

  uint32_t readable() const {
    return packets ? std::min<uint32_t>(remaining, static_cast<uint32_t>(rx.size())) : static_cast<uint32_t>(rx.size());
  }
  // The caller must keep n within the bytes held and, when removing in packet mode, within
  // remaining, which would otherwise wrap below zero.
  std::string take(uint32_t n, bool remove) {
    std::string out(rx.begin(), rx.begin() + n);
    if (remove) {
      rx.erase(rx.begin(), rx.begin() + n);
      if (packets) remaining -= n;
    }
    return out;
  }
  uint32_t sendable() const { return packets ? (tx_queue.empty() ? 0 : tx_queue.front()) : committed; }
};

// A failed ASSERT ends this run only, and the trace names the mode and seed needed to repeat it.
void run_model(uint8_t packets, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "packets " << int(packets) << " seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  Record io = make(1 + pick(2), 1 + pick(2), packets);
  IoModel m;
  m.packets = packets != 0;
  m.rx_size = io->rx_size;
  m.tx_size = io->tx_size;
  auto random_text = [&](uint32_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int step = 0; step < 3000; ++step) {
    // About one operation in four may ask for up to 599 bytes, more than the largest buffer of
    // 512, so cut and refused transfers come up as well as small ones.
    uint32_t n = pick(4) == 0 ? pick(600) : pick(40);
    switch (pick(11)) {
      case 0:
      case 1: {
        std::string bytes = random_text(n);
        uint32_t kept = std::min<uint32_t>(n, m.rx_size - static_cast<uint32_t>(m.rx.size()));
        ASSERT_EQ(receive(io.get(), bytes), kept != 0 ? 1 : 0);
        m.rx.insert(m.rx.end(), bytes.begin(), bytes.begin() + kept);
        // Bytes that were all dropped form no packet, so no parameters are set and nothing is
        // queued. A partly kept one is queued with its kept length.
        if (m.packets && kept != 0) {
          IoModel::Packet p{kept, {}};
          for (auto& b : p.params) b = static_cast<uint8_t>(rng());
          os_api_io_buffer_set_rx_packet_param(io.get(), p.params.data());
          m.rx_queue.push_back(p);
        }
        break;
      }
      case 2:
      case 3: {
        bool remove = pick(3) != 0;
        uint8_t cap = static_cast<uint8_t>(pick(256));
        // The shortest of the maximum, the string's capacity and the readable bytes wins. A
        // capacity of 0 can be drawn and yields an empty string.
        uint32_t count = std::min({n, uint32_t{cap}, m.readable()});
        ASSERT_EQ(read(remove ? os_api_io_buffer_getdata : os_api_io_buffer_peekdata, io.get(),
                       static_cast<uint16_t>(n), cap),
                  m.take(count, remove));
        break;
      }
      case 4:
        os_api_io_buffer_nextpacket(io.get());
        // Unread bytes of the current packet are dropped before the next one starts. In stream
        // mode remaining stays 0 and the queue empty, so the whole step changes nothing.
        m.take(std::min<uint32_t>(m.remaining, static_cast<uint32_t>(m.rx.size())), true);
        m.remaining = 0;
        // With nothing queued, current keeps the last packet's parameters, and the comparison at
        // the end of the step expects the same of the record.
        if (!m.rx_queue.empty()) {
          m.remaining = m.rx_queue.front().len;
          m.current = m.rx_queue.front().params;
          m.rx_queue.pop_front();
        }
        break;
      case 5: {
        std::string text = random_text(std::min<uint32_t>(n, 255));
        write(io.get(), text);
        // Only the part that fits is appended: with 250 of 256 bytes held, a text of 20 adds its
        // first 6.
        m.tx += text.substr(0, m.tx_size - m.tx.size());
        break;
      }
      case 6:
      case 7:
        os_api_io_buffer_send(io.get());
        // The packet's length is taken before committed moves on, and is 0 when nothing was
        // written since the last send.
        if (m.packets) m.tx_queue.push_back(static_cast<uint32_t>(m.tx.size()) - m.committed);
        m.committed = static_cast<uint32_t>(m.tx.size());
        break;
      case 8: {
        ASSERT_EQ(sendable(io.get()), m.tx.substr(0, m.sendable()));
        // One time in five the amount ignores packet bounds and can exceed what is committed,
        // which must change nothing. Otherwise it stays within what may be sent.
        uint32_t sent = pick(5) == 0 ? pick(m.committed + 10) : pick(m.sendable() + 1);
        os_api_io_buffer_remove_bytes_from_tx_buffer(io.get(), sent);
        if (sent > m.committed) break;
        m.tx.erase(0, sent);
        m.committed -= sent;
        // The bytes are taken off packet by packet. With packets of 3, 0 and 5 bytes, sending 5
        // removes the first two and leaves 3 of the last; sending 3 removes only the first, so the
        // empty packet still waits for its own call.
        while (m.packets && !m.tx_queue.empty()) {
          uint32_t take = std::min(sent, m.tx_queue.front());
          m.tx_queue.front() -= take;
          sent -= take;
          if (m.tx_queue.front() != 0) break;
          m.tx_queue.pop_front();
          if (sent == 0) break;
        }
        break;
      }
      case 9:
        // Clearing is held to one draw in ten so that the buffers get a chance to fill up between
        // clears.
        if (pick(10) != 0) break;
        os_api_io_buffer_rxclear(io.get());
        m.rx.clear();
        m.rx_queue.clear();
        m.remaining = 0;
        break;
      case 10:
        if (pick(10) != 0) break;
        os_api_io_buffer_txclear(io.get());
        // Uncommitted bytes go as well, not just those already committed.
        m.tx.clear();
        m.committed = 0;
        m.tx_queue.clear();
        break;
    }
    ASSERT_EQ(get(os_api_io_buffer_rxlen, io.get()), m.rx.size()) << "step " << step;
    ASSERT_EQ(get(os_api_io_buffer_rxpacketlen, io.get()), m.remaining);
    ASSERT_EQ(get(os_api_io_buffer_txlen, io.get()), m.committed);
    ASSERT_EQ(get(os_api_io_buffer_txlen_sock, io.get()), m.tx.size());
    ASSERT_EQ(get(os_api_io_buffer_newtxlen, io.get()), m.tx.size() - m.committed);
    // With a size of 256, 200 bytes held and 150 committed, txfree is 106 and txfree_sock 56: the
    // first ignores new bytes, the second counts them.
    ASSERT_EQ(get(os_api_io_buffer_txfree, io.get()), m.tx_size - m.committed);
    ASSERT_EQ(get(os_api_io_buffer_txfree_sock, io.get()), m.tx_size - m.tx.size());
    ASSERT_EQ(os_api_io_buffer_get_free_rx_buffer_size(io.get()), m.rx_size - m.rx.size());
    ASSERT_EQ(os_api_io_buffer_get_commited_tx_bytes_in_buffer(io.get()), m.sendable());
    // Stream mode is left out because the record then returns a null pointer for the parameters.
    if (m.packets) {
      ASSERT_EQ(std::memcmp(os_api_io_buffer_get_rx_packet_param(io.get()), m.current.data(), IO_PACKET_PARAMS), 0);
    }
  }
}

TEST(IoBuffer, RandomOperationsMatchTheReferenceModelInBothModes) {
  for (uint8_t packets : {0, 1})
    for (uint32_t seed : {1u, 2u, 3u}) run_model(packets, seed);
}

}  // namespace
