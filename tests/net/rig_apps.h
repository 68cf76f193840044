// Applications that the rig tests and the benchmark run on the device.
#pragma once

#include "tests/support/rig_app_start.h"

namespace zelk::test {

// Own address 192.0.2.10/24. UDP echo sockets: 0 on port 5000 (no
// broadcasts), 1 on port 5001 (accepts broadcasts). Each datagram goes back
// to its sender whole (up to the 1472 bytes a datagram can carry).
inline constexpr const char* ECHO_APP = R"(
.project "net-echo"
.string ports, 8
.string data, 255
.var granted, 2
.var left, 2
.event on_sock_data_arrival, on_data
)" ZELK_RIG_APP_START R"(
        sys p2_sc_sock_num_set(u8 0)
        strset ports, "5000"
        call echo_socket
        sys p2_sc_sock_num_set(u8 1)
        strset ports, "5001"
        call echo_socket
        sys p2_sc_sock_acceptbcast_s(u8 1)
        sys p2_sc_sys_buffalloc
        ret

echo_socket:
        sys p2_sc_sock_protocol_s(u8 0)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_reconmode_s(u8 3)
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 12, &granted)
        sys p2_sc_sock_txbuffrq(u16 12, &granted)
        ret

on_data:
        sys p2_sc_sock_rxpacketlen_get(&left)
        lda.u16 left
        ldb.u8 #0
        cmp
        jz reply
        sys p2_sc_sock_getdata(u16 255, data)
        sys p2_sc_sock_setdata(data)
        jmp on_data
reply:  sys p2_sc_sock_send
        ret
)";

// Own address 192.0.2.10; a datagram to UDP port 5002 carries a new
// address, which the application sets once that socket has timed out (the
// address cannot change while a socket is connected).
inline constexpr const char* MOVE_APP = R"(
.project "net-move"
.string ip, 16
.string newip, 16
.string ports, 8
.var granted, 2
.event on_sys_init, on_init
.event on_sock_data_arrival, on_data
.event on_sock_event, on_state

start:  init_strings
        ret

on_init:
        strset ip, "192.0.2.10"
        sys p2_sc_net_ip_s(ip)
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 0)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_connectiontout_s(u16 2)
        strset ports, "5002"
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sys_buffalloc
        ret

on_data:
        sys p2_sc_sock_getdata(u16 15, newip)
        ret

on_state:
        lda.u8 newip
        ldb.u8 #0
        cmp
        jz keep
        sys p2_sc_net_ip_s(newip)
keep:   ret
)";

// HTTP port list "8080 80 8081" on TCP socket 3; any datagram to UDP port
// 5002 of 192.0.2.10 restarts the runtime.
inline constexpr const char* RELAY_APP = R"(
.project "net-relay"
.string ports, 32
.var granted, 2
.event on_sock_data_arrival, on_data
)" ZELK_RIG_APP_START R"(
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 0)
        sys p2_sc_sock_inconmode_s(u8 3)
        strset ports, "5002"
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 1, &granted)
        sys p2_sc_sys_buffalloc
        sys p2_sc_sock_num_set(u8 3)
        sys p2_sc_sock_protocol_s(u8 1)
        strset ports, "8080 80 8081"
        sys p2_sc_sock_httpportlist_s(ports)
        ret

on_data:
        sys p2_sc_sys_reboot
        ret
)";

}  // namespace zelk::test
