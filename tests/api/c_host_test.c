/* A C99 host compiled against the public header, linked with the shared library. */
#include <stdio.h>
#include <string.h>

#include "korvel.h"

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  CHECK(korvel_abi_version() == 512);
  CHECK(strcmp(korvel_build_version(), "0.8.1") == 0);
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("c host: all checks passed\n");
  return 0;
}
