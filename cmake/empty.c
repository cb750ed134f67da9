/* The shared library is built from korvel_core; this unit only gives it a source. */
