// Dotted-decimal conversions shared by the net and sock objects' address
// properties (and other objects' IP settings).
#pragma once

#include <cstdint>

// Bytes as dotted-decimal text. direct = 1: the n bytes at `bytes` into the
// string at parameter offset 0 (a getter's result); direct = 0: the string
// at offset 0 into the string at offset 4 (bytes and n unused).
void p2_ddstr(uint8_t direct, const uint8_t* bytes, uint32_t n);
// Dotted-decimal text to bytes. direct = 1: the text at parameter offset 0
// into at most n bytes at `dst` (bytes beyond the numbers read keep their
// value); direct = 0: the text at offset 0 as a byte string at offset 4.
void p2_ddval(uint8_t direct, uint8_t* dst, uint32_t n);
// The text parameter at offset 0 as a 4-byte address at dst.
void p2_ip_set(uint8_t* dst);
// 0 when iface is 1 (Ethernet) or 2 (Wi-Fi) and a socket on it is in
// engine state 2 or above, else 1.
uint8_t p2_check_sock_closed(uint8_t iface);
