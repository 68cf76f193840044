// The monitor request handler over the network and the serial channel, on
// the virtual board with a debug project loaded. Every reply must fit the
// message buffer and begin with the own address.
//
// The input is records, an operation byte and a length-prefixed body. The
// operation's bits 0-1 pick what the body is, bit 2 the serial channel,
// bit 3 the second network station:
//   0 a whole request
//   1 a command for this device: the body after "_[0.1.2.3.4.200]"
//   2 the login: "Y", then "L" with the right response ("L" with the body
//     as the response when the body is not empty)
//   3 the next upload block: "D", the current block number, the body
//     filled up to 128 bytes
#include <string>

#include "tests/fuzz/fuzz_monitor.h"
#include "zelk/OS_API/src/os_api_monitor.h"

namespace zelk::fuzz {
namespace {

std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

}  // namespace

void fuzz_init() { monitor_init(); }

void fuzz_one(const uint8_t* data, size_t size) {
  monitor_reset();
  Input in(data, size);
  for (int n = 0; n < 48 && !in.empty(); ++n) {
    const uint8_t op = in.u8();
    const Bytes rec = in.record();
    const std::string body(rec.begin(), rec.end());
    const bool serial = (op & 4) != 0;
    const uint8_t station = (op >> 3) & 1;
    switch (op & 3) {
      case 0:
        monitor_request(body, serial, station);
        break;
      case 1:
        monitor_request(TO_ME + body, serial, station);
        break;
      case 2:
        monitor_request(TO_ME + "Y", serial, station);
        monitor_request(TO_ME + "L" + (body.empty() ? monitor_login_response() : body), serial, station);
        break;
      case 3: {
        std::string block = body;
        block.resize(MON_BLOCK_SIZE, '\xFF');
        monitor_request(TO_ME + "D" + be16(monitor.curr_block) + block, serial, station);
        break;
      }
    }
  }
  monitor_request(TO_ME + "?", false, 0);
}

std::vector<Bytes> fuzz_seeds() {
  auto add = [](Bytes& in, uint8_t op, const std::string& body) {
    in.push_back(op);
    add_record(in, text_bytes(body));
  };
  std::vector<Bytes> seeds;
  {  // discovery, version, status, memory, breakpoints, stepping, state
    Bytes in;
    add(in, 0, "_?");
    add(in, 0, "_[1.2.3.4.5.6]X");
    for (const char* c : {"X|17", "B", "PC", "GM40,10", "GM10400,FF", "CB1A,2B,", "PR+5", "PS", "PB", "PO5,9",
                          "SA64", "SB1", "SF7", "SM40,29,1", "SP5", "SS3", "E", "EC"})
      add(in, 1, c);
    add(in, 4, "_X");
    seeds.push_back(in);
  }
  {  // a password, a login from the station and a failed one from another
    Bytes in;
    add(in, 1, "K68756E74657232");  // "hunter2"
    add(in, 2, "");
    add(in, 1, "Q");
    add(in, 2 | 8, std::string(32, '0'));
    add(in, 1 | 8, "Q");
    add(in, 1, "H0.1.2.3.4.99");
    add(in, 1, "K");
    seeds.push_back(in);
  }
  // Uploads of the examples' project images, then their activation.
  for (const std::string& path : files_ending(ZELK_BINARY_DIR "/examples", ".img")) {
    const Bytes image = read_bytes(path);
    if (image.size() > 40 * MON_BLOCK_SIZE) continue;
    Bytes in;
    add(in, 1, "Q");
    for (size_t at = 0; at < image.size(); at += MON_BLOCK_SIZE)
      add(in, 3, std::string(image.begin() + at, image.begin() + std::min(image.size(), at + MON_BLOCK_SIZE)));
    add(in, 1, "T");
    add(in, 1, "M" + be16(monitor.curr_block) + be16(4));
    seeds.push_back(in);
  }
  {  // a runtime upload that cannot install
    Bytes in;
    add(in, 1, "QF");
    add(in, 3, "\x7f" "ELF");
    add(in, 1, "N");
    seeds.push_back(in);
  }
  return seeds;
}

}  // namespace zelk::fuzz
