/* The host's --threads option, read as every korvel program reads it. */
#ifndef KORVEL_EXAMPLE_THREAD_OPTION_H
#define KORVEL_EXAMPLE_THREAD_OPTION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A number from 1 to 4096: returns 0 and stores it in `threads`; otherwise
 * returns 1 and writes what is wrong into `error` (always terminated). */
int host_parse_threads(const char* text, int32_t* threads, char* error, size_t error_size);

/* The default: every CPU the process may run on. */
int32_t host_default_threads(void);

#ifdef __cplusplus
}
#endif

#endif
