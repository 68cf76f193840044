; strings: the string, number, date and float system calls at work. At start
; the application builds three lines of text and prints each with the debug
; print (seen under the monitor in a .debug build); then the runtime's own
; stack takes the address 192.0.2.10/24 and every datagram to UDP port 5001
; is answered with the number it holds, read as a float, in its exact,
; exponent and rounded forms.
.project "strings"

.var day, 2                ; day number of the sample date
.var word, 2
.var small, 1
.var radius, 4             ; floats
.var pi, 4
.var area, 4
.var big, 4                ; a long
.var granted, 2
.string text, 16
.string number, 16
.string names, 21          ; weekday names, three letters each
.string date_line, 40      ; "2026-12-18 Fri, day 9848"
.string circle_line, 60    ; "r = 2.5: area 19.635 = 1.9635e+001"
.string long_line, 60      ; "2^31 = 2147483648 = &h80000000, signed -2147483648"
.string ports, 8
.string address, 15
.string data, 255
.string reply, 255

.event on_sys_init, on_init
.event on_sock_data_arrival, on_data

.const UDP = 0
.const ACCEPT_ANY = 3

start:
        init_strings
        ret

on_init:
        call date_text
        sys p2_sc_sys_debugprint(date_line)
        call circle_text
        sys p2_sc_sys_debugprint(circle_line)
        call long_text
        sys p2_sc_sys_debugprint(long_line)

        strset address, "192.0.2.10"
        sys p2_sc_net_ip_s(address)
        strset address, "255.255.255.0"
        sys p2_sc_net_netmask_s(address)
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 UDP)
        sys p2_sc_sock_inconmode_s(u8 ACCEPT_ANY)
        sys p2_sc_sock_reconmode_s(u8 ACCEPT_ANY)
        strset ports, "5001"
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sock_txbuffrq(u16 2, &granted)
        sys p2_sc_sys_buffalloc
        ret

; date_line: 18 December 2026 as a day number and back to a date.
date_text:
        sys p2_sc_daycount(u8 26, u8 12, u8 18, &day)
        sys p2_sc_year(day, &small)         ; years from 2000
        lda.u8 small
        ldb.u16 #2000
        add
        sta.16 word
        sys p2_sc_str(word, date_line)
        strset text, "-"
        sys p2_sc_strcat(date_line, text)
        sys p2_sc_month(day, &small)
        call two_digits
        sys p2_sc_strcat(date_line, number)
        sys p2_sc_strcat(date_line, text)
        sys p2_sc_date(day, &small)
        call two_digits
        sys p2_sc_strcat(date_line, number)
        ; the weekday's name starts at 3 * weekday - 2 (1 is Monday)
        sys p2_sc_weekday(day, &small)
        lda.u8 small
        ldb.u8 #3
        mul
        ldb.u8 #2
        sub
        sta.8 small
        strset names, "MonTueWedThuFriSatSun"
        sys p2_sc_mid(names, small, u8 3, number)
        strset text, " "
        sys p2_sc_strcat(date_line, text)
        sys p2_sc_strcat(date_line, number)
        strset text, ", day "
        sys p2_sc_strcat(date_line, text)
        sys p2_sc_str(day, number)
        sys p2_sc_strcat(date_line, number)
        ret

; number = small in two digits, with a leading zero.
two_digits:
        lda.u8 small
        ldb.u8 #100
        add
        sta.16 word
        sys p2_sc_str(word, number)
        sys p2_sc_right(number, u8 2, number)
        ret

; circle_line: the area of a circle of radius 2.5, pi read from a text.
circle_text:
        strset text, "2.5"
        sys p2_sc_strtof(text, &radius)
        strset text, "3.14159265"
        sys p2_sc_strtof(text, &pi)
        sys p2_sc_fmul(&radius, &radius, &area)
        sys p2_sc_fmul(&area, &pi, &area)
        strset circle_line, "r = "
        sys p2_sc_fstr(&radius, number)
        sys p2_sc_strcat(circle_line, number)
        strset text, ": area "
        sys p2_sc_strcat(circle_line, text)
        sys p2_sc_ftostr(&area, u8 0, u8 6, number)
        sys p2_sc_strcat(circle_line, number)
        strset text, " = "
        sys p2_sc_strcat(circle_line, text)
        sys p2_sc_ftostr(&area, u8 1, u8 5, number)
        sys p2_sc_strcat(circle_line, number)
        ret

; long_line: 2^31 unsigned, in hexadecimal and as a signed value.
long_text:
        ldi 1
        sta.32 big
        sys p2_sc_lshl(&big, u8 31, &big)
        strset long_line, "2^31 = "
        sys p2_sc_lstr(&big, number)
        sys p2_sc_strcat(long_line, number)
        strset text, " = "
        sys p2_sc_strcat(long_line, text)
        sys p2_sc_lhex(&big, number)
        sys p2_sc_strcat(long_line, number)
        strset text, ", signed "
        sys p2_sc_strcat(long_line, text)
        sys p2_sc_lstri(&big, number)
        sys p2_sc_strcat(long_line, number)
        ret

; A datagram "2.5" is answered "2.5 = 2.5e+000 ~ 2": the exact value, six
; significant digits in exponent form, and the value truncated to a long.
; A value beyond the float range (and only that could stop the formatter or
; the conversion) is answered "out of range".
on_data:
        sys p2_sc_sock_getdata(u16 255, data)
        sys p2_sc_strtof(data, &area)
        sys p2_sc_cfloat(&area, &small)
        lda.u8 small
        ldb.u8 #0
        cmp
        jnz out_of_range
        sys p2_sc_fstr(&area, reply)
        strset text, " = "
        sys p2_sc_strcat(reply, text)
        sys p2_sc_ftostr(&area, u8 1, u8 6, number)
        sys p2_sc_strcat(reply, number)
        strset text, " ~ "
        sys p2_sc_strcat(reply, text)
        sys p2_sc_lround(&area, &big)
        sys p2_sc_lstri(&big, number)
        sys p2_sc_strcat(reply, number)
        jmp send_reply
out_of_range:
        strset reply, "out of range"
send_reply:
        strset text, "\n"
        sys p2_sc_strcat(reply, text)
        sys p2_sc_sock_setdata(reply)
        sys p2_sc_sock_send
        ret
