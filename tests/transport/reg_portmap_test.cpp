// The registry port map: mappings, owner entries, owner mutexes, the ownership rules
// between processes, and the text values under Software\OST.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/reg_store.h"
#include "tests/support/transport_test_support.h"
#include "toolkit/transport/reg_portmap.h"

namespace {

uint32_t dword(const char* key, const char* name) {
  uint32_t value = 0;
  return reg_get_dword(key, name, &value) ? value : 0xFFFFFFFFu;
}
constexpr uint32_t kAbsent = 0xFFFFFFFFu;

void write_value_file(const std::string& folder, const std::string& name, const std::string& data) {
  std::string path;
  for (size_t start = 0;;) {
    size_t cut = folder.find('/', start + 1);
    mkdir(folder.substr(0, cut).c_str(), 0700);
    if (cut == std::string::npos) break;
    start = cut;
  }
  int fd = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

}  // namespace

TEST(RegistryPortMap, RegistrationWritesMappingOwnerEntryAndOwnerMutex) {
  TempRegistryDir dir;
  ASSERT_TRUE(nt_reg_pmap_set(1073741824, 2, IPPROTO_TCP, 777));
  // 777 = 0x309, kept as a 4-byte little-endian value.
  EXPECT_EQ(read_file(dir.path() + "/Software/OST/volatile_portmap/rpc:1073741824:2"), std::string("\x09\x03\0\0", 4));
  EXPECT_EQ(read_file(dir.path() + "/Software/OST/pmap_mutex_list/1073741824"), std::string("\x09\x03\0\0", 4));
  EXPECT_TRUE(named_mutex_exists("1073741824"));

  // TCP and UDP share the mapping; unknown programs and versions have none.
  EXPECT_EQ(nt_reg_pmap_get(1073741824, 2, IPPROTO_TCP), 777);
  EXPECT_EQ(nt_reg_pmap_get(1073741824, 2, IPPROTO_UDP), 777);
  EXPECT_EQ(nt_reg_pmap_get(1073741824, 1, IPPROTO_TCP), 0);
  EXPECT_EQ(nt_reg_pmap_get(1073741825, 2, IPPROTO_TCP), 0);

  // The same registration again is refused while its owner (this process) lives.
  EXPECT_FALSE(nt_reg_pmap_set(1073741824, 2, IPPROTO_TCP, 778));
  EXPECT_EQ(nt_reg_pmap_get(1073741824, 2, IPPROTO_TCP), 777);
}

TEST(RegistryPortMap, UnsetRemovesTheMappingAndTheOwnerEntry) {
  TempRegistryDir dir;
  ASSERT_TRUE(nt_reg_pmap_set(0x40000001, 1, IPPROTO_TCP, 700));
  ASSERT_TRUE(nt_reg_pmap_set(0x40000001, 2, IPPROTO_TCP, 700));
  EXPECT_TRUE(nt_reg_pmap_unset(0x40000001, 1));
  EXPECT_EQ(nt_reg_pmap_get(0x40000001, 1, IPPROTO_TCP), 0);
  EXPECT_FALSE(nt_reg_pmap_unset(0x40000001, 1)) << "nothing left to delete";
  // Unsetting one version drops the program's owner entry; the other version's mapping
  // stays and, having no owner entry, cannot be taken over.
  EXPECT_EQ(dword(kRegPmapMutexListKey, "1073741825"), kAbsent);
  EXPECT_EQ(nt_reg_pmap_get(0x40000001, 2, IPPROTO_TCP), 700);
  EXPECT_FALSE(nt_reg_pmap_set(0x40000001, 2, IPPROTO_TCP, 701));
  // A later version registered on the same port writes the deleted owner entry again.
  ASSERT_TRUE(nt_reg_pmap_set(0x40000001, 3, IPPROTO_TCP, 700));
  EXPECT_EQ(dword(kRegPmapMutexListKey, "1073741825"), 700u);
  ASSERT_TRUE(nt_reg_pmap_release_owner(0x40000001, 3));
  EXPECT_EQ(dword(kRegPmapMutexListKey, "1073741825"), kAbsent);
  ASSERT_TRUE(nt_reg_pmap_set(0x40000001, 4, IPPROTO_TCP, 700));
  EXPECT_EQ(dword(kRegPmapMutexListKey, "1073741825"), 700u);
  // The owner mutex lives on with this process.
  EXPECT_TRUE(nt_reg_pmap_release_owner(0x40000001, 2));
  EXPECT_FALSE(nt_reg_pmap_release_owner(0x40000002, 1));
}

TEST(RegistryPortMap, AnotherProcessTakesOverOnlyAfterTheOwnerExits) {
  TempRegistryDir dir;
  ChildProcess owner({SIM_PMAP_OWNER_PATH, "1073742123", "1", "700"});
  ASSERT_TRUE(owner.started());
  ASSERT_EQ(owner.read_line(), "1");

  EXPECT_FALSE(nt_reg_pmap_set(1073742123, 1, IPPROTO_TCP, 800));
  EXPECT_EQ(dword(kRegVolatilePortmapKey, "rpc:1073742123:1"), 700u);
  EXPECT_EQ(dword(kRegPmapMutexListKey, "1073742123"), 700u);

  owner.close_stdin();
  int status = owner.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_TRUE(nt_reg_pmap_set(1073742123, 1, IPPROTO_TCP, 800));
  EXPECT_EQ(dword(kRegVolatilePortmapKey, "rpc:1073742123:1"), 800u);
  EXPECT_EQ(dword(kRegPmapMutexListKey, "1073742123"), 800u);
}

// Lookups are answered without reading the map again only while nothing in it changed:
// whatever another process registered, rewrote in place or deleted since is seen by the
// very next lookup, and a waiter wakes on a registration of another process.
TEST(RegistryPortMap, LookupsSeeEveryChangeOfOtherProcessesAtOnce) {
  TempRegistryDir dir;
  const std::string folder = dir.path() + "/Software/OST/volatile_portmap";
  EXPECT_EQ(nt_reg_pmap_get(1073742300, 1, IPPROTO_TCP), 0);
  EXPECT_EQ(nt_reg_pmap_wait_for_change(1000), 0) << "nothing changed";

  ChildProcess owner({SIM_PMAP_OWNER_PATH, "1073742300", "1", "700"});
  ASSERT_TRUE(owner.started());
  EXPECT_EQ(nt_reg_pmap_wait_for_change(20000000), 1);
  ASSERT_EQ(owner.read_line(), "1");
  EXPECT_EQ(nt_reg_pmap_get(1073742300, 1, IPPROTO_TCP), 700);
  EXPECT_EQ(nt_reg_pmap_get(1073742300, 1, IPPROTO_TCP), 700);

  write_value_file(folder, "rpc:1073742300:1", std::string("\x21\x03\0\0", 4));
  EXPECT_EQ(nt_reg_pmap_get(1073742300, 1, IPPROTO_TCP), 801) << "a value rewritten in place";
  ASSERT_EQ(unlink((folder + "/rpc:1073742300:1").c_str()), 0);
  EXPECT_EQ(nt_reg_pmap_get(1073742300, 1, IPPROTO_TCP), 0) << "a value deleted";
  write_value_file(folder, "rpc:1073742300:1", std::string("\x22\x03\0\0", 4));
  EXPECT_EQ(nt_reg_pmap_get(1073742300, 1, IPPROTO_TCP), 802);

  // The whole map removed and made again: the new one is read.
  remove_tree(dir.path() + "/Software");
  write_value_file(folder, "rpc:1073742300:1", std::string("\x23\x03\0\0", 4));
  EXPECT_EQ(nt_reg_pmap_get(1073742300, 1, IPPROTO_TCP), 803);
  {
    TempRegistryDir other;
    EXPECT_EQ(nt_reg_pmap_get(1073742300, 1, IPPROTO_TCP), 0) << "another runtime folder's map";
  }
  EXPECT_EQ(nt_reg_pmap_get(1073742300, 1, IPPROTO_TCP), 803);
  owner.close_stdin();
  owner.wait();
}

// A stale registration is one whose owner's mutex no other live process holds: it is
// taken over for every version, also after this process became the program's owner by
// taking over the first. A registration whose owner lives is refused, also while this
// process holds the owner mutex of the same program too.
TEST(RegistryPortMap, StaleRegistrationsAreTakenOverForEveryVersion) {
  struct Case {
    const char* name;
    const char* owner_versions;  // the other process's registrations
    bool owner_killed;           // it ended without unregistering (else it lives on)
    std::vector<int32_t> ours;   // the versions this process registers, in order
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {"dead owner of versions 1 and 2", "1,2", true, {1, 2}, {true, true}},
      {"dead owner of version 2 only", "2", true, {1, 2}, {true, true}},
      {"live owner of versions 1 and 2", "1,2", false, {1, 2}, {false, false}},
      {"live owner of version 2 only", "2", false, {1, 2}, {true, false}},
  };
  int32_t program = 1073742300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++program;
    TempRegistryDir dir;
    const std::string number = std::to_string(program);
    ChildProcess owner({SIM_PMAP_OWNER_PATH, number, c.owner_versions, "700"});
    ASSERT_TRUE(owner.started());
    ASSERT_EQ(owner.read_line(), "1");
    if (c.owner_killed) {
      ::kill(owner.pid(), SIGKILL);
      owner.wait();
    }
    for (size_t i = 0; i < c.ours.size(); ++i) {
      const std::string mapping = "rpc:" + number + ":" + std::to_string(c.ours[i]);
      const uint32_t before = dword(kRegVolatilePortmapKey, mapping.c_str());
      EXPECT_EQ(nt_reg_pmap_set(program, c.ours[i], IPPROTO_TCP, 800), c.accepted[i]) << mapping;
      EXPECT_EQ(dword(kRegVolatilePortmapKey, mapping.c_str()), c.accepted[i] ? 800u : before) << mapping;
    }
    // The same registration again is still refused: this process owns it now.
    if (c.accepted.back()) {
      EXPECT_FALSE(nt_reg_pmap_set(program, c.ours.back(), IPPROTO_TCP, 801));
    }
    // Unregistering what was taken over leaves nothing of either owner.
    if (c.owner_killed) {
      for (int32_t version : c.ours) EXPECT_TRUE(nt_reg_pmap_unset(program, version));
      EXPECT_EQ(dword(kRegPmapMutexListKey, number.c_str()), kAbsent);
      for (int32_t version : {1, 2}) EXPECT_EQ(nt_reg_pmap_get(program, version, IPPROTO_TCP), 0);
    }
    owner.close_stdin();
    owner.wait();
  }
}

TEST(RegistryPortMap, OfProcessesRacingForOneProgramExactlyOneWins) {
  TempRegistryDir dir;
  std::vector<std::unique_ptr<ChildProcess>> racers;
  for (int i = 0; i < 8; ++i) {
    racers.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{SIM_PMAP_OWNER_PATH, "1073742200", "1", std::to_string(700 + i)}));
    ASSERT_TRUE(racers.back()->started());
  }
  int winners = 0;
  int winning_port = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string answer = racers[i]->read_line();
    ASSERT_TRUE(answer == "0" || answer == "1") << answer;
    if (answer == "1") {
      ++winners;
      winning_port = 700 + i;
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(dword(kRegVolatilePortmapKey, "rpc:1073742200:1"), static_cast<uint32_t>(winning_port));
  EXPECT_EQ(dword(kRegPmapMutexListKey, "1073742200"), static_cast<uint32_t>(winning_port));
}

TEST(RegistryPortMap, AFailedRegistrationLeavesNoOwnerBehind) {
  TempRegistryDir dir;
  // A folder with contents where the mapping's file would go makes the last write fail.
  ASSERT_TRUE(reg_create_key("Software\\OST\\volatile_portmap\\rpc:1073741900:1"));
  ASSERT_TRUE(reg_set_dword("Software\\OST\\volatile_portmap\\rpc:1073741900:1", "inside", 1));
  EXPECT_FALSE(nt_reg_pmap_set(1073741900, 1, IPPROTO_TCP, 650));
  EXPECT_EQ(dword(kRegPmapMutexListKey, "1073741900"), kAbsent);
  EXPECT_FALSE(named_mutex_exists("1073741900")) << "the owner mutex handle must be closed again";
}

// Something other than a value at a mapping's or an owner entry's name (left by hand or
// by a broken tool) is no registration: a registration removes it and writes its own in
// its place. One that cannot be removed (a folder with contents) refuses the registration
// without leaving anything of it behind, and the number counts as taken, so that a
// transient registration goes on to the next number.
TEST(RegistryPortMap, OddEntriesAreTakenOverOrKeepTheNumberTaken) {
  enum class Odd { folder, full_folder, fifo, link };
  struct Case {
    const char* name;
    Odd odd;
    bool at_owner_entry;  // else at the mapping's name
    bool stale_mapping;   // a mapping of an ended owner is there as well
    bool accepted;
  };
  const Case cases[] = {
      {"empty folder at the mapping", Odd::folder, false, false, true},
      {"FIFO at the mapping", Odd::fifo, false, false, true},
      {"link at the mapping", Odd::link, false, false, true},
      {"folder with contents at the mapping", Odd::full_folder, false, false, false},
      {"empty folder at the owner entry", Odd::folder, true, false, true},
      {"FIFO at the owner entry", Odd::fifo, true, false, true},
      {"folder with contents at the owner entry", Odd::full_folder, true, false, false},
      {"stale mapping, empty folder at the owner entry", Odd::folder, true, true, true},
      {"stale mapping, link at the owner entry", Odd::link, true, true, true},
      {"stale mapping, folder with contents at the owner entry", Odd::full_folder, true, true, false},
  };
  int32_t program = 1073742400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++program;
    TempRegistryDir dir;
    const std::string number = std::to_string(program);
    const std::string mapping = "rpc:" + number + ":1";
    const std::string map_folder = dir.path() + "/Software/OST/volatile_portmap";
    const std::string owner_folder = dir.path() + "/Software/OST/pmap_mutex_list";
    ASSERT_TRUE(reg_create_key(kRegVolatilePortmapKey));
    ASSERT_TRUE(reg_create_key(kRegPmapMutexListKey));
    if (c.stale_mapping) write_value_file(map_folder, mapping, std::string("\x8a\x02\0\0", 4));
    const std::string odd = c.at_owner_entry ? owner_folder + "/" + number : map_folder + "/" + mapping;
    const std::string target = dir.path() + "/target";
    switch (c.odd) {
      case Odd::folder: ASSERT_EQ(mkdir(odd.c_str(), 0700), 0); break;
      case Odd::full_folder: write_value_file(odd, "inside", "x"); break;
      case Odd::fifo: ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0); break;
      case Odd::link:
        write_value_file(dir.path(), "target", "kept");
        ASSERT_EQ(symlink(target.c_str(), odd.c_str()), 0);
        break;
    }

    EXPECT_EQ(nt_reg_pmap_set(program, 1, IPPROTO_TCP, 800), c.accepted);
    EXPECT_TRUE(nt_reg_pmap_taken(program, 1));
    if (c.odd == Odd::link) {
      EXPECT_EQ(read_file(target), "kept") << "a link's target is never written";
    }
    if (c.accepted) {
      EXPECT_EQ(dword(kRegVolatilePortmapKey, mapping.c_str()), 800u);
      EXPECT_EQ(dword(kRegPmapMutexListKey, number.c_str()), 800u);
      EXPECT_EQ(nt_reg_pmap_get(program, 1, IPPROTO_TCP), 800);
      // Unregistered, it leaves nothing at either name.
      EXPECT_TRUE(nt_reg_pmap_unset(program, 1));
      EXPECT_EQ(reg_value_entry(kRegVolatilePortmapKey, mapping.c_str()), RegEntry::absent);
      EXPECT_EQ(reg_value_entry(kRegPmapMutexListKey, number.c_str()), RegEntry::absent);
      EXPECT_FALSE(nt_reg_pmap_taken(program, 1));
    } else {
      // Nothing of the refused registration is left, and the folder keeps its contents.
      EXPECT_EQ(read_file(odd + "/inside"), "x");
      EXPECT_FALSE(named_mutex_exists(number.c_str())) << "the owner mutex handle must be closed again";
      if (c.at_owner_entry) {
        EXPECT_EQ(dword(kRegVolatilePortmapKey, mapping.c_str()), c.stale_mapping ? 650u : kAbsent);
      } else {
        EXPECT_EQ(reg_value_entry(kRegPmapMutexListKey, number.c_str()), RegEntry::absent);
      }
    }
  }
  // A number with nothing at its names is free.
  TempRegistryDir dir;
  EXPECT_FALSE(nt_reg_pmap_taken(program + 1, 1));
}

// A successful probe and the printed warning are kept for the life of the process, so
// this case runs in a freshly started copy of the test program (not a fork, which would
// inherit both): earlier tests must not decide its outcome. Its standard output goes to
// the standard error the check reads.
TEST(RegistryPortMap, AnUnusableStoreWarnsOnceAndRegistersNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string base = make_temp_dir();
  chmod(base.c_str(), 0755);
  ScopedEnv env("BRANTEL_REGISTRY_DIR", base.c_str());
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        int failed = 0;
        if (nt_reg_pmap_set(1073741824, 1, IPPROTO_TCP, 700)) failed |= 1;
        if (nt_reg_pmap_set(1073741824, 1, IPPROTO_TCP, 700)) failed |= 2;
        if (nt_reg_pmap_get(1073741824, 1, IPPROTO_TCP) != 0) failed |= 4;
        if (nt_reg_pmap_unset(1073741824, 1)) failed |= 8;
        RegRoot root = RegRoot::current_user;
        if (nt_reg_pmap_root(KEY_ALL_ACCESS, &root) || root != RegRoot::none) failed |= 16;
        std::exit(failed);
      },
      testing::ExitedWithCode(0), "^Can not use registry for rpc mapping\\. portmapper must run\n$");
  remove_tree(base);
}

TEST(RegistryPortMap, ProbeKeyIsRemovedAgain) {
  TempRegistryDir dir;
  RegRoot root = RegRoot::none;
  ASSERT_TRUE(nt_reg_pmap_root(KEY_ALL_ACCESS, &root));
  EXPECT_EQ(root, RegRoot::current_user);
  // volatile_portmap holds no probe subkey afterwards.
  EXPECT_TRUE(reg_create_key(kRegVolatilePortmapKey));
  EXPECT_TRUE(reg_delete_key(kRegVolatilePortmapKey));
}

TEST(RegistryText, ReadsValuesUnderSoftwareOst) {
  TempRegistryDir dir;
  const std::string exe_key = dir.path() + "/Software/OST/HOST_COMM_MSG_EXE/CommVersion2";
  write_value_file(exe_key, "FileName", "/opt/ost/bin/host_comm_msg");
  write_value_file(dir.path() + "/Software/OST/Plain", "Empty", "");
  write_value_file(dir.path() + "/Software/OST/Plain", "Longest", std::string(1023, 'x'));
  write_value_file(dir.path() + "/Software/OST/Plain", "TooLong", std::string(1024, 'x'));

  char out[kRegStringBytes];
  ASSERT_TRUE(get_comm_msg_exe_from_registry(2, out));
  EXPECT_STREQ(out, "/opt/ost/bin/host_comm_msg");

  struct Row {
    const char* key;
    const char* subkey;
    const char* value;
    bool ok;
    const char* out;  // nullptr: out unchanged
  };
  const Row rows[] = {
      {"", nullptr, "FileName", false, nullptr},
      {"HOST_COMM_MSG_EXE", "CommVersion2", "", false, nullptr},
      {"HOST_COMM_MSG_EXE", "CommVersion2", nullptr, false, nullptr},
      {"HOST_COMM_MSG_EXE", "CommVersion3", "FileName", false, nullptr},
      {"HOST_COMM_MSG_EXE", "CommVersion2", "Missing", false, ""},
      {"Plain", "", "Empty", true, ""},
      {"Plain", nullptr, "TooLong", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.key << " / " << (row.subkey ? row.subkey : "(none)") << " / "
                                    << (row.value ? row.value : "(none)"));
    std::strcpy(out, "unchanged");
    EXPECT_EQ(ost_reg_get_string(row.key, row.subkey, row.value, out), row.ok);
    EXPECT_STREQ(out, row.out != nullptr ? row.out : "unchanged");
  }
  ASSERT_TRUE(ost_reg_get_string("Plain", nullptr, "Longest", out));
  EXPECT_EQ(std::strlen(out), 1023u);
  EXPECT_FALSE(ost_reg_get_string(std::string(1020, 'k').c_str(), nullptr, "FileName", out)) << "path too long";
  EXPECT_FALSE(ost_reg_get_string("HOST_COMM_MSG_EXE", "CommVersion2", "FileName", nullptr));
}
