/*
 * Drives the peer table through its calls for adding, finding, checking, collecting and
 * invalidating peers, with the RPC side played by fakes. A peer is named by a slot index and a
 * key, and a handle is good only while both fit the record in that slot. Tests steer the fakes
 * through an incarnation number per slot, where 0 stands for a module that is gone, and read call
 * counters to see whether the table asked anyone. Table and fakes are shared state, so the tests
 * that loop over cases reset the table before each row.
 */
#include "toolkit/session/peer_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/session/fake_ops.h"
#include "tests/session/fakes.h"
#include "toolkit/session/session_stack.h"

namespace {

using PeerDb = SessionLayerTest;

// Walks the used slots by feeding each found index back in, starting at -1 so that slot 0 is seen
// too. With slots 0 and 42 in use the walk goes -1, 0, 42, end, and the answer is 2.
int32_t peers_in_use() {
  int32_t n = 0;
  peer_handle h{};
  for (int32_t slot = -1; next_peer_in_use(slot, &h); slot = h.array_index) ++n;
  return n;
}

// A peer without message module (alive without any call) on comm type 1.
peer_handle add_plain_peer(int32_t comm_version, uint8_t tag = 1) {
  // The tag goes into both the program number and the host address, so peers with different tags
  // never share a message-module address.
  const PeerChannelAddress mm = test_address(0x40000100 + tag, tag);
  peer_handle h{};
  // A fatal assertion cannot be used in a function that returns a value, so a failed add is
  // reported here and the handle is returned all the same.
  EXPECT_EQ(add_peer_entry("Comm Peer", kCommTypeRpc, comm_version, &mm, kPeerOldTransport, &h), 1);
  return h;
}

// Adds a peer whose liveness has to be asked from its message module, so the fake incarnation of
// its slot decides whether it lives. The comm version of -1 means not yet known.
peer_handle add_mm_peer(uint8_t tag) {
  const PeerChannelAddress mm = test_address(0x40000000 + tag, tag);
  peer_handle h{};
  EXPECT_EQ(add_peer_entry("Comm Peer", kCommTypeRpc, -1, &mm, kPeerWithMsgModule, &h), 1);
  return h;
}

TEST_F(PeerDb, AddedPeerCarriesItsFieldsAndKeysStartAtTheProcessId) {
  const PeerChannelAddress mm = test_address(0x40000001);
  peer_handle first{}, second{};
  ASSERT_EQ(add_host_peer("Host", &mm, &first), 1);
  ASSERT_EQ(add_peer_entry("ASYNC_COMPAT", kCommTypeRpc, 0, &mm, kPeerProdMode, &second), 1);
  // Keys start at the process id and go up by one per added peer, so the second peer gets pid + 1.
  const int32_t pid = static_cast<int32_t>(getpid());
  EXPECT_EQ(first.array_index, 0);
  EXPECT_EQ(first.auth_key, pid);
  EXPECT_EQ(second.array_index, 1);
  EXPECT_EQ(second.auth_key, pid + 1);

  char16_t name[kPeerNameUnits];
  ASSERT_EQ(get_peer_name(first, name), 1);
  EXPECT_EQ(std::u16string(name), u"Host");
  int32_t value = 0;
  ASSERT_EQ(get_peer_comm_type(first, &value), 1);
  EXPECT_EQ(value, kCommTypeRpc);
  ASSERT_EQ(get_peer_comm_version(first, &value), 1);
  // A host peer starts with an unknown comm version, which has to be learnt later.
  EXPECT_EQ(value, -1);
  ASSERT_EQ(get_peer_type(first, &value), 1);
  EXPECT_EQ(value, kPeerWithMsgModule);
  ASSERT_EQ(get_peer_mm_addr_initialized(first, &value), 1);
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(peer_has_msg_module(first));
  EXPECT_FALSE(peer_has_msg_module(second));

  peer_handle compat{};
  ASSERT_EQ(find_async_compat_peer(&compat), 1);
  EXPECT_TRUE(same_peer_handle(compat, second));

  // After a reset the keys start at the process id again.
  ASSERT_EQ(reset_all_peers(), 1);
  EXPECT_EQ(peers_in_use(), 0);
  // A failed search also overwrites the handle, so the index from the earlier hit cannot be
  // mistaken for a result.
  EXPECT_EQ(find_async_compat_peer(&compat), 0);
  EXPECT_EQ(compat.array_index, -1);
  // Slot and key are both the same as those of the first peer before the reset, so a handle must
  // not be kept across a reset.
  peer_handle again{};
  ASSERT_EQ(add_host_peer("Host", &mm, &again), 1);
  EXPECT_EQ(again.array_index, 0);
  EXPECT_EQ(again.auth_key, pid);
}

// Of 80 characters 63 are kept, and reading the buffer as a string relies on the terminator behind
// them.
TEST_F(PeerDb, LongNamesAreCutAtSixtyThreeUnits) {
  const std::string long_name(80, 'x');
  const PeerChannelAddress mm = test_address(1);
  peer_handle h{};
  ASSERT_EQ(add_peer_entry(long_name.c_str(), kCommTypeRpc, 0, &mm, kPeerOldTransport, &h), 1);
  char16_t name[kPeerNameUnits];
  ASSERT_EQ(get_peer_name(h, name), 1);
  EXPECT_EQ(std::u16string(name), std::u16string(63, u'x'));
}

TEST_F(PeerDb, StaleHandlesNoLongerValidateAfterInvalidation) {
  std::vector<peer_handle> all;
  // Filling the table leaves the slot freed below as the one place for the next peer, which forces
  // its reuse. These peers are alive without any call, so collections during the adds free none of
  // them.
  for (int i = 0; i < kPeerSlots; ++i) all.push_back(add_plain_peer(2, static_cast<uint8_t>(i)));
  const peer_handle old = all[0];
  peer_channel channel{};
  ASSERT_EQ(get_peer_out_channel(old, &channel), 0) << "no out request address yet";
  PeerChannelAddress req = test_address(0x40000500);
  ASSERT_EQ(set_peer_out_request_address(old, &req), 1);
  // The channel is made on demand, now that there is a request address to connect to.
  ASSERT_EQ(get_peer_out_channel(old, &channel), 1);
  ASSERT_NE(channel.client, nullptr);

  ASSERT_EQ(invalidate_peer(old), 1);
  EXPECT_EQ(fakes().clients_destroyed, 1) << "the out channel is released with the record";
  EXPECT_EQ(validate_peer_handle(old), 0);
  // A second invalidation is refused because the handle is already stale, so it cannot hit a later
  // peer in the same slot.
  EXPECT_EQ(invalidate_peer(old), 0);
  // A value no peer has: it must still be there afterwards, as a refused getter leaves its output
  // alone.
  int32_t type = 99;
  EXPECT_EQ(get_peer_type(old, &type), 0);
  EXPECT_EQ(set_peer_type(old, 5), 0);
  EXPECT_EQ(type, 99);

  // The only free slot is the old one; the new peer there gets another key.
  const peer_handle reused = add_plain_peer(2, 200);
  // The index is equal and the key is not, so it is the key that keeps the old handle from
  // reaching the new peer.
  EXPECT_EQ(reused.array_index, old.array_index);
  EXPECT_NE(reused.auth_key, old.auth_key);
  EXPECT_EQ(validate_peer_handle(old), 0);
  EXPECT_EQ(validate_peer_handle(reused), 1);
  EXPECT_EQ(get_peer_type(old, &type), 0);

  // Index 100 is the first one past the table and comes with a key that is in use, so the range
  // has to be checked apart from the key.
  for (const peer_handle bad : {peer_handle{-1, -1}, peer_handle{100, reused.auth_key}, peer_handle{-5, 0}}) {
    EXPECT_EQ(validate_peer_handle(bad), 0);
    EXPECT_FALSE(peer_slot_in_use(bad));
    EXPECT_EQ(check_peer_alive(bad), 0);
  }
}

TEST_F(PeerDb, LiveHostPeerIsReusedForTheSameMessageModuleAddress) {
  const PeerChannelAddress mm = test_address(0x40000002);
  peer_handle first{}, second{};
  ASSERT_EQ(add_host_peer("Host", &mm, &first), 1);
  ASSERT_EQ(add_host_peer("Host", &mm, &second), 1);
  EXPECT_TRUE(same_peer_handle(first, second));
  EXPECT_EQ(peers_in_use(), 1);
  // The first add finds no peer to ask about; the second asks the known module once before reusing
  // its record.
  EXPECT_EQ(fakes().check_alive_calls, 1);

  // A module that stops answering makes the next add take a new slot.
  fakes().incarnation[first.array_index] = 0;
  // The dead record is dropped during this add, so the count stays at one. The new peer may even
  // get the same slot, but then with another key.
  peer_handle third{};
  ASSERT_EQ(add_host_peer("Host", &mm, &third), 1);
  EXPECT_FALSE(same_peer_handle(first, third));
  EXPECT_EQ(validate_peer_handle(first), 0);
  EXPECT_EQ(peers_in_use(), 1);
}

// Once a channel exists, a peer is found only if a reply came, its type is 2 and its value is not
// zero. Each failing row breaks one of these three conditions.
TEST_F(PeerDb, LookupByMessageModuleAddressAsksAModuleWithAChannel) {
  struct Case {
    const char* what;
    bool replies;
    int32_t type;
    long value;
    bool found;
  };
  const Case cases[] = {
      {"alive at incarnation 7", true, 2, 7, true},
      {"no reply", false, 2, 7, false},
      {"error reply", true, 8, 7, false},
      {"reply type 0", true, 0, 7, false},
      {"module answers not alive", true, 2, 0, false},
  };
  for (const Case& c : cases) {
    reset_all_peers();
    const PeerChannelAddress mm = test_address(0x40000003);
    peer_handle h{};
    ASSERT_EQ(add_host_peer("Host", &mm, &h), 1);
    peer_handle found{};
    ASSERT_EQ(get_peer_by_mm_address(&mm, &found), 1) << "a peer without channel is found without a call";
    EXPECT_EQ(fakes().alive_calls, 0);
    ASSERT_EQ(check_peer_alive(h), 1);  // makes the message-module channel
    // Set back after the setup so that the count below belongs to the lookup alone.
    fakes().alive_calls = 0;

    fakes().alive_call_replies = c.replies;
    fakes().alive_reply_type = c.type;
    fakes().incarnation[h.array_index] = static_cast<int32_t>(c.value);
    EXPECT_EQ(get_peer_by_mm_address(&mm, &found), c.found ? 1 : 0) << c.what;
    EXPECT_EQ(fakes().alive_calls, 1) << c.what;
    // A failed lookup does more than answer 0: it also invalidates the peer that did not respond
    // properly.
    EXPECT_EQ(validate_peer_handle(h), c.found ? 1 : 0) << c.what;
    if (!c.found) {
      EXPECT_EQ(found.array_index, -1) << c.what;
    }
    // The table reset at the top of the loop is followed by a setup that needs an answering
    // module, so the settings of this row are undone here.
    fakes().alive_calls = 0;
    fakes().alive_call_replies = true;
    fakes().alive_reply_type = 2;
  }
}

TEST_F(PeerDb, LookupByRequestAddressMatchesWithoutCalls) {
  const peer_handle a = add_plain_peer(1, 1);
  const peer_handle b = add_plain_peer(1, 2);
  PeerChannelAddress req = test_address(0x40000600, 9);
  ASSERT_EQ(set_peer_out_request_address(b, &req), 1);
  peer_handle found{};
  ASSERT_EQ(get_peer_by_req_address(&req, &found), 1);
  EXPECT_TRUE(same_peer_handle(found, b));
  // The program number and host are still the same; a different RPC version is enough to miss.
  req.rpcversion = 2;
  EXPECT_EQ(get_peer_by_req_address(&req, &found), 0);
  EXPECT_EQ(found.array_index, -1);
  EXPECT_EQ(validate_peer_handle(a), 1);
}

// A stored 0 or 1 counts as unknown and takes over whatever number the module gives. Any other
// stored number must match: 9 against 10 means the module has restarted, and the peer is
// invalidated as if the module were gone.
TEST_F(PeerDb, LivenessFollowsTheIncarnationOfTheMessageModule) {
  struct Case {
    const char* what;
    int32_t stored;
    int32_t answer;
    int32_t alive;
    int32_t stored_after;  // when still alive
  };
  const Case cases[] = {
      {"unknown (0) takes the answer", 0, 9, 1, 9},
      {"unknown (1) takes the answer", 1, 9, 1, 9},
      {"same incarnation", 9, 9, 1, 9},
      {"restarted module", 9, 10, 0, 0},
      {"module not alive", 9, 0, 0, 0},
  };
  for (const Case& c : cases) {
    reset_all_peers();
    const peer_handle h = add_mm_peer(4);
    ASSERT_EQ(set_peer_incarnation_number(h, c.stored), 1);
    fakes().incarnation[h.array_index] = c.answer;
    EXPECT_EQ(check_peer_alive(h), c.alive) << c.what;
    EXPECT_EQ(validate_peer_handle(h), c.alive) << c.what;
    // Read back only for a live peer, as the handle of a dead one is refused by the getter.
    int32_t stored = -1;
    if (c.alive) {
      ASSERT_EQ(get_peer_incarnation_number(h, &stored), 1);
      EXPECT_EQ(stored, c.stored_after) << c.what;
    }
  }
  EXPECT_TRUE(log_contains("msg module=127.0.0.4:1073741828.1 at incarnation = 9\n"));
}

// Shows that an answer of 0 from the liveness check does not always mean that the record has been
// freed.
TEST_F(PeerDb, LivenessWithoutMessageModuleOrChannel) {
  const peer_handle plain = add_plain_peer(0);
  EXPECT_EQ(check_peer_alive(plain), 1);
  EXPECT_EQ(fakes().check_alive_calls, 0);

  const peer_handle unset = add_mm_peer(5);
  ASSERT_EQ(set_peer_mm_addr_initialized(unset, 0), 1);
  EXPECT_EQ(check_peer_alive(unset), 0);
  EXPECT_EQ(validate_peer_handle(unset), 1) << "an unset address is not a dead peer";

  const peer_handle no_client = add_mm_peer(6);
  // This peer is new and has no channel yet, so the check must create one; when that fails, the
  // module is never asked.
  fakes().client_create_ok = false;
  EXPECT_EQ(check_peer_alive(no_client), 0);
  EXPECT_EQ(fakes().check_alive_calls, 0);
}

TEST_F(PeerDb, CollectorRunsBeforeEveryFifthAdd) {
  // The add counter lives for the process and no reset touches it, so the adds run in a
  // fresh copy of this test binary, where they are the first adds of the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in the child process, where counters and failures are out of the parent's sight,
  // so the exit code has to carry the result.
  EXPECT_EXIT(
      {
        // A peer with a message module makes each collection visible as one liveness query.
        add_mm_peer(7);  // the 1st add
        int code = 0;
        for (int add = 2; add <= 11; ++add) {
          // A plain peer causes no liveness query of its own, so any rise in this counter comes
          // from a collection that reached the peer added first.
          const int before = fakes().check_alive_calls;
          add_plain_peer(2, static_cast<uint8_t>(10 + add));
          // Appends the number of the add as two decimal digits: 5 gives 5, then 10 gives 5 * 100
          // + 10 = 510. A missing or additional collection would give another number.
          if (fakes().check_alive_calls != before) code = code * 100 + add;
        }
        std::_Exit(code == 510 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "collections must come before the 5th and the 10th add, and only then";
}

// One free slot would be enough for the new peer, yet both dead ones are released: 100 - 2 + 1 =
// 99 in use.
TEST_F(PeerDb, FullTableFreesEveryDeadPeerFirst) {
  std::vector<peer_handle> all;
  for (int i = 0; i < kPeerSlots; ++i) all.push_back(add_mm_peer(static_cast<uint8_t>(i)));
  ASSERT_EQ(peers_in_use(), 100);
  fakes().incarnation[all[10].array_index] = 0;
  fakes().incarnation[all[20].array_index] = 0;
  // Taken before the add, so that the difference counts just the channels released by it.
  const int destroyed_before = fakes().clients_destroyed;

  const peer_handle added = add_plain_peer(0, 250);
  ASSERT_NE(added.array_index, -1);
  // Either slot will do, since the test does not fix the order in which the collector hands them
  // out.
  EXPECT_TRUE(added.array_index == 10 || added.array_index == 20);
  EXPECT_EQ(validate_peer_handle(all[10]), 0);
  EXPECT_EQ(validate_peer_handle(all[20]), 0);
  EXPECT_EQ(peers_in_use(), 99) << "both dead peers freed, one slot taken";
  EXPECT_EQ(fakes().clients_destroyed - destroyed_before, 2) << "their message-module channels released";
  for (int i = 0; i < kPeerSlots; ++i) {
    if (i != 10 && i != 20) {
      EXPECT_EQ(validate_peer_handle(all[i]), 1) << i;
    }
  }
}

// Peers are added to an empty table in slot order, so the slot number the collector returns can be
// used as an index into the list.
TEST_F(PeerDb, CollectorStopsAtItsDeadlineOnceItHasASlot) {
  std::vector<peer_handle> all;
  for (int i = 0; i < kPeerSlots; ++i) all.push_back(add_mm_peer(static_cast<uint8_t>(i)));
  // A fixed time keeps the deadline out of reach until the fake moves the clock on purpose.
  use_fake_clock({1000, 0});
  for (int32_t& n : fakes().incarnation) n = 0;  // every message module is gone
  // 30 seconds pass while the collector asks the first module.
  fakes().clock_jump_at_call = fakes().check_alive_calls + 1;

  const int32_t slot = peerdb_garbage_collect();
  ASSERT_GE(slot, 0);
  EXPECT_EQ(validate_peer_handle(all[slot]), 0);
  // All 100 modules are gone, but just the one asked before the time jump has been freed.
  EXPECT_EQ(peers_in_use(), 99) << "nothing examined after the deadline";

  // Without the deadline the collector frees every dead peer and answers the last one.
  fakes().clock_jump_at_call = -1;
  // The answer is the slot freed by the first run, which has had no new peer since, so a result
  // names a slot that is free to use and not necessarily one freed by this run.
  const int32_t next = peerdb_garbage_collect();
  EXPECT_EQ(peers_in_use(), 0);
  EXPECT_EQ(next, slot) << "the collection goes on behind the slot where the last one stopped";
}

// None of these peers can be found dead, so room comes from eviction by comm version. Slots 7 and
// 42 have version 0, slot 60 has version 1 and the rest have version 2, which is not evicted.
TEST_F(PeerDb, FullTableOfLivePeersEvictsVersionZeroThenOneThenFails) {
  std::vector<peer_handle> all;
  for (int i = 0; i < kPeerSlots; ++i) {
    const int32_t version = (i == 7 || i == 42) ? 0 : (i == 60 ? 1 : 2);
    all.push_back(add_plain_peer(version, static_cast<uint8_t>(i)));
  }
  // An entry on the session stack marks the peer in slot 7 as busy and keeps it from being
  // evicted.
  session_stack_entry busy{};
  busy.peer = all[7];
  ASSERT_TRUE(push_session_stack(&busy));

  const peer_handle first = add_plain_peer(2, 201);
  EXPECT_EQ(first.array_index, 42) << "version 0, not on the session stack";
  // The peer that replaced slot 42 has version 2, so slot 7 is the last one with version 0, and as
  // it is busy the choice moves on to version 1.
  const peer_handle second = add_plain_peer(2, 202);
  EXPECT_EQ(second.array_index, 60) << "then version 1";
  EXPECT_EQ(validate_peer_handle(all[7]), 1) << "a peer on the session stack stays";

  const PeerChannelAddress mm = test_address(0x40000900, 203);
  // Starts with values that could pass for a handle, to show that a failed add overwrites both
  // parts with -1.
  peer_handle failed{5, 5};
  EXPECT_EQ(add_peer_entry("Comm Peer", kCommTypeRpc, 2, &mm, kPeerOldTransport, &failed), 0);
  EXPECT_EQ(failed.array_index, -1);
  EXPECT_EQ(failed.auth_key, -1);
  EXPECT_EQ(peers_in_use(), 100);
}

TEST_F(PeerDb, OutRequestAddressChangeDropsTheOutChannel) {
  const peer_handle h = add_plain_peer(2);
  PeerChannelAddress req = test_address(0x40000700);
  // The caller's type 0 must not be kept: storing a request address turns it into type 1.
  req.address_type = 0;
  ASSERT_EQ(set_peer_out_request_address(h, &req), 1);
  PeerChannelAddress stored{};
  ASSERT_EQ(get_peer_out_request_address(h, &stored), 1);
  EXPECT_EQ(stored.address_type, 1) << "a stored request address counts as sockets";

  peer_channel first{}, again{};
  ASSERT_EQ(get_peer_out_channel(h, &first), 1);
  ASSERT_EQ(get_peer_out_channel(h, &again), 1);
  // Both calls give the same client and one creation is counted, so the channel is kept with the
  // peer and not made per call.
  EXPECT_EQ(first.client, again.client);
  EXPECT_EQ(fakes().clients_created, 1);
  EXPECT_TRUE(log_contains("returning existing client handle \n"));

  // Uses the address as read back, with the corrected type, so it equals the stored one and there
  // is no reason to drop the channel.
  ASSERT_EQ(set_peer_out_request_address(h, &stored), 1);
  EXPECT_EQ(fakes().clients_destroyed, 0) << "the same address keeps the channel";
  req = test_address(0x40000701);
  ASSERT_EQ(set_peer_out_request_address(h, &req), 1);
  EXPECT_EQ(fakes().clients_destroyed, 1);
  // The old client was dropped with the address change, so this call has to make a second one for
  // the new address.
  ASSERT_EQ(get_peer_out_channel(h, &again), 1);
  EXPECT_EQ(fakes().clients_created, 2);
}

// An answer of 0 together with a stored version of 1 means the version was assumed, not learnt. A
// learnt version is capped, so a module that reports 3 is stored as 2, while 0 is kept as it is.
TEST_F(PeerDb, CommVersionIsLearntOrAssumed) {
  PeerChannelAddress req = test_address(0x40000800);
  struct Case {
    const char* what;
    bool with_mm;
    bool with_request_address;
    bool mm_address_set;
    bool version_query_ok;
    int32_t module_version;
    int32_t answer;
    int32_t version_after;
  };
  const Case cases[] = {
      {"message module tells its version", true, true, true, true, 2, 1, 2},
      {"message module of an old version", true, true, true, true, 0, 1, 0},
      {"newer message module: at most 2", true, true, true, true, 3, 1, 2},
      {"negative version: assumed 1", true, true, true, true, -1, 0, 1},
      {"no out channel: assumed 1", true, false, true, true, 2, 0, 1},
      {"message-module address unset: assumed 1", true, true, false, true, 2, 0, 1},
      {"failed query: assumed 1", true, true, true, false, 2, 0, 1},
      {"no message module: 1", false, true, true, true, 2, 1, 1},
  };
  for (const Case& c : cases) {
    reset_all_peers();
    fakes().version_ok = c.version_query_ok;
    fakes().version_answer = c.module_version;
    // Both kinds of peer start at version -1, since a known version would end the call before any
    // query.
    const peer_handle h = c.with_mm ? add_mm_peer(8) : add_plain_peer(-1, 8);
    if (c.with_request_address) {
      ASSERT_EQ(set_peer_out_request_address(h, &req), 1);
    }
    if (!c.mm_address_set) {
      ASSERT_EQ(set_peer_mm_addr_initialized(h, 0), 1);
    }
    EXPECT_EQ(ensure_peer_comm_version(h), c.answer) << c.what;
    int32_t version = 0;
    ASSERT_EQ(get_peer_comm_version(h, &version), 1);
    EXPECT_EQ(version, c.version_after) << c.what;
  }
  // A known version needs no query.
  reset_all_peers();
  // The rows above made clients of their own, so the counter has to start again before the check
  // that none is created.
  fakes().clients_created = 0;
  // Version 0 counts as known; it is a negative value that sets off the query.
  const peer_handle known = add_plain_peer(0);
  EXPECT_EQ(ensure_peer_comm_version(known), 1);
  EXPECT_EQ(fakes().clients_created, 0);
}

// The peer type alone is not enough: with version 1 negotiation still takes place, and raising the
// version to 2 switches it off. This type also counts as having a message module.
TEST_F(PeerDb, SkippingNegotiationNeedsTypeTwoAndVersionTwo) {
  const PeerChannelAddress mm = test_address(0x40000a00);
  peer_handle h{};
  ASSERT_EQ(add_peer_entry("Comm Peer", kCommTypeRpc, 1, &mm, kPeerSkipsNegotiation, &h), 1);
  EXPECT_FALSE(peer_skips_negotiation(h));
  ASSERT_EQ(set_peer_comm_version(h, 2), 1);
  EXPECT_TRUE(peer_skips_negotiation(h));
  EXPECT_TRUE(peer_has_msg_module(h));
}

// Clearing sets the index to -1 and leaves 77 in the key, so code that asks whether there is a
// caller must look at the index.
TEST_F(PeerDb, CurrentCallerClearKeepsTheKey) {
  set_current_caller_handle({3, 77});
  EXPECT_TRUE(same_peer_handle(get_current_caller_handle(), {3, 77}));
  clear_current_caller_handle();
  EXPECT_EQ(get_current_caller_handle().array_index, -1);
  EXPECT_EQ(get_current_caller_handle().auth_key, 77);
}

}  // namespace
