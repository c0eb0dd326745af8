// A table of installed products standing in for the Windows Installer queries.
#pragma once

#include <string>
#include <vector>

#include "connect/bootstrap/framework/installer_query.h"

struct installer_row {
  std::u16string upgrade_code;    // braced
  std::u16string product_code;    // braced
  std::u16string component_code;  // braced
  int32_t state;
  std::u16string path;
};

class installer_fake : public installer_queries {
 public:
  // Installed for the fake's lifetime.
  explicit installer_fake(std::vector<installer_row> rows);
  ~installer_fake() override;

  uint32_t enum_related_products(const char16_t* upgrade_code, uint32_t reserved, uint32_t index,
                                 char16_t* product_code) override;
  int32_t get_component_path(const char16_t* product_code, const char16_t* component_code, char16_t* path,
                             uint32_t* path_units) override;

  // What was asked, in order.
  std::vector<std::u16string> upgrade_codes_asked;
  std::vector<std::u16string> components_asked;

 private:
  std::vector<installer_row> rows_;
};
