; serial-echo: serial port 0 (the TTY "/dev/ttyS1") at 115200 bit/s, 8
; bits, no parity, sends everything it receives straight back. Three "+"
; sent at least 100 ms apart, after at least 100 ms of silence, are the
; escape sequence: the port closes, and the escape handler opens it again
; and answers "[escape]".
.project "serial-echo"

.string data, 255
.string note, 16
.var granted, 2

.event on_sys_init, on_init
.event on_ser_data_arrival, on_data
.event on_ser_esc, on_escape

.const BAUD_115200 = 16
.const ESC_THREE_AFTER_SILENCE = 1

start:
        init_strings
        ret

on_init:
        sys p2_sc_ser_num_set(u8 0)
        sys p2_sc_ser_rxbuffrq(u16 1, &granted)
        sys p2_sc_ser_txbuffrq(u16 1, &granted)
        sys p2_sc_sys_buffalloc
        sys p2_sc_lser_baud_s(u8 BAUD_115200)
        sys p2_sc_ser_escchar_s(u8 '+')
        sys p2_sc_ser_esctype_s(u8 ESC_THREE_AFTER_SILENCE)
        sys p2_sc_ser_enabled_s(u8 1)
        ret

; The arrival comes once the line has been quiet for the inter-character
; delay (10 ms by default).
on_data:
        sys p2_sc_ser_getdata(u16 255, data)
        sys p2_sc_ser_setdata(data)
        sys p2_sc_ser_send
        ret

on_escape:
        sys p2_sc_ser_enabled_s(u8 1)
        strset note, "[escape]"
        sys p2_sc_ser_setdata(note)
        sys p2_sc_ser_send
        ret
