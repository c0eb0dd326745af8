/*
 * Answers every query as if nothing were installed, unless another query table has been set. The
 * table in use is one atomic pointer where null means the built-in object, so a table that is set
 * must outlive every use of the returned reference.
 */
#include "connect/bootstrap/framework/installer_query.h"

#include <atomic>

namespace {

// No Windows Installer on this platform: no product is related to any upgrade code.
class no_installer final : public installer_queries {
 public:
  uint32_t enum_related_products(const char16_t*, uint32_t, uint32_t, char16_t* product_code) override {
    if (product_code != nullptr) product_code[0] = u'\0';
    return kInstallerNoMoreItems;
  }
  int32_t get_component_path(const char16_t*, const char16_t*, char16_t* path, uint32_t* path_units) override {
    // Tests the caller's size before the next statement zeroes it; a zero-sized buffer is not
    // written.
    if (path != nullptr && path_units != nullptr && *path_units > 0) path[0] = u'\0';
    if (path_units != nullptr) *path_units = 0;
    return kInstallStateUnknown;
  }
};

no_installer g_production;
std::atomic<installer_queries*> g_installed{nullptr};

}  // namespace

installer_queries& get_installer_queries() {
  installer_queries* q = g_installed.load();
  return q != nullptr ? *q : g_production;
}

void set_installer_queries(installer_queries* queries) { g_installed.store(queries); }
