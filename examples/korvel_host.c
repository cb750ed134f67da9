/* Example host: uses only the public C interface of korvel. */
#include <stdio.h>

#include "korvel.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  printf("korvel %s (ABI %d)\n", korvel_build_version(), korvel_abi_version());
  return 0;
}
