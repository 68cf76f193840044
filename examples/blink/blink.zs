; blink: plays LED patterns on the status LEDs (channel 0), moving to the
; next pattern each time one ends; the MD button interrupts with a fast
; red flash.
.project "blink"

.var which, 1              ; pattern being played: 0, 1 or 2
.string pattern, 16

.event on_sys_init, on_init
.event on_pat, on_pattern_done
.event on_button_pressed, on_button

.const PATTERNS = 3

start:
        init_strings
        ret

on_init:
        sys p2_sc_pat_channel_s(u8 0)
        jmp play

; A pattern ended: take the next one.
on_pattern_done:
        lda.u8 which
        ldb.u8 #1
        add
        ldb.u8 #PATTERNS
        modu
        sta.8 which
play:
        lda.u8 which
        ldb.u8 #1
        cmp
        jz second
        ldb.u8 #2
        cmp
        jz third
        strset pattern, "R-R-R-G-G-G-"       ; slow red, then green
        jmp go
second: strset pattern, "*B-B-B-B-"          ; both LEDs, fast
        jmp go
third:  strset pattern, "**RG-RG-RG-RG-"     ; alternating, faster
go:     sys p2_sc_pat_play(pattern, u8 0)
        ret

on_button:
        strset pattern, "**R-R-R-R-"
        sys p2_sc_pat_play(pattern, u8 1)
        ret
