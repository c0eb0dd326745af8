// Placeholder for the host connection road: no host session can be found yet, so the
// worker reports the connection failure and exits. Replaced by the connection road.
#include "toolkit/api/toolkit.h"

TkError TkHostConnect(const char*, const char*, const char*, const char*, tk_boolean, int32_t,
                      tk_boolean* random_choice, peer_handle* p_handle) {
  if (random_choice != nullptr) *random_choice = 0;
  if (p_handle != nullptr) *p_handle = peer_handle{-1, -1};
  return TK_E_NOT_FOUND;
}
