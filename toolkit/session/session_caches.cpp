// The caches of cancelled requests and aborted sessions: each entry lives an hour, each
// cache holds at most kSessionCacheMaxEntries (the oldest entry goes first).
#include "toolkit/session/session_messages.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/clock.h"
#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/vocabulary/session_texts.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/session/session_messages_state.h"
#include "toolkit/session/session_state.h"

namespace session_messages_detail {

// Remembers cancelled requests and aborted sessions in two singly linked lists, held with their
// counts in g_session.messages. New entries go to the tail, so the head is the oldest. Adding
// first searches for the same key, and that search also frees expired entries it passes, so no
// timer is needed. The lists own their entries, which come from getmem and go back through
// getmem_free.
struct cancel_entry {
  int32_t request_id;
  PeerChannelAddress address;
  time_value deadline;
  cancel_entry* next;
};

// Keyed by the full session id. The reason is the one given when the id was first added.
struct abort_entry {
  Session_Id id;
  int32_t reason;
  time_value deadline;
  abort_entry* next;
};

}  // namespace session_messages_detail

using namespace session_messages_detail;

namespace {

constexpr int32_t kCacheLifetimeSeconds = 3600;

void hour_deadline(time_value* deadline) {
  const time_value budget{kCacheLifetimeSeconds, 0};
  make_deadline(&budget, deadline);
}

// The caches are bounded: the oldest entry goes when a new one would pass the limit.
template <typename Entry>
void drop_oldest(Entry** head, int32_t* count) {
  Entry* first = *head;
  if (first == nullptr) return;
  *head = first->next;
  getmem_free(first);
  --*count;
}

// Returns the first match, still owned by the list, or null. Expired entries that do not match are
// freed on the way, but a match ends the walk, so those behind it stay for a later one. With A, B,
// C where B has expired, a search for C unlinks B, lowers the count from 3 to 2 and returns C.
template <typename Entry, typename Match>
Entry* cache_walk(Entry** head, int32_t* count, Match match) {
  Entry** link = head;
  while (*link != nullptr) {
    Entry* entry = *link;
    if (match(*entry)) return entry;
    // The link stays where it is after a removal, since it already points to the successor.
    // Holding a pointer to the link lets the head be removed like any other entry.
    if (deadline_passed(&entry->deadline)) {
      *link = entry->next;
      getmem_free(entry);
      --*count;
      continue;
    }
    link = &entry->next;
  }
  return nullptr;
}

// Room is made before linking, so the new entry is never the one dropped. The count must equal the
// list length, because the loop ends only through the decrement in drop_oldest. The entry's next
// must be null on arrival, as it becomes the tail.
template <typename Entry>
void cache_append(Entry** head, int32_t* count, Entry* entry) {
  while (*count >= kSessionCacheMaxEntries) drop_oldest(head, count);
  Entry** link = head;
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
  ++*count;
}

template <typename Entry>
void cache_clear(Entry** head, int32_t* count) {
  while (*head != nullptr) drop_oldest(head, count);
  *count = 0;
}

}  // namespace

void add_to_cancel_cache(int32_t request_id, const PeerChannelAddress* request_address) {
  if (request_address == nullptr) return;
  // A repeated cancel keeps the first entry and its deadline, so it does not extend the hour. A
  // miss has walked the whole list and purged what expired, so live entries are dropped only if
  // the cache is still full.
  if (find_in_cancel_cache(request_id, request_address)) return;
  auto* entry = static_cast<cancel_entry*>(getmem(sizeof(cancel_entry)));
  // On failure the cancel is only reported, not remembered, and the caller gets no result to test.
  if (entry == nullptr) {
    comm_log_printf("add_to_cancel_cache", "Unable to allocate memory");
    report_serious_error("add_to_cancel_cache", "Unable to allocate memory");
    return;
  }
  entry->request_id = request_id;
  entry->address = *request_address;
  hour_deadline(&entry->deadline);
  entry->next = nullptr;
  cache_append(&g_session.messages.cancels, &g_session.messages.cancel_count, entry);
}

// The sign of the request id is ignored on both sides, so an entry for 7 also answers a lookup for
// -7 from the same address.
bool find_in_cancel_cache(int32_t request_id, const PeerChannelAddress* request_address) {
  if (request_address == nullptr) return false;
  const int32_t wanted = absolute(request_id);
  return cache_walk(&g_session.messages.cancels, &g_session.messages.cancel_count, [&](const cancel_entry& e) {
           return absolute(e.request_id) == wanted && peer_channel_address_match(&e.address, request_address);
         }) != nullptr;
}

void add_to_abort_cache(const Session_Id* id, int32_t reason) {
  if (id == nullptr) return;
  int32_t known = 0;
  // The first reason wins: adding an id with reason 3 and again with 5 leaves 3.
  if (find_in_abort_cache(id, &known)) return;
  auto* entry = static_cast<abort_entry*>(getmem(sizeof(abort_entry)));
  if (entry == nullptr) {
    comm_log_printf("add_to_abort_cache", "Unable to allocate memory");
    report_serious_error("add_to_abort_cache", "Unable to allocate memory");
    return;
  }
  entry->id = *id;
  entry->reason = reason;
  hour_deadline(&entry->deadline);
  entry->next = nullptr;
  cache_append(&g_session.messages.aborts, &g_session.messages.abort_count, entry);
}

// A null reason just asks whether the id is cached. On a miss the caller's reason is left
// untouched.
bool find_in_abort_cache(const Session_Id* id, int32_t* reason) {
  if (id == nullptr) return false;
  abort_entry* found =
      cache_walk(&g_session.messages.aborts, &g_session.messages.abort_count, [&](const abort_entry& e) { return session_ids_equal(e.id, *id); });
  if (found == nullptr) return false;
  if (reason != nullptr) *reason = found->reason;
  return true;
}

void session_messages_detail::clear_session_caches() {
  cache_clear(&g_session.messages.cancels, &g_session.messages.cancel_count);
  cache_clear(&g_session.messages.aborts, &g_session.messages.abort_count);
}
