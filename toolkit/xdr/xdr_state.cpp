/*
 * Defines the layer's one state record and resets it by whole assignment.
 */
#include "toolkit/xdr/xdr_state.h"

constinit xdr_layer_state g_xdr{};

void reset_xdr_state() { g_xdr = xdr_layer_state{}; }
