// Interchange formats of "export.model": the host's export type of each format name and
// the extensions the host may add to the path it writes.
#pragma once

#include <array>
#include <string_view>

#include "toolkit/vocabulary/tk_types.h"

inline constexpr intf3d_export_type kIntf3dExportStep = 1;
inline constexpr intf3d_export_type kIntf3dExportIges = 4;
inline constexpr intf3d_export_type kIntf3dExportParasolid = 12;
inline constexpr intf3d_export_type kIntf3dExport3mf = 23;

struct ExportFormat {
  std::string_view name;
  intf3d_export_type type;
  std::array<std::string_view, 2> extensions;  // tried in order; empty entries are unused
};

inline constexpr std::array<ExportFormat, 4> kExportFormats{{
    {"step", kIntf3dExportStep, {".stp", ".step"}},
    {"iges", kIntf3dExportIges, {".igs", ".iges"}},
    {"parasolid", kIntf3dExportParasolid, {".x_t", ".x_b"}},
    {"3mf", kIntf3dExport3mf, {".3mf", ""}},
}};

// Extensions removed from a requested path, in the order they are tried, whatever the format.
inline constexpr std::array<std::string_view, 7> kStrippedExtensions{".step", ".stp", ".iges", ".igs",
                                                                     ".x_t",  ".x_b", ".3mf"};
