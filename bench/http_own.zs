; The own-address HTTP server of scripts/bench-net.sh: sockets 1-4 serve
; port 80 of 192.0.2.10 with the buffers of the web example, and the page
; is index.html next to this source (the script puts there the web
; example's page as its relay served it).
.project "http-own"
.string ip, 16
.string ports, 8
.var granted, 2
.var sock, 1
.var state, 2
.event on_sys_init, on_init
.event on_sock_event, on_state, state
.html "index.html", "index.html"

start:  init_strings
        ret

on_init:
        strset ip, "192.0.2.10"
        sys p2_sc_net_ip_s(ip)
        strset ip, "255.255.255.0"
        sys p2_sc_net_netmask_s(ip)
        strset ports, "80"
        lda.u8 #1
        sta.8 sock
next:   sys p2_sc_sock_num_set(sock)
        sys p2_sc_sock_protocol_s(u8 1)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 5, &granted)
        sys p2_sc_sock_txbuffrq(u16 1, &granted)
        sys p2_sc_sock_varbuffrq(u16 1, &granted)
        sys p2_sc_sock_tx2buffrq(u16 1, &granted)
        lda.u8 sock
        ldb.u8 #1
        add
        sta.8 sock
        ldb.u8 #5
        cmp
        jlo next
        sys p2_sc_sys_buffalloc
        ret

; A connection on port 80 is served by the HTTP server.
on_state:
        lda.u8 state
        ldb.u8 #128
        cmp
        jnz done
        sys p2_sc_sock_httpmode_s(u8 1)
done:   ret
