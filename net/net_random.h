// Numbers of the own stack that an outsider must not predict: initial
// sequence numbers, automatic local ports, IP identifications. A keyed hash
// (SipHash-2-4) with a secret drawn from the system's random source once.
#pragma once

#include <cstdint>

// SipHash-2-4 of `n` bytes under the stack's secret key.
uint64_t net_keyed_hash(const uint8_t* data, uint32_t n);
// An unpredictable 32-bit number (the keyed hash of a counter).
uint32_t net_random32();
