; hello: counts the system timer's half-second events and prints the count
; with the debug print (shown by the development environment when the
; project is built with .debug and run under the monitor).
.project "hello"

.var ticks, 2              ; timer events so far
.string number, 5          ; ticks in decimal
.string line, 32           ; "tick " + number

.event on_sys_init, on_init
.event on_sys_timer, on_timer

; Start-up code runs first, from code address 0.
start:
        init_strings
        ret

on_init:
        strset line, "hello, world"
        sys p2_sc_sys_debugprint(line)
        ret

on_timer:
        lda.u16 ticks
        ldb.u8 #1
        add
        sta.16 ticks
        sys p2_sc_str(ticks, number)
        strset line, "tick "
        sys p2_sc_strcat(line, number)
        sys p2_sc_sys_debugprint(line)
        ret
