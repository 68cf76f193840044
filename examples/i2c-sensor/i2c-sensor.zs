; i2c-sensor: reads the 16-bit value in registers 0 and 1 of an I2C device
; at address 0x48 on socket s01 (clock line 9, data line 8) and answers
; every datagram to UDP port 5002 of 192.0.2.10 with it in hexadecimal
; ("&h1980"). The sample virtual board has such a device.
;
; A channel that has read once stays in read mode on its register, and
; from its second read on the second byte repeats the first. So each
; register has a channel of its own (0: register 0, 1: register 1), set
; up once, and each reading is a one-byte read on each.
.project "i2c-sensor"

.string ports, 8
.string address, 15
.string data, 255
.string bus_bytes, 2
.string high, 1
.string low, 1
.string text, 8
.var value, 2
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
        strset ports, "5002"
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sock_txbuffrq(u16 2, &granted)
        sys p2_sc_sys_buffalloc
        sys p2_sc_ssi_channel_s(u8 0)
        strset bus_bytes, "\x90\x00"
        call open_register
        sys p2_sc_ssi_channel_s(u8 1)
        strset bus_bytes, "\x90\x01"
        call open_register
        ret

; Puts the current channel on the bus and in read mode on the register
; bus_bytes names: the address (write) and the register, then the address
; (read) alone.
open_register:
        sys p2_sc_ssi_clkmap_s(u8 9)
        sys p2_sc_ssi_dimap_s(u8 8)
        sys p2_sc_ssi_domap_s(u8 8)
        sys p2_sc_ssi_enabled_s(u8 1)
        sys p2_sc_ssi_str(bus_bytes, u8 0, high)
        strset bus_bytes, "\x91"
        sys p2_sc_ssi_str(bus_bytes, u8 0, high)
        ret

on_data:
        sys p2_sc_sock_getdata(u16 255, data)
        strset bus_bytes, "\xFF"
        sys p2_sc_ssi_channel_s(u8 0)
        sys p2_sc_ssi_str(bus_bytes, u8 0, high)
        sys p2_sc_ssi_channel_s(u8 1)
        sys p2_sc_ssi_str(bus_bytes, u8 0, low)
        lda.u8 high + 2
        ldb.u8 #8
        shl
        ldb.u8 low + 2
        or
        sta.16 value
        sys p2_sc_hex(value, text)
        sys p2_sc_sock_setdata(text)
        sys p2_sc_sock_send
        ret
