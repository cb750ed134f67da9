/* Example host: uses only the public C interface of korvel. */
#include <stdio.h>

#include "korvel.h"

/* Names model specifications use beside the short task names. */
static const char* const kOtherSpecNames[] = {"music", "sfx", "edit", "audio_generation",
                                              "clone", "design", "speaker"};

static void print_spec_name(const char* spec_name) {
  const char* task = korvel_task_from_spec_name(spec_name);
  printf("  %-17s -> %s\n", spec_name, task != NULL ? task : "(not a specification name)");
}

int main(int argc, char** argv) {
  size_t i;
  size_t count = korvel_task_count();
  (void)argc;
  (void)argv;
  printf("korvel %s (ABI %d)\n", korvel_build_version(), korvel_abi_version());

  printf("tasks (%zu):\n", count);
  for (i = 0; i < count; ++i) printf("  %2zu %s\n", i, korvel_task_name(i));

  printf("specification names:\n");
  for (i = 0; i < count; ++i) print_spec_name(korvel_task_name(i));
  for (i = 0; i < sizeof kOtherSpecNames / sizeof kOtherSpecNames[0]; ++i) print_spec_name(kOtherSpecNames[i]);
  return 0;
}
