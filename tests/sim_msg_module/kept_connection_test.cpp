// What the simulated peers' speed-ups must not change: a connection kept to a module that
// ended or restarted, and a message taken from an in-process module without a call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "module_process.h"
#include "platform/named_mutex.h"
#include "sim/common/mm_client.h"
#include "sim/msg_module/mm_core.h"
#include "tests/support/transport_test_support.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

simmm::Config module_config(int32_t program, int32_t incarnation, const std::string& lock_name) {
  simmm::Config config;
  config.program = program;
  config.version = 2;
  config.parent_pid = getpid();
  config.lock_name = lock_name;
  config.switches.incarnation = incarnation;
  return config;
}

std::unique_ptr<simmm::Module> started(const simmm::Config& config) {
  auto module = std::make_unique<simmm::Module>(config);
  std::string error;
  if (!module->open(&error) || !module->start()) {
    ADD_FAILURE() << "module did not start: " << error;
    return nullptr;
  }
  return module;
}

simwire::SessionMessage request_message(int32_t serial) {
  simwire::SessionMessage m;
  m.msg_type = simwire::kMsgRequest;
  m.session.serial = serial;
  m.session.process_id = 4242;
  m.request_id = -7;
  m.incarnation = 5;
  return m;
}

bool lock_held(NamedMutex* lock) {
  if (named_mutex_wait(lock, 0) == MutexWait::acquired) {
    named_mutex_release(lock);
    return false;
  }
  return true;
}

// A message sent on a kept connection reaches the module that serves the program now: a
// restarted module gets it, and a module that is gone fails the call as a new connection
// would (no connection, the program not registered), never an error of the old one.
TEST(KeptConnection, ReachesARestartedModuleAndFailsLikeANewOneOnceItIsGone) {
  TempRegistryDir registry;
  const int32_t program = fresh_program();
  const std::string lock_name = "kept-" + std::to_string(getpid());
  simwire::ClientPool pool;
  simwire::MmReply reply;
  bool no_client = false;

  auto first = started(module_config(program, 111, lock_name));
  ASSERT_NE(first, nullptr);
  const simwire::ChannelAddress address = first->address();
  ASSERT_EQ(pool.send_message(address, request_message(1), &reply, 5, &no_client), RPC_SUCCESS);
  EXPECT_EQ(reply.type, simwire::kTypeMessage);
  EXPECT_EQ(reply.value, 111);
  EXPECT_EQ(first->queued(), 1u);
  first->stop();
  first.reset();

  auto second = started(module_config(program, 222, lock_name));
  ASSERT_NE(second, nullptr);
  for (int32_t serial : {3, 5}) {
    ASSERT_EQ(pool.send_message(address, request_message(serial), &reply, 5, &no_client), RPC_SUCCESS) << serial;
    EXPECT_FALSE(no_client);
    EXPECT_EQ(reply.value, 222) << serial;
  }
  EXPECT_EQ(second->queued(), 2u);
  second->stop();
  second.reset();

  EXPECT_NE(pool.send_message(address, request_message(7), &reply, 5, &no_client), RPC_SUCCESS);
  EXPECT_TRUE(no_client);
}

// Taken in-process: the oldest message as GET_NEXT answers it, nothing while GET_NEXT's
// answer is switched (the application then meets the switch by call), and the shared lock
// follows the queue as it does for a GET_NEXT call.
TEST(InProcessModule, TakesTheOldestMessageUnlessGetNextIsSwitchedAndTheLockFollows) {
  TempRegistryDir registry;
  const std::string lock_name = "taken-" + std::to_string(getpid());
  simmm::Config config = module_config(0, 333, lock_name);
  config.switches.lock = simmm::LockMode::when_empty;
  auto module = started(config);
  ASSERT_NE(module, nullptr);
  NamedMutex* lock = named_mutex_create(lock_name.c_str());
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(wait_until([&] { return lock_held(lock); }, kDeadline));

  simwire::QueuedMessage next;
  ASSERT_TRUE(module->take_next(&next));
  EXPECT_EQ(next.queue_id, 0);

  // GET_NEXT (procedure 3) answers errors: a call shows the switch is in force.
  simwire::ClientPool pool;
  ASSERT_TRUE(module->set_switch("reply_on=3"));
  ASSERT_TRUE(module->set_switch("reply=error"));
  EXPECT_TRUE(wait_until(
      [&] {
        simwire::MmRequest request;
        request.type = simwire::kTypeGetNext;
        simwire::MmReply reply;
        return pool.call(module->address(), simwire::kProcGetNext, reinterpret_cast<xdrproc_t>(simwire::xdr_mm_request),
                         &request, reinterpret_cast<xdrproc_t>(simwire::xdr_mm_reply), &reply, timeval{5, 0}) ==
                   RPC_SUCCESS &&
               reply.type == simwire::kTypeError;
      },
      kDeadline));
  simwire::MmReply reply;
  ASSERT_EQ(pool.send_message(module->address(), request_message(1), &reply, 5), RPC_SUCCESS);
  ASSERT_EQ(pool.send_message(module->address(), request_message(3), &reply, 5), RPC_SUCCESS);
  EXPECT_EQ(module->queued(), 2u);
  EXPECT_FALSE(lock_held(lock));
  EXPECT_FALSE(module->take_next(&next));
  EXPECT_EQ(module->queued(), 2u);

  ASSERT_TRUE(module->set_switch("reply=normal"));
  ASSERT_TRUE(wait_until([&] { return module->take_next(&next); }, kDeadline));
  EXPECT_EQ(next.queue_id, 1);
  EXPECT_EQ(next.message.session.serial, 1);
  EXPECT_EQ(next.message.request_id, -7);
  EXPECT_FALSE(lock_held(lock));  // one still queued
  ASSERT_TRUE(module->take_next(&next));
  EXPECT_EQ(next.queue_id, 2);
  EXPECT_EQ(next.message.session.serial, 3);
  EXPECT_EQ(module->queued(), 0u);
  EXPECT_TRUE(wait_until([&] { return lock_held(lock); }, kDeadline));

  module->stop();
  EXPECT_FALSE(module->take_next(&next));
  named_mutex_close(lock);
}

}  // namespace
