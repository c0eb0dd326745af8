// The do-nothing XDR routine the callback records point at, and no XDR bindings (the
// stubs release nothing after a failed exchange), for test executables that do not link
// the XDR library.
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/xdr_binding.h"

bool_t xdr_noop(XDR*, void*) { return 1; }
const xdr_type_binding* xdr_binding_for_type(int32_t) { return nullptr; }
