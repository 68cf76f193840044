#include "src/log.h"

int main() {
  ZLOG_INFO("[zelk] Linux Zelk 0.3.17");
  return 0;
}
