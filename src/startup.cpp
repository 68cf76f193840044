// The process shell: options, working directory, host start-up order and the runtime's start.
#include "src/startup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/crash.h"
#include "src/dbg_comm.h"
#include "src/exec.h"
#include "src/fd.h"
#include "src/lcd.h"
#include "src/led.h"
#include "src/lfd.h"
#include "src/log.h"
#include "src/lsock.h"
#include "src/network.h"
#include "src/ppp.h"
#include "src/restart.h"
#include "src/serial_number.h"
#include "src/wifi.h"
#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_dbg_comm.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_lcd.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_pat.h"
#include "zelk/OS_API/src/os_api_ppp.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_serial.h"
#include "zelk/OS_API/src/os_api_timer.h"
#include "zelk/OS_API/src/os_api_wln.h"

namespace {

constexpr const char* kVersion = "0.3.17";
constexpr const char* kBuildDate = "Dec 28 2020";
constexpr const char* kBuildTime = "04:15:32";
constexpr const char* platforms[] = {"Linux", "KVRB", "NRVD305"};
constexpr int kPlatform = 1;

// Created owner-only: a directory of mode 0 could not be entered by a
// runtime that is not root.
constexpr mode_t kWorkingDirMode = 0700;

// A substring match, not an equality test: an argument with further text around the option name
// also counts.
bool holds_option(const char* arg, const char* option) { return std::strstr(arg, option) != nullptr; }

}  // namespace

const char* zelk_api_get_option(int argc, char** argv, const char* option) {
  if (argc == 3 && holds_option(argv[1], option)) return argv[2];
  if (argc == 5) {
    if (holds_option(argv[1], option)) return argv[2];
    if (holds_option(argv[3], option)) return argv[4];
  }
  return nullptr;
}

int zelk_api_command_line_reply(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: zelk [--working-dir DIR] [--baudrate RATE]\n"
        "Runs the project in the flash image file \"flash\" of DIR (created when missing;\n"
        "default: the current directory). --baudrate serves the monitor protocol on the\n"
        "debug line at RATE. Arguments go in pairs; any other count is ignored as a whole.\n"
        "Logs go to the system journal (ZELK_LOG_STDERR=1: also to standard error).\n");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zelk %s (Linux Zelk, %s)\n", kVersion, platforms[kPlatform]);
    return 0;
  }
  if (argc != 1 && argc != 3 && argc != 5) {
    std::fprintf(stderr, "zelk: the arguments are ignored: the command line takes --working-dir DIR and --baudrate RATE in pairs\n");
  } else {
    for (int i = 1; i + 1 < argc; i += 2)
      if (!holds_option(argv[i], "--working-dir") && !holds_option(argv[i], "--baudrate"))
        std::fprintf(stderr, "zelk: '%s %s' ignored: not --working-dir or --baudrate\n", argv[i], argv[i + 1]);
  }
  return -1;
}

int zelk_api_set_working_dir(const char* dir) {
  if (dir != nullptr) {
    // opendir serves as the test for an existing directory. mkdir creates just the last component,
    // so a path whose parent is missing fails here.
    if (DIR* d = opendir(dir)) {
      closedir(d);
    } else if (mkdir(dir, kWorkingDirMode) != 0) {
      ZLOG_ERR("[zelk] Create WDir '%s': %m", dir);
      return 0;
    }
    if (chdir(dir) != 0) {
      ZLOG_ERR("[zelk] Set WDir '%s': %m", dir);
      return 0;
    }
  }
  char cwd[4096];
  ZLOG_INFO("[zelk] WDir '%s'", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  return 1;
}

int zelk_api_start(int argc, char** argv) {
  zelk_api_install_crash_handlers();
  const char* working_dir = zelk_api_get_option(argc, argv, "--working-dir");
  zelk_api_dbg_comm_reset();
  // --baudrate serves the monitor protocol on the debug line at that rate.
  if (const char* rate = zelk_api_get_option(argc, argv, "--baudrate")) {
    dvc_tty_add(DBG_TTY_PATH, static_cast<uint32_t>(std::strtoul(rate, nullptr, 10)), DBG_TTY_DEFAULT_RATE);
  }
  zelk_api_save_argv(argv);
  ZLOG_INFO("[zelk] Linux Zelk %s", kVersion);
  ZLOG_DEBUG("[zelk] Build: %s %s UTC for %s(%d)", kBuildDate, kBuildTime, platforms[kPlatform], kPlatform);
  zelk_api_install_profiling_exit_handler();
  // The host drivers that report upwards are told where.
  zelk_api_lcd_report_font_height(os_api_lcd_font_loaded);
  zelk_api_ppp_report_links(os_api_ppp_link_changed);
  zelk_api_led_show(&pat_state.os_api_led_red, &pat_state.os_api_led_green);
  zelk_api_wifi_report_to(&wln_wifi_reports);
  clear_lcd();
  zelk_api_uart_reset_list();

  return zelk_api_set_working_dir(working_dir) && zelk_api_pinmap_open() && zelk_api_mutex_init() &&
         zelk_api_led_init() && zelk_api_serial_number_init() && zelk_api_beep_init() &&
         zelk_api_gpio_init() && zelk_api_fd_init() && initialize_linux_flash_disk() &&
         initialize_lsock() && initialize_ppp() && zelk_api_exec_table_alloc();
}

void zelk_api_run() {
  os_api_io_init();
  os_api_flash_init();  // an image that cannot be stored is logged; the runtime runs on
  os_api_serial_init();
  os_api_timer_init();
  os_api_lsock_initialize_buffers();
  os_api_lsock_initialize_properties();
  zelk_api_network_allow();  // only the running runtime opens packet sockets
  zelk_api_wifi_allow();     // ... and runs the Wi-Fi tools
  dbg_comm_init();
  os_api_proc1();
}
