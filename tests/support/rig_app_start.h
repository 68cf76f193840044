// The p-code every network-rig application starts with, joined to the
// application's own text by string-literal concatenation:
//
//   R"(.project "name"
//   ...its declarations...)" ZELK_RIG_APP_START R"(
//           ...the rest of its on_init handler...)"
//
// It declares the string `ip` (16 characters, free for the application's
// own use afterwards) and the system-init handler `on_init`, gives the
// start-up code, and opens on_init by giving the device the rig's address,
// 192.0.2.10/24 (NetRig::DEVICE_IP).
#pragma once

#define ZELK_RIG_APP_START                 \
  "\n"                                     \
  ".string ip, 16\n"                       \
  ".event on_sys_init, on_init\n"          \
  "\n"                                     \
  "start:  init_strings\n"                 \
  "        ret\n"                          \
  "\n"                                     \
  "on_init:\n"                             \
  "        strset ip, \"192.0.2.10\"\n"    \
  "        sys p2_sc_net_ip_s(ip)\n"       \
  "        strset ip, \"255.255.255.0\"\n" \
  "        sys p2_sc_net_netmask_s(ip)\n"
