; udp-echo: the runtime's own stack takes the address 192.0.2.10/24 and
; socket 0 listens on UDP port 5000, sending every datagram back to its
; sender.
.project "udp-echo"

.string ports, 8
.string address, 15
.string data, 255
.var granted, 2

.event on_sys_init, on_init
.event on_sock_data_arrival, on_data

.const UDP = 0
.const ACCEPT_ANY = 3

start:
        init_strings
        ret

on_init:
        strset address, "192.0.2.10"
        sys p2_sc_net_ip_s(address)
        strset address, "255.255.255.0"
        sys p2_sc_net_netmask_s(address)
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 UDP)
        sys p2_sc_sock_inconmode_s(u8 ACCEPT_ANY)
        sys p2_sc_sock_reconmode_s(u8 ACCEPT_ANY)
        strset ports, "5000"
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sock_txbuffrq(u16 2, &granted)
        sys p2_sc_sys_buffalloc
        ret

; The datagram is current during the event: read it and send it back (a
; send inside the data-arrival event goes to the datagram's sender).
on_data:
        sys p2_sc_sock_getdata(u16 255, data)
        sys p2_sc_sock_setdata(data)
        sys p2_sc_sock_send
        ret
