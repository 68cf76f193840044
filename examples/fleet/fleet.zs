; fleet: one image for every device of a fleet on one segment. Each device
; takes its own address from its MAC, 02:5a:00:00:HH:LL as scripts/fleet.sh
; gives them: device number N = 0xHHLL gets 192.0.2.(N+1)/24 (N from 1 to
; 253; later numbers start again at 192.0.2.2), so that a station at
; 192.0.2.1 reaches every device at an address of its own. Socket 0 sends
; every datagram to UDP port 5000 back to its sender.
.project "fleet"

.string mac, 23             ; "2.90.0.0.0.5"
.string mac_bytes, 6
.string number, 5
.string address, 15
.string ports, 8
.string data, 255
.var n, 2
.var granted, 2

.event on_sys_init, on_init
.event on_sock_data_arrival, on_data

.const UDP = 0
.const ACCEPT_ANY = 3
.const HH = mac_bytes + 2 + 4  ; the MAC's last two bytes, after the length and capacity
.const LL = mac_bytes + 2 + 5

start:
        init_strings
        ret

on_init:
        sys p2_sc_net_mac_g(mac)
        sys p2_sc_ddval(mac, mac_bytes)
        ; n = (0xHHLL - 1) mod 253 + 2, the last byte of the address
        lda.u8 HH
        ldb.u16 #256
        mul
        sta.16 n
        lda.u8 LL
        ldb.u16 n
        add
        ldb.u8 #1
        sub
        ldb.u8 #253
        modu
        ldb.u8 #2
        add
        sta.16 n
        sys p2_sc_str(n, number)
        strset address, "192.0.2."
        sys p2_sc_strcat(address, number)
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

; The datagram is current during the event: a send inside it goes back to
; the datagram's sender.
on_data:
        sys p2_sc_sock_getdata(u16 255, data)
        sys p2_sc_sock_setdata(data)
        sys p2_sc_sock_send
        ret
