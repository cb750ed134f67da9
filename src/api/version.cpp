/*
 * Reports the ABI number and build version as fixed constants.
 */
#include "korvel.h"

extern "C" {

KORVEL_API int korvel_abi_version(void) { return 512; }

KORVEL_API const char* korvel_build_version(void) { return "0.8.1"; }
}
