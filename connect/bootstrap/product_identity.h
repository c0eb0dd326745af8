// The process-wide product identity of the bootstrap: the current product identity (the
// upgrade code under which the agent's installer product is looked up) and the installer
// component code whose path names the agent's folder. The manifest set-up overwrites both
// with the installation's own non-zero ids.
#pragma once

#include "connect/bootstrap/uuid16.h"

// {0F35B609-4CF9-43BA-8AF9-A451665B0C5A}, {5496400D-D980-43F8-A903-F98D7AB639F9},
// {1FEBFCD6-0C29-4C90-8358-C748587D2C4F}: the identities of kinds 0, 1 and 2.
extern const uuid16 kAppIdentityKind0;
extern const uuid16 kAppIdentityKind1;
extern const uuid16 kAppIdentityKind2;
// {945FDCA8-CEF0-4976-8FCA-885B7AF88326}: the installer component code at start.
extern const uuid16 kDefaultInstallerComponentCode;

uuid16 current_product_identity();
void set_current_product_identity(const uuid16& id);
uuid16 installer_component_code();
void set_installer_component_code(const uuid16& id);
// Sets the identity of kind 0, 1 or 2 and answers true; any other kind changes nothing.
bool select_app_identity(int kind);
// Back to the start values: zero identity, default component code (tests).
void reset_product_identity();
