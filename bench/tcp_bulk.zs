; The bulk TCP application of bench_tcp_http and scripts/bench-net.sh: socket 0
; (port 6100) reads and drops what arrives; socket 1 (port 6101), once
; connected, keeps its tx full of a 255-byte block, topped up on every
; data-sent event (threshold: 8 KiB left). Each has 200 pages for its
; direction (a 50 KiB window or send buffer) and one the other way.
.project "tcp-bulk"
.string ip, 16
.string ports, 8
.string data, 255
.string block, 255
.var granted, 2
.var room, 4
.var state, 2
.var sock, 1
.event on_sys_init, on_init
.event on_sock_event, on_state, state
.event on_sock_data_arrival, on_data
.event on_sock_data_sent, on_sent

start:  init_strings
        ret

on_init:
        strset ip, "192.0.2.10"
        sys p2_sc_net_ip_s(ip)
        strset ip, "255.255.255.0"
        sys p2_sc_net_netmask_s(ip)
        strset block, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
        sys p2_sc_sock_num_set(u8 0)
        strset ports, "6100"
        call bulk_socket
        sys p2_sc_sock_rxbuffrq(u16 200, &granted)
        sys p2_sc_sock_txbuffrq(u16 1, &granted)
        sys p2_sc_sock_num_set(u8 1)
        strset ports, "6101"
        call bulk_socket
        sys p2_sc_sock_rxbuffrq(u16 1, &granted)
        sys p2_sc_sock_txbuffrq(u16 200, &granted)
        sys p2_sc_sys_buffalloc
        ret

bulk_socket:
        sys p2_sc_sock_protocol_s(u8 1)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_localportlist_s(ports)
        ret

on_state:
        sys p2_sc_sock_num_get(&sock)
        lda.u8 sock
        ldb.u8 #1
        cmp
        jnz done
        lda.u8 state
        ldb.u8 #128
        cmp
        jnz done
on_sent:
        sys p2_sc_sock_txfree_g(&room)
        lda.32 room
        ldb.u16 #255
        cmp
        jlo full
        sys p2_sc_sock_setdata(block)
        sys p2_sc_sock_send
        jmp on_sent
full:   sys p2_sc_sock_notifysent(u16 8192)
done:   ret

on_data:
        sys p2_sc_sock_getdata(u16 255, data)
        lda.u8 data
        ldb.u8 #0
        cmp
        jnz on_data
        ret
