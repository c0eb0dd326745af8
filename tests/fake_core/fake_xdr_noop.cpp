// The do-nothing XDR routine the callback records point at, for test executables that do
// not link the XDR library.
#include "toolkit/xdr/call_xdr.h"

bool_t xdr_noop(XDR*, void*) { return 1; }
