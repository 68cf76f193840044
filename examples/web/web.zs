; web: an HTTP server on port 8080 (sockets 1-4) serving a page with
; dynamic content (uptime and visit counter written by code blocks in the
; page), a form that posts a message back to the page, an image and a
; page for missing files.
.project "web"

.var ticks, 2              ; half-seconds since start
.var visits, 2
.var sock, 1               ; socket being set up
.var granted, 2
.var is_post, 1
.var ptr, 4                ; sanitize: next character
.var left, 1               ; sanitize: characters left
.string number, 5
.string ports, 8
.string message, 64        ; the last posted form body

.event on_sys_init, on_init
.event on_sys_timer, on_timer

.const FIRST_SOCKET = 1
.const LAST_SOCKET = 4

; Every file of www/: index.html and 404.html (served for pages that do not
; exist) with their code blocks, and logo.png.
.files "www"

start:
        init_strings
        strset message, "(none yet)"
        ret

; Sockets 1 to 4 serve HTTP on port 8080.
on_init:
        strset ports, "8080"
        lda.u8 #FIRST_SOCKET
        sta.8 sock
next_socket:
        sys p2_sc_sock_num_set(sock)
        sys p2_sc_sock_protocol_s(u8 1)       ; TCP
        sys p2_sc_sock_inconmode_s(u8 3)      ; relayed connections from anyone
        sys p2_sc_sock_httpportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 5, &granted)
        sys p2_sc_sock_txbuffrq(u16 1, &granted)
        sys p2_sc_sock_varbuffrq(u16 1, &granted)
        sys p2_sc_sock_tx2buffrq(u16 1, &granted)
        lda.u8 sock
        ldb.u8 #1
        add
        sta.8 sock
        ldb.u8 #LAST_SOCKET
        cmp
        jlo next_socket
        jz next_socket
        sys p2_sc_sys_buffalloc
        ret

on_timer:
        lda.u16 ticks
        ldb.u8 #1
        add
        sta.16 ticks
        ret

; Page code: counts this visit and writes the count into the page.
count_visit:
        lda.u16 visits
        ldb.u8 #1
        add
        sta.16 visits
        sys p2_sc_str(visits, number)
        sys p2_sc_sock_setdata(number)
        sys p2_sc_sock_send
        ret

; Page code: keeps the body of a POST (the form's "msg=..." text).
take_post:
        sys p2_sc_sock_httprqtype_g(&is_post)
        lda.u8 is_post
        ldb.u8 #0
        cmp
        jz no_post
        sys p2_sc_sock_gethttprqstring(u8 64, message)
        call sanitize
no_post:
        ret

; Replaces the characters HTML would read as markup, so that the posted
; text is shown as text.
sanitize:
        ldi message + 2
        sta.32 ptr
        lda.u8 message
        sta.8 left
check:  lda.u8 left
        ldb.u8 #0
        cmp
        jz done
        lda.u8 [ptr]
        ldb.u8 #'<'
        cmp
        jz replace
        ldb.u8 #'>'
        cmp
        jz replace
        ldb.u8 #'&'
        cmp
        jz replace
        ldb.u8 #'"'
        cmp
        jnz advance
replace:
        lda.u8 #'_'
        sta.8 [ptr]
advance:
        lda.32 ptr
        ldb.u8 #1
        add
        sta.32 ptr
        lda.u8 left
        ldb.u8 #1
        sub
        sta.8 left
        jmp check
done:   ret
