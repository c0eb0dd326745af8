// The few coders of the XDR layer that the client core refers to.
#include <cstdlib>
#include <cstring>

#include "platform/kit.h"
#include "toolkit/client/revcall_handlers.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/xdr_binding.h"

namespace {
// Supplies just enough of the coding layer to link and to free records. The payload coders succeed
// without touching the stream, three record coders refuse, and the getters return one fixed coder
// whatever number they get. Binding lookups pass through the provider set last. The bounded string
// coder is the one that moves real data.
xdr_binding_provider g_provider = nullptr;
rpc_reply_record g_reply{};
}  // namespace

void xdr_set_binding_provider(xdr_binding_provider provider) { g_provider = provider; }
const xdr_type_binding* xdr_binding_for_type(int32_t type_index) {
  // The provider is asked for the indexes 0 to 20 only, and until one is set the answer is null.
  if (g_provider == nullptr || type_index < 0 || type_index > 20) return nullptr;
  return g_provider(type_index);
}

bool_t xdr_call_args(XDR*, void*, int32_t) { return 1; }
bool_t xdr_call_result(XDR*, void*, int32_t) { return 1; }
bool_t xdr_revcall_args(XDR*, void*, int32_t) { return 1; }
bool_t xdr_revcall_result(XDR*, void*, int32_t) { return 1; }

// Free mode only: releases a request record whose arguments came from getmem.
bool_t xdr_client_to_server_in16(XDR* xdrs, rpc_call_record** call) {
  // Encoding and decoding also report success here, without any effect.
  if (xdrs->x_op != XDR_FREE || call == nullptr || *call == nullptr) return 1;
  // The arguments go first, because their pointer is stored in the record.
  getmem_free((*call)->args);
  getmem_free(*call);
  *call = nullptr;
  return 1;
}
bool_t xdr_server_to_client_in16(XDR*, rpc_call_record**) { return 0; }
bool_t xdr_server_to_client_out16(XDR*, rpc_reply_record**) { return 0; }
bool_t xdr_client_to_server_out16(XDR*, rpc_reply_record**) { return 0; }

xdr_record_routine xdr_server_to_client_in16top(int32_t) {
  return reinterpret_cast<xdr_record_routine>(xdr_server_to_client_in16);
}
xdr_record_routine xdr_server_to_client_out16top(int32_t) {
  return reinterpret_cast<xdr_record_routine>(xdr_server_to_client_out16);
}
xdr_record_routine xdr_client_to_server_in16top(int32_t) {
  return reinterpret_cast<xdr_record_routine>(xdr_client_to_server_in16);
}
xdr_record_routine xdr_client_to_server_out16top(int32_t) {
  return reinterpret_cast<xdr_record_routine>(xdr_client_to_server_out16);
}

bool_t xdr_bounded_string(XDR* xdrs, char** text, uint32_t maximum) {
  if (xdrs->x_op == XDR_FREE) {
    std::free(*text);
    *text = nullptr;
    return 1;
  }
  u_int len = 0;
  if (xdrs->x_op == XDR_ENCODE) {
    if (*text == nullptr) return 0;
    len = static_cast<u_int>(std::strlen(*text));
  }
  // Codes the length in either direction. When decoding, the limit is checked before the length is
  // used to allocate.
  if (!xdr_u_int(xdrs, &len) || len > maximum) return 0;
  // The extra zeroed byte terminates the text, since xdr_opaque copies just len bytes. If that
  // copy fails, the buffer stays in *text for the caller to free.
  if (xdrs->x_op == XDR_DECODE) {
    *text = static_cast<char*>(std::calloc(len + 1, 1));
    if (*text == nullptr) return 0;
  }
  return xdr_opaque(xdrs, *text, len);
}

rpc_reply_record* call_TkParameterFilter_func(rpc_call_record*) { return &g_reply; }
rpc_reply_record* call_TkParameterAction_func(rpc_call_record*) { return &g_reply; }
