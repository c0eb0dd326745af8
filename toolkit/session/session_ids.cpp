#include "toolkit/session/session_ids.h"

#include <unistd.h>

#include <cstring>
#include <limits>

#include "platform/host_lookup.h"
#include "platform/process_info.h"
#include "toolkit/session/session_state.h"
#include "toolkit/session/time_values.h"

namespace {


// The four bytes behind the 2-byte address family of the local host's resolved socket
// address, read in host order (for IPv4: the zero port and the first two address bytes).
// An unresolvable host name gives 0, which is as stable as any other value.
int32_t compute_host_number() {
  char name[256] = {};
  if (!tk_get_hostname(name, sizeof name)) return 0;
  name[std::strcspn(name, ".")] = '\0';
  name[64] = '\0';
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!tk_gethostbyname(name, &address, &length) || length < 6) return 0;
  int32_t number = 0;
  std::memcpy(&number, reinterpret_cast<const char*>(&address) + 2, 4);
  return number;
}

int64_t rank(const Session_Id& id) {
  const int64_t ms_part = ((id.microseconds % 1000000u) / 1000u) % 100u;
  return int64_t{id.serial % 100} + int64_t{id.process_id % 1000} * 100 + int64_t{id.host_number % 100} * 100000 +
         ms_part * 10000000;
}

}  // namespace

bool new_session_id(Session_Id* out) {
  if (out == nullptr) return false;
  if (g_session.ids.serial_counter > std::numeric_limits<int32_t>::max() - 2) g_session.ids.serial_counter = 0;
  g_session.ids.serial_counter += 2;
  const time_value now = current_time();
  *out = {g_session.ids.serial_counter, current_process_id(), session_host_number(),
          static_cast<uint32_t>(now.microseconds)};
  return true;
}

void set_session_serial_counter(int32_t value) { g_session.ids.serial_counter = value; }

int32_t session_host_number() {
  if (!g_session.ids.host_number_known) {
    g_session.ids.host_number = compute_host_number();
    g_session.ids.host_number_known = true;
  }
  return g_session.ids.host_number;
}

void set_session_host_number(int32_t value) {
  g_session.ids.host_number = value;
  g_session.ids.host_number_known = true;
}

bool session_ids_equal(const Session_Id& a, const Session_Id& b) {
  return a.serial == b.serial && a.process_id == b.process_id && a.host_number == b.host_number &&
         a.microseconds == b.microseconds;
}

int32_t compare_session_ids(const Session_Id* a, const Session_Id* b) {
  if (session_ids_equal(*a, *b)) return 0;
  // A request of a compatibility peer (serial -1) goes first; two of them tie.
  const bool a_compat = a->serial == -1;
  const bool b_compat = b->serial == -1;
  if (a_compat || b_compat) return (a_compat && !b_compat) ? 1 : -1;
  const bool a_odd = (a->serial & 1) != 0;
  const bool b_odd = (b->serial & 1) != 0;
  if (a_odd != b_odd) return a_odd ? 1 : -1;
  // Equal ranks would let both sides claim first place and reject each other for ever.
  return rank(*a) > rank(*b) ? 1 : -1;
}

bool session_id_is_none(const Session_Id& id) { return session_ids_equal(id, Session_Id{}); }

bool session_id_usable(const Session_Id& id) { return id.serial > 0 || id.serial == -1; }

bool get_current_session_id(Session_Id* out) {
  if (out == nullptr || session_id_is_none(g_session.ids.current)) return false;
  *out = g_session.ids.current;
  return true;
}

void set_current_session_id(const Session_Id* id) {
  g_session.ids.current = id != nullptr ? *id : Session_Id{};
  g_session.ids.abort_flag = 0;
}

void clear_current_session_id() {
  g_session.ids.current = {};
  g_session.ids.abort_flag = 0;
}

bool in_session() { return !session_id_is_none(g_session.ids.current); }

void set_abort_flag(int32_t value) { g_session.ids.abort_flag = value; }

int32_t abort_flag() { return g_session.ids.abort_flag; }
