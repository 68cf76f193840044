// Every object's defaults at VM start (caller: p2_proc2_start, before the
// application's initialisation code runs). Declared here, where the VM
// calls them; each object's own file defines its own, in the portable
// runtime (zelk/OS_API/src/) or with its system calls (zelk/ST_ZELK/).
#pragma once

void ser_proc2_defaults();
void io_proc2_defaults();
void sock_proc2_defaults();
void net_proc2_defaults();
void lcd_proc2_defaults();
void fd_proc2_defaults();
void kp_proc2_defaults();
void wln_proc2_defaults();
void ssi_proc2_defaults();
void ppp_proc2_defaults();
void stor_proc2_defaults();
void romfile_proc2_defaults();
void buffers_proc2_defaults();
