// The Windows Installer queries that locate an installed product's component: the
// products related to an upgrade code, and the path of an installed component of one
// product. Codes are brace-wrapped id texts ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}").
// This platform has no Windows Installer: the production queries report that there are no
// more products. Tests install a query table of their own.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of the related-product enumeration.
constexpr uint32_t kInstallerSuccess = 0;
constexpr uint32_t kInstallerNoMoreItems = 259;
// Install states of a component.
constexpr int32_t kInstallStateLocal = 3;
constexpr int32_t kInstallStateUnknown = -1;
constexpr int32_t kInstallStateMoreData = -3;
// A product code buffer: 38 characters and the terminator.
constexpr size_t kProductCodeUnits = 39;

class installer_queries {
 public:
  virtual ~installer_queries() = default;
  // The product related to the upgrade code at index: kInstallerSuccess with the product
  // code written into product_code (kProductCodeUnits units, terminated), or another
  // result (kInstallerNoMoreItems past the last one).
  virtual uint32_t enum_related_products(const char16_t* upgrade_code, uint32_t reserved, uint32_t index,
                                         char16_t* product_code) = 0;
  // The install state of the component of the product; for kInstallStateLocal the
  // component's path, terminated, in path (*path_units units on entry; its length on
  // return). A path that does not fit answers kInstallStateMoreData.
  virtual int32_t get_component_path(const char16_t* product_code, const char16_t* component_code, char16_t* path,
                                     uint32_t* path_units) = 0;
};

// The queries in use: the ones installed last, else the production ones.
installer_queries& get_installer_queries();
// Installs queries (not owned; nullptr restores the production ones).
void set_installer_queries(installer_queries* queries);
