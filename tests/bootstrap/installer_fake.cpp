/*
 * Answers the installer queries from a fixed table of rows and records each code asked about.
 * Constructing the fake registers it as the query object and destroying it registers null, so two
 * fakes must not overlap in lifetime. Both queries scan the rows in table order.
 */
#include "installer_fake.h"

installer_fake::installer_fake(std::vector<installer_row> rows) : rows_(std::move(rows)) {
  set_installer_queries(this);
}

installer_fake::~installer_fake() { set_installer_queries(nullptr); }

uint32_t installer_fake::enum_related_products(const char16_t* upgrade_code, uint32_t, uint32_t index,
                                               char16_t* product_code) {
  upgrade_codes_asked.emplace_back(upgrade_code);
  uint32_t seen = 0;
  for (const installer_row& row : rows_) {
    if (row.upgrade_code != upgrade_code) continue;
    // Counts matching rows only: index 1 gives the second row with this upgrade code, wherever it
    // stands.
    if (seen++ != index) continue;
    if (row.product_code.size() >= kProductCodeUnits) return 1627;  // a failing call
    std::copy(row.product_code.begin(), row.product_code.end(), product_code);
    product_code[row.product_code.size()] = u'\0';
    return kInstallerSuccess;
  }
  return kInstallerNoMoreItems;
}

int32_t installer_fake::get_component_path(const char16_t* product_code, const char16_t* component_code,
                                           char16_t* path, uint32_t* path_units) {
  components_asked.emplace_back(component_code);
  for (const installer_row& row : rows_) {
    if (row.product_code != product_code || row.component_code != component_code) continue;
    if (row.state != kInstallStateLocal) return row.state;
    // On entry *path_units is the buffer's capacity, terminator included; on success it becomes
    // the length without it.
    if (row.path.size() >= *path_units) return kInstallStateMoreData;
    std::copy(row.path.begin(), row.path.end(), path);
    path[row.path.size()] = u'\0';
    *path_units = static_cast<uint32_t>(row.path.size());
    return kInstallStateLocal;
  }
  return kInstallStateUnknown;
}
