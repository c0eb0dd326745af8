/*
 * Answers the session layer's questions about payload coding and services from one installed
 * table, held here as a bare pointer. The getters go through the same row search, so they agree on
 * which row serves an interface and version. The callback question reads the marks instead and
 * falls back to 1 whenever the table cannot tell.
 */
#include "toolkit/session/payload_coders.h"

#include "platform/kit_diag.h"

namespace {

// The table the layer above installed; read only.
const payload_coder_table* g_table = nullptr;

}  // namespace

void set_payload_coders(const payload_coder_table* table) { g_table = table; }

const payload_coder_table* get_payload_coders() { return g_table; }

const payload_coder_entry* find_payload_coders(int32_t interface_number, int32_t interface_version) {
  if (g_table == nullptr) return nullptr;
  for (const payload_coder_entry& e : g_table->interfaces) {
    if (e.in_use != 0 && e.interface_number == interface_number && e.interface_version == interface_version) return &e;
  }
  return nullptr;
}

xdr_routine_getter get_xdr_gen_fcn_req(int32_t interface_number, int32_t interface_version) {
  const payload_coder_entry* e = find_payload_coders(interface_number, interface_version);
  return e == nullptr ? nullptr : e->request_getter;
}

xdr_routine_getter get_xdr_gen_fcn_reply(int32_t interface_number, int32_t interface_version) {
  const payload_coder_entry* e = find_payload_coders(interface_number, interface_version);
  return e == nullptr ? nullptr : e->reply_getter;
}

service_fcn_gen service_fcn_generator(int32_t interface_number, int32_t interface_version) {
  const payload_coder_entry* e = find_payload_coders(interface_number, interface_version);
  if (e == nullptr) {
    comm_log_printf("service_fcn_generator", "Function not found \n");
    return nullptr;
  }
  return e->service_generator;
}

int32_t procedure_may_call_back(int32_t interface_number, int32_t function_number) {
  if (interface_number == 4) return 1;
  // Interfaces 2 and 12 both give product 2 and share its marks. A negative interface gives a
  // negative remainder, which the next test catches before it can index the arrays.
  const int32_t product = interface_number % 10;
  if (product < 0 || product >= kPayloadProductCount || g_table == nullptr) return 1;
  const callback_mark* marks = g_table->callback_marks[product];
  if (marks == nullptr || function_number < 0 || function_number >= g_table->callback_mark_count[product]) return 1;
  const callback_mark& m = marks[function_number];
  // The stored number must equal the index, so a set mark filed under the wrong function is
  // ignored.
  return (m.mark != 0 && m.function_number == function_number) ? 0 : 1;
}
