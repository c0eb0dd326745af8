// The runtime's load point: the process-wide folder from which the program's modules and
// manifests are taken. Set once the module folders are known; empty until then.
#pragma once

#include <string>

void rtl_set_loadpoint(const std::u16string& folder);
// The load point, or the empty text when none is set.
std::u16string rtl_get_loadpoint_w();
// Forgets the load point (tests).
void rtl_reset_loadpoint();
