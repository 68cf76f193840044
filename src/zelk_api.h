// The host layer's services to the layers above it (the port boundary): lock,
// threads, time, the start-up and closing of the host services, and the
// process services. The device families' own drivers are in their headers
// beside this one (src/io.h, src/uart.h, src/lcd.h, ...).
#pragma once

#include <atomic>
#include <cstdint>

// The global lock: one recursive process-wide mutex, the portable runtime's
// interrupt mask. sys_tick_int_disable/enable are its names for it.
int zelk_api_mutex_init();  // 1 on success; logs and returns 0 on failure
void zelk_api_mutex_lock();
void zelk_api_mutex_unlock();
void sys_tick_int_disable();
void sys_tick_int_enable();

// Starts entry() on a new thread (neither detached nor joined); 1 or 0.
int zelk_api_create_thread(void (*entry)());

// A thread's wake-up: the owner sleeps in zelk_api_wait, any thread wakes it
// with zelk_api_wake. The owner reads the count before it looks for work and
// passes it to the wait, which then returns at once if a wake came between
// the look and the sleep; a waker that finds the owner awake costs no system
// call.
struct ZelkWake {
  ZelkWake();
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> sleeping{0};
  int fd;  // eventfd, written only while the owner sleeps
};
void zelk_api_wake(ZelkWake& w);
inline uint32_t zelk_api_wake_count(const ZelkWake& w) { return w.count.load(); }
// Sleeps until a wake after `seen`, until one of the `nfds` descriptors is
// readable, or for timeout_ms (negative: no limit).
void zelk_api_wait(ZelkWake& w, uint32_t seen, int timeout_ms, const int* fds = nullptr, unsigned nfds = 0);
// The same, after looking for the wake for up to spin_us (0: none) without sleeping:
// for a wait that another thread ends within microseconds, a sleep and its
// wake-up would take longer than the wait.
void zelk_api_wait_spinning(ZelkWake& w, uint32_t seen, unsigned spin_us, int timeout_ms, const int* fds = nullptr,
                            unsigned nfds = 0);

void zelk_api_sleep(unsigned ms);
void zelk_api_idle();  // 1 ms
void zelk_api_nanosleep(unsigned n);
uint32_t zelk_api_get_time();  // monotonic milliseconds, wrapping

// Holds the global lock for the life of the guard.
struct GlobalLock {
  GlobalLock() { sys_tick_int_disable(); }
  ~GlobalLock() { sys_tick_int_enable(); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
};

// --- Start-up and restart of the host services (callers: start-up and
// zelk_api_reboot). The display's clear_lcd and close_lcd: src/lcd.h.
int zelk_api_pinmap_open();  // pin map file; always 1
int zelk_api_led_init();     // 1 on success
int zelk_api_beep_init();
int zelk_api_gpio_init();
void zelk_api_led_close();
void zelk_api_beep_close();
void zelk_api_network_close();
void zelk_api_uart_reset_list();  // serial port descriptor list
void zelk_api_uart_close_all();
void zelk_api_dbg_comm_reset();  // debug terminal list
void zelk_api_dbg_comm_close();

// --- Devices
// Keypad button labels; nothing to label on this board.
void zelk_api_keypad_set_button_label(uint8_t index, const char* text);
// The Ethernet link: 1 up, 0 down (the OS loop's link check).
uint8_t zelk_api_network_get_link_state();
// The HTTP flag of a socket (the buffer pool sizes HTTP sockets apart).
uint32_t zelk_api_network_is_http(uint8_t socket);

// --- Process services (caller: the sys object)
// Runs path with argv (null-terminated) and envp (inherited when its first
// entry is null) and waits for it; the child's id, or negative when the fork
// failed.
int zelk_api_exec(const char* path, char* const argv[], char* const envp[]);
// Runs command through the shell and keeps its output lines; the count.
uint32_t zelk_api_exec_with_result(const char* command);
// Copies line index of the last output (zero-terminated, at most 256 bytes)
// to dst; leaves dst as it is when there is no such line.
void zelk_api_exec_result(uint32_t index, char* dst);
// n characters of the 62-character alphanumeric alphabet as 16-bit values,
// then a 16-bit zero: dst holds n + 1.
void zelk_api_gen_random(uint16_t* dst, uint32_t n);
// Copies min(max, 13) characters of the serial number (stopping at its zero);
// returns min(max, 13).
uint32_t zelk_api_get_serial_number(char* dst, uint32_t max);
// Restarts the process in place; returns only when that failed.
void zelk_api_reboot();
