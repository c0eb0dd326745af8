// Where the running program lies: the runtime's module-path override, which stands for
// the program's path when it is set, and the path of the process image.
#pragma once

#include <cstddef>
#include <string>

// Longest override or load point the runtime hands out, in units, terminator included.
constexpr size_t kRuntimePathUnits = 261;

void rtl_set_module_path_w(const std::u16string& path);
// The override, or the empty text when none is set.
std::u16string rtl_get_module_path_w();
void rtl_reset_module_path();

// Full path of the process image; empty when it cannot be found.
std::u16string get_process_image_path();
// Replaces where the process image path comes from (tests); nullptr restores the real one.
using image_path_source = std::u16string (*)();
void set_process_image_path_source(image_path_source source);
