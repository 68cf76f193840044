#include "vm/pcode.h"

#include "vm/user_buffer.h"

PcodeState pcode;

uint32_t get_user_buff_size() { return USER_BUFF_SIZE; }

void init_pcode() {}

int exec_pcode(int, int) { return PCODE_INVALID; }
