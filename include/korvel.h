/* korvel: speech and audio inference runtime, C interface. */
#ifndef KORVEL_H
#define KORVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KORVEL_BUILDING_LIBRARY)
#    define KORVEL_API __declspec(dllexport)
#  else
#    define KORVEL_API __declspec(dllimport)
#  endif
#else
#  define KORVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Versions */
KORVEL_API int korvel_abi_version(void);
KORVEL_API const char* korvel_build_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_H */
