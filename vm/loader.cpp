#include "vm/loader.h"

ProjectState project;

int init_tb_proj() { return PROJ_DAMAGED; }
