/*
 * Holds one process-wide integer behind a getter and a setter.
 */
#include "platform/run_mode.h"

namespace {
int32_t g_run_mode = 0;
}

int32_t get_run_mode() { return g_run_mode; }
void set_run_mode(int32_t mode) { g_run_mode = mode; }
