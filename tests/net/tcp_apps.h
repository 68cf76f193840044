// Applications of the TCP and HTTP rig tests.
#pragma once

#include "tests/support/rig_app_start.h"

namespace zelk::test {

// Own address 192.0.2.10/24. Sockets 0-27 accept TCP on port 6000, 28-31
// on port 6001 with a connection timeout of 4 half-seconds; sockets 0-3
// have 16 pages for rx and tx, the others 2. Every socket echoes what it
// receives; a piece of data starting with "!" closes the connection, "#"
// resets it.
inline constexpr const char* TCP_ECHO_APP = R"(
.project "tcp-echo"
.string ports, 8
.string data, 255
.var granted, 2
.var room, 4
.var want, 2
.var sock, 1
.event on_sock_data_arrival, on_data
)" ZELK_RIG_APP_START R"(
        strset ports, "6000"
        lda.u8 #0
        sta.8 sock
next:   sys p2_sc_sock_num_set(sock)
        sys p2_sc_sock_protocol_s(u8 1)
        sys p2_sc_sock_inconmode_s(u8 3)
        lda.u8 sock
        ldb.u8 #28
        cmp
        jlo plain
        strset ports, "6001"
        sys p2_sc_sock_connectiontout_s(u16 4)
plain:  sys p2_sc_sock_localportlist_s(ports)
        lda.u8 sock
        ldb.u8 #4
        cmp
        jlo large
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sock_txbuffrq(u16 2, &granted)
        jmp sized
large:  sys p2_sc_sock_rxbuffrq(u16 16, &granted)
        sys p2_sc_sock_txbuffrq(u16 16, &granted)
sized:  lda.u8 sock
        ldb.u8 #1
        add
        sta.8 sock
        ldb.u8 #32
        cmp
        jlo next
        sys p2_sc_sys_buffalloc
        ret

on_data:
        sys p2_sc_sock_txfree_g(&room)
        lda.32 room
        ldb.u16 #255
        cmp
        jlo small
        ldi 255
small:  sta.16 want
        ldb.u8 #0
        cmp
        jz done
        sys p2_sc_sock_getdata(want, data)
        lda.u8 data
        ldb.u8 #0
        cmp
        jz done
        lda.u8 data + 2
        ldb.u8 #'!'
        cmp
        jz close
        ldb.u8 #'#'
        cmp
        jz reset
        sys p2_sc_sock_setdata(data)
        sys p2_sc_sock_send
        jmp on_data
close:  sys p2_sc_sock_close
        ret
reset:  sys p2_sc_sock_reset
        ret
done:   ret
)";

// Own address 192.0.2.10/24. Socket 0 connects to 192.0.2.1 port 7000
// whenever it is idle (checked every timer event) and echoes what it gets.
inline constexpr const char* TCP_CLIENT_APP = R"(
.project "tcp-client"
.string data, 255
.var granted, 2
.var room, 4
.var want, 2
.var state, 1
.event on_sys_timer, on_timer
.event on_sock_data_arrival, on_data
)" ZELK_RIG_APP_START R"(
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 1)
        strset ip, "192.0.2.1"
        sys p2_sc_sock_targetip_s(ip)
        sys p2_sc_sock_targetport_s(u16 7000)
        sys p2_sc_sock_rxbuffrq(u16 16, &granted)
        sys p2_sc_sock_txbuffrq(u16 16, &granted)
        sys p2_sc_sys_buffalloc
        ret

on_timer:
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_statesimple_get(&state)
        lda.u8 state
        ldb.u8 #0
        cmp
        jnz busy
        sys p2_sc_sock_connect
busy:   ret

on_data:
        sys p2_sc_sock_txfree_g(&room)
        lda.32 room
        ldb.u16 #255
        cmp
        jlo small
        ldi 255
small:  sta.16 want
        ldb.u8 #0
        cmp
        jz done
        sys p2_sc_sock_getdata(want, data)
        lda.u8 data
        ldb.u8 #0
        cmp
        jz done
        sys p2_sc_sock_setdata(data)
        sys p2_sc_sock_send
        jmp on_data
done:   ret
)";

// Own address 192.0.2.10/24. Socket 0 accepts TCP on port 6000 with 64
// pages for rx and tx and echoes what it receives. The state codes socket 0
// goes through are kept as text (for example "64 128 12 "); socket 1
// answers every UDP datagram on port 5000 with that text.
inline constexpr const char* TCP_ECHO_STATES_APP = R"(
.project "tcp-echo-states"
.string ports, 8
.string data, 255
.string codes, 128
.string number, 8
.var granted, 2
.var room, 4
.var want, 2
.var sock, 1
.var state, 2
.event on_sock_data_arrival, on_data
.event on_sock_event, on_state, state
)" ZELK_RIG_APP_START R"(
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 1)
        sys p2_sc_sock_inconmode_s(u8 3)
        strset ports, "6000"
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 64, &granted)
        sys p2_sc_sock_txbuffrq(u16 64, &granted)
        sys p2_sc_sock_num_set(u8 1)
        sys p2_sc_sock_protocol_s(u8 0)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_reconmode_s(u8 3)
        strset ports, "5000"
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sock_txbuffrq(u16 2, &granted)
        sys p2_sc_sys_buffalloc
        ret

on_state:
        sys p2_sc_sock_num_get(&sock)
        lda.u8 sock
        ldb.u8 #0
        cmp
        jnz other
        lda.u8 state
        sta.16 want
        sys p2_sc_str(want, number)
        sys p2_sc_strcat(codes, number)
        strset number, " "
        sys p2_sc_strcat(codes, number)
other:  ret

on_data:
        sys p2_sc_sock_num_get(&sock)
        lda.u8 sock
        ldb.u8 #0
        cmp
        jz echo
        sys p2_sc_sock_setdata(codes)
        sys p2_sc_sock_send
        ret
echo:   sys p2_sc_sock_txfree_g(&room)
        lda.32 room
        ldb.u16 #255
        cmp
        jlo small
        ldi 255
small:  sta.16 want
        ldb.u8 #0
        cmp
        jz done
        sys p2_sc_sock_getdata(want, data)
        lda.u8 data
        ldb.u8 #0
        cmp
        jz done
        sys p2_sc_sock_setdata(data)
        sys p2_sc_sock_send
        jmp echo
done:   ret
)";

}  // namespace zelk::test
