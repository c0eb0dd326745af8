// The file-backed registry store, its private folder, the named mutexes and the process
// creation time.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "platform/named_mutex.h"
#include "platform/process_info.h"
#include "platform/reg_store.h"
#include "platform/runtime_dir.h"
#include "sim/spawn/child_process.h"
#include "tests/support/forked_child.h"
#include "tests/support/transport_test_support.h"

TEST(RuntimeFolder, DefaultsToXdgRuntimeDirAndIsPrivate) {
  const std::string xdg = make_temp_dir();
  {
    ScopedEnv forced("BRANTEL_REGISTRY_DIR", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", xdg.c_str());
    EXPECT_EQ(private_runtime_dir(), xdg + "/brantel");
    struct stat st{};
    ASSERT_EQ(stat((xdg + "/brantel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  remove_tree(xdg);
}

TEST(RuntimeFolder, AFolderOthersCanReachOrALinkIsRefused) {
  const std::string base = make_temp_dir();
  const std::string open_folder = base + "/open";
  mkdir(open_folder.c_str(), 0755);
  chmod(open_folder.c_str(), 0755);
  const std::string link = base + "/link";
  symlink(base.c_str(), link.c_str());
  for (const std::string& path : {open_folder, link}) {
    ScopedEnv forced("BRANTEL_REGISTRY_DIR", path.c_str());
    EXPECT_EQ(private_runtime_dir(), "") << path;
    EXPECT_FALSE(reg_create_key("Software\\OST")) << path;
  }
  remove_tree(base);
}

TEST(RegistryStore, KeysAreFoldersAndValuesAreFiles) {
  TempRegistryDir dir;
  ASSERT_TRUE(reg_create_key("Software\\OST\\HOST_COMM_MSG_EXE\\CommVersion2"));
  EXPECT_TRUE(reg_key_exists("Software\\OST\\HOST_COMM_MSG_EXE"));
  ASSERT_TRUE(reg_set_dword("Software\\OST", "rpc:1:2", 0x01020304));
  ASSERT_TRUE(reg_set_string("Software\\OST\\HOST_COMM_MSG_EXE\\CommVersion2", "FileName", "/opt/x/host_comm_msg"));
  EXPECT_EQ(read_file(dir.path() + "/Software/OST/rpc:1:2"), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(read_file(dir.path() + "/Software/OST/HOST_COMM_MSG_EXE/CommVersion2/FileName"), "/opt/x/host_comm_msg");

  uint32_t value = 0;
  EXPECT_TRUE(reg_get_dword("Software\\OST", "rpc:1:2", &value));
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_TRUE(reg_set_dword("Software\\OST", "rpc:1:2", 5));
  EXPECT_TRUE(reg_get_dword("Software\\OST", "rpc:1:2", &value));
  EXPECT_EQ(value, 5u);
  EXPECT_TRUE(reg_delete_value("Software\\OST", "rpc:1:2"));
  EXPECT_FALSE(reg_delete_value("Software\\OST", "rpc:1:2"));
  EXPECT_FALSE(reg_get_dword("Software\\OST", "rpc:1:2", &value));
  // A key with contents stays; an empty one goes.
  EXPECT_FALSE(reg_delete_key("Software\\OST\\HOST_COMM_MSG_EXE\\CommVersion2"));
  EXPECT_TRUE(reg_delete_value("Software\\OST\\HOST_COMM_MSG_EXE\\CommVersion2", "FileName"));
  EXPECT_TRUE(reg_delete_key("Software\\OST\\HOST_COMM_MSG_EXE\\CommVersion2"));
  // Values need their key.
  EXPECT_FALSE(reg_set_dword("Software\\Missing", "x", 1));
}

// A key expected to be new is made without a look first; whatever is found in its place
// instead is judged as an existing key is: a folder is taken, a file or a link is not.
TEST(RegistryStore, ANewKeyIsMadeOrAFolderFoundInItsPlaceTaken) {
  TempRegistryDir dir;
  ASSERT_TRUE(reg_create_key("Software\\OST"));
  const std::string ost = dir.path() + "/Software/OST";
  ASSERT_EQ(mkdir((ost + "/folder").c_str(), 0700), 0);
  std::ofstream(ost + "/file") << "x";
  ASSERT_EQ(symlink((ost + "/folder").c_str(), (ost + "/link").c_str()), 0);
  struct Case {
    const char* key;
    bool taken;
  };
  const Case cases[] = {
      {"Software\\OST\\fresh", true},
      {"Software\\OST\\deep\\er", true},
      {"Software\\OST\\folder", true},
      {"Software\\OST\\file", false},
      {"Software\\OST\\link", false},
      {"Software\\OST\\link\\below", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reg_create_new_key(c.key), c.taken) << c.key;
    EXPECT_EQ(reg_key_exists(c.key), c.taken) << c.key;
  }
  EXPECT_TRUE(reg_delete_key("Software\\OST\\fresh"));
  EXPECT_FALSE(reg_key_exists("Software\\OST\\fresh"));
}

// Folders are made once per process and remembered; folders removed since (by another
// process, or a cleared runtime folder) are made again at the next write or mutex, and a
// key deleted here is made again by the next create.
TEST(RegistryStore, FoldersRemovedAfterUseAreMadeAgain) {
  TempRegistryDir dir;
  ASSERT_TRUE(reg_create_key("Software\\OST\\volatile_portmap"));
  NamedMutex* before = named_mutex_create("OST_PORTMAP_MUTEX");
  ASSERT_NE(before, nullptr);
  named_mutex_close(before);

  remove_tree(dir.path());
  ASSERT_TRUE(reg_create_key("Software\\OST\\volatile_portmap"));
  ASSERT_TRUE(reg_set_dword("Software\\OST\\volatile_portmap", "rpc:1:2", 7));
  EXPECT_EQ(read_file(dir.path() + "/Software/OST/volatile_portmap/rpc:1:2"), std::string("\x07\0\0\0", 4));
  struct stat st{};
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the runtime folder made again is private";
  NamedMutex* after = named_mutex_create("OST_PORTMAP_MUTEX");
  EXPECT_NE(after, nullptr);
  named_mutex_close(after);

  ASSERT_TRUE(reg_delete_value("Software\\OST\\volatile_portmap", "rpc:1:2"));
  ASSERT_TRUE(reg_delete_key("Software\\OST\\volatile_portmap"));
  EXPECT_FALSE(reg_key_exists("Software\\OST\\volatile_portmap"));
  EXPECT_TRUE(reg_create_key("Software\\OST\\volatile_portmap"));
  EXPECT_TRUE(reg_key_exists("Software\\OST\\volatile_portmap"));
  // A key never made is still no place for values.
  EXPECT_FALSE(reg_set_dword("Software\\Missing", "x", 1));
}

// A reader waiting on a key wakes when another process writes a value there, not at the
// end of its wait; with nothing written the wait lasts its time and says so. A write in
// progress (its temporary file) is no change; the key removed ends the watch.
TEST(RegistryStore, AWatchedKeyWakesTheWaiterWhenAnotherProcessWritesAValue) {
  TempRegistryDir dir;
  ASSERT_TRUE(reg_create_key("Software\\OST\\volatile_portmap"));
  EXPECT_EQ(reg_watch_key("Software\\OST\\missing"), -1);
  const int watch = reg_watch_key("Software\\OST\\volatile_portmap");
  ASSERT_GE(watch, 0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reg_watch_wait(watch, 50000), RegWatchEvent::none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  { std::ofstream(dir.path() + "/Software/OST/volatile_portmap/.tmp-1-1") << "x"; }
  EXPECT_EQ(reg_watch_wait(watch, 0), RegWatchEvent::none) << "a temporary file is no value";

  ForkedChild writer = start_child(
      [] {
        usleep(100000);
        return reg_set_dword("Software\\OST\\volatile_portmap", "rpc:1073741830:2", 4242) ? 0 : 1;
      },
      {"the writer"});
  ASSERT_TRUE(writer.started());
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(reg_watch_wait(watch, 20000000), RegWatchEvent::changed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  uint32_t port = 0;
  EXPECT_TRUE(reg_get_dword("Software\\OST\\volatile_portmap", "rpc:1073741830:2", &port));
  EXPECT_EQ(port, 4242u);
  const ChildEnd written = writer.wait(20000);
  EXPECT_TRUE(written.exited_with(0)) << written;
  // The write was taken by the wait: the next wait sees nothing new.
  EXPECT_EQ(reg_watch_wait(watch, 1000), RegWatchEvent::none);

  EXPECT_TRUE(reg_delete_value("Software\\OST\\volatile_portmap", "rpc:1073741830:2"));
  EXPECT_EQ(reg_watch_wait(watch, 0), RegWatchEvent::changed);
  remove_tree(dir.path() + "/Software/OST/volatile_portmap");
  EXPECT_EQ(reg_watch_wait(watch, 1000000), RegWatchEvent::gone);
  reg_watch_close(watch);
}

TEST(RegistryStore, BadNamesAndBadValueFilesAreRefused) {
  TempRegistryDir dir;
  ASSERT_TRUE(reg_create_key("Software\\OST"));
  const std::string long_name(256, 'a');
  for (const char* key : {"", "Software\\..", "Software\\.", "Software\\\\OST", "..\\escape", "a/b", "Software\\.tmp"}) {
    EXPECT_FALSE(reg_create_key(key)) << key;
  }
  for (const std::string& name : {std::string(""), std::string(".."), std::string("a/b"), std::string(".tmp-1"), long_name}) {
    EXPECT_FALSE(reg_set_dword("Software\\OST", name.c_str(), 1)) << name;
  }
  EXPECT_EQ(read_file(dir.path() + "/../escape"), "");

  // A value file of the wrong size is no DWORD; a text must fit its buffer with the terminator.
  int fd = open((dir.path() + "/Software/OST/short").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  uint32_t value = 7;
  EXPECT_FALSE(reg_get_dword("Software\\OST", "short", &value));
  EXPECT_EQ(value, 7u);
  char text[4] = "xyz";
  EXPECT_TRUE(reg_get_string("Software\\OST", "short", text, sizeof text));
  EXPECT_STREQ(text, "abc");
  char small[3] = "xy";
  EXPECT_FALSE(reg_get_string("Software\\OST", "short", small, sizeof small));
  EXPECT_STREQ(small, "");
}

// What is left at a value's name that is no value: no read takes it, the entry tells what
// it is, and removing it takes away the entry itself (never a link's target, never a
// folder with contents), after which the value can be written there.
TEST(RegistryStore, EntriesThatAreNoValueAreToldApartAndRemoved) {
  TempRegistryDir dir;
  ASSERT_TRUE(reg_create_key("Software\\OST"));
  const std::string key = dir.path() + "/Software/OST";
  const std::string target = dir.path() + "/target";
  std::ofstream(target) << "kept";
  struct Odd {
    const char* name;
    bool removable;
  };
  ASSERT_EQ(mkdir((key + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((key + "/full").c_str(), 0700), 0);
  std::ofstream(key + "/full/inside") << "x";
  ASSERT_EQ(mkfifo((key + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), (key + "/link").c_str()), 0);
  const Odd odds[] = {{"folder", true}, {"full", false}, {"fifo", true}, {"link", true}};
  for (const Odd& odd : odds) {
    SCOPED_TRACE(odd.name);
    uint32_t value = 7;
    EXPECT_EQ(reg_value_entry("Software\\OST", odd.name), RegEntry::other);
    EXPECT_FALSE(reg_get_dword("Software\\OST", odd.name, &value));
    EXPECT_EQ(reg_remove_odd_entry("Software\\OST", odd.name), odd.removable);
    EXPECT_EQ(reg_value_entry("Software\\OST", odd.name), odd.removable ? RegEntry::absent : RegEntry::other);
    if (!odd.removable) continue;
    ASSERT_TRUE(reg_set_dword("Software\\OST", odd.name, 9));
    EXPECT_TRUE(reg_get_dword("Software\\OST", odd.name, &value));
    EXPECT_EQ(value, 9u);
  }
  EXPECT_EQ(read_file(key + "/full/inside"), "x");
  EXPECT_EQ(read_file(target), "kept");
  // A value, nothing and a bad name are left alone.
  EXPECT_EQ(reg_value_entry("Software\\OST", "folder"), RegEntry::value);
  EXPECT_TRUE(reg_remove_odd_entry("Software\\OST", "folder"));
  EXPECT_EQ(reg_value_entry("Software\\OST", "folder"), RegEntry::value);
  EXPECT_EQ(reg_value_entry("Software\\OST", "missing"), RegEntry::absent);
  EXPECT_TRUE(reg_remove_odd_entry("Software\\OST", "missing"));
  EXPECT_EQ(reg_value_entry("Software\\OST", ".."), RegEntry::absent);
  EXPECT_TRUE(reg_remove_odd_entry("Software\\OST", ".."));
  EXPECT_TRUE(reg_key_exists("Software\\OST"));
}

// A lock file that cannot be opened (or is no regular file) gives no handle, and the
// reference file made for it is not left behind; what is at the lock file's name stays.
TEST(NamedMutex, NoReferenceFileIsLeftWhenTheLockFileCannotBeUsed) {
  TempRegistryDir dir;
  const std::string folder = dir.path() + "/.mutex";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::ofstream(dir.path() + "/plain") << "";
  ASSERT_EQ(mkfifo((folder + "/fifo.lock").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((folder + "/folder.lock").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir.path() + "/plain").c_str(), (folder + "/link.lock").c_str()), 0);
  for (const char* name : {"fifo", "folder", "link"}) {
    SCOPED_TRACE(name);
    NamedMutex* mutex = named_mutex_create(name);
    EXPECT_EQ(mutex, nullptr);
    named_mutex_close(mutex);
    struct stat st{};
    EXPECT_NE(lstat((folder + "/" + name + ".ref").c_str(), &st), 0) << "reference file left behind";
    EXPECT_EQ(lstat((folder + "/" + name + ".lock").c_str(), &st), 0);
    EXPECT_FALSE(named_mutex_exists(name));
  }
}

TEST(NamedMutex, ExistsWhileAnyHandleIsOpen) {
  TempRegistryDir dir;
  EXPECT_FALSE(named_mutex_exists("1073741824"));
  NamedMutex* first = named_mutex_create("1073741824");
  NamedMutex* second = named_mutex_create("1073741824");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(named_mutex_exists("1073741824"));
  named_mutex_close(first);
  EXPECT_TRUE(named_mutex_exists("1073741824"));
  named_mutex_close(second);
  EXPECT_FALSE(named_mutex_exists("1073741824"));
  EXPECT_EQ(named_mutex_create("../x"), nullptr);
  EXPECT_EQ(named_mutex_create(""), nullptr);
}

TEST(NamedMutex, AFifoOrFolderInPlaceOfTheLockFileIsNoMutexAndNoWait) {
  TempRegistryDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/.mutex").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/.mutex/fifo.ref").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir.path() + "/.mutex/folder.ref").c_str(), 0700), 0);
  for (const char* name : {"fifo", "folder"}) {
    // Asked in a child: a reader that waited for a writer to open the FIFO would never return.
    const ChildEnd asked = run_child([name] { return named_mutex_exists(name) ? 1 : 0; }, 5000);
    if (asked.timed_out) {
      ADD_FAILURE() << name << ": still waiting after 5 s";
      continue;
    }
    EXPECT_TRUE(asked.exited_with(0)) << name << ": " << asked;
    // Nor can a handle be had on it: a mutex that exists for its holder exists for everyone.
    NamedMutex* mutex = named_mutex_create(name);
    EXPECT_EQ(mutex, nullptr) << name;
    named_mutex_close(mutex);
  }
  // Nor on a FIFO in place of the ownership file, nor on links to regular files in place of
  // either file.
  ASSERT_EQ(mkfifo((dir.path() + "/.mutex/owner.lock").c_str(), 0600), 0);
  std::ofstream(dir.path() + "/plain") << "";
  ASSERT_EQ(symlink((dir.path() + "/plain").c_str(), (dir.path() + "/.mutex/linkref.ref").c_str()), 0);
  ASSERT_EQ(symlink((dir.path() + "/plain").c_str(), (dir.path() + "/.mutex/linklock.lock").c_str()), 0);
  for (const char* name : {"owner", "linkref", "linklock"}) {
    NamedMutex* mutex = named_mutex_create(name);
    EXPECT_EQ(mutex, nullptr) << name;
    named_mutex_close(mutex);
  }
  EXPECT_FALSE(named_mutex_exists("linkref"));
}

// A handle opened on files that their last holder removes while the opener waits for its
// reference is dropped: the opener ends on the fresh files at the name, as everyone else.
TEST(NamedMutex, FilesRemovedWhileOpeningAreOpenedAgain) {
  TempRegistryDir dir;
  NamedMutex* other = named_mutex_create("other");  // makes the mutex folder
  ASSERT_NE(other, nullptr);
  const std::string ref = dir.path() + "/.mutex/raced.ref";
  // The last holder's side, about to remove the files: a write lock on the reference
  // file, which keeps the opener waiting between its opening of the file and its reference.
  const int last = open(ref.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(last, 0);
  close(open((dir.path() + "/.mutex/raced.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(last, F_OFD_SETLK, &lock), 0);
  NamedMutex* opened = nullptr;
  std::thread opener([&] { opened = named_mutex_create("raced"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  unlink((dir.path() + "/.mutex/raced.lock").c_str());
  unlink(ref.c_str());
  close(last);
  opener.join();
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(named_mutex_is_current(opened));
  EXPECT_TRUE(named_mutex_exists("raced"));
  named_mutex_close(opened);
  named_mutex_close(other);
}

TEST(NamedMutex, OwnershipIsExclusiveAndADeadOwnerReleasesIt) {
  TempRegistryDir dir;
  NamedMutex* a = named_mutex_create("OST_PORTMAP_MUTEX");
  NamedMutex* b = named_mutex_create("OST_PORTMAP_MUTEX");
  ASSERT_EQ(named_mutex_wait(a, -1), MutexWait::acquired);
  EXPECT_EQ(named_mutex_wait(b, 30), MutexWait::timeout);
  EXPECT_TRUE(named_mutex_release(a));
  EXPECT_EQ(named_mutex_wait(b, 30), MutexWait::acquired);
  named_mutex_release(b);

  // A process that dies owning the mutex leaves it free.
  const ChildEnd owner = run_child(
      [] {
        NamedMutex* m = named_mutex_create("OST_PORTMAP_MUTEX");
        return m != nullptr && named_mutex_wait(m, -1) == MutexWait::acquired ? 0 : 1;
      },
      20000, {"the owner that dies"});
  ASSERT_TRUE(owner.exited_with(0)) << owner;
  EXPECT_EQ(named_mutex_wait(a, 1000), MutexWait::acquired);
  named_mutex_close(a);
  named_mutex_close(b);
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<std::string> mutex_files(const std::string& registry) {
  std::vector<std::string> names;
  if (DIR* d = opendir((registry + "/.mutex").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

}  // namespace

// A bounded wait is woken by the release itself: a holder letting go after 300 ms ends a
// 20 s wait then, another process's death included; a wait on a lock nobody frees ends
// at its time, also on a thread that blocks every signal.
// Releases the mutex through the handle after the pause, on a thread of its own.
std::thread release_later(NamedMutex* holder, int pause_ms) {
  return std::thread([holder, pause_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    named_mutex_release(holder);
  });
}

TEST(NamedMutex, ABoundedWaitEndsAtTheReleaseOrAtItsTime) {
  TempRegistryDir dir;
  NamedMutex* holder = named_mutex_create("-1073741829.2.4242");
  NamedMutex* waiter = named_mutex_create("-1073741829.2.4242");
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(waiter, nullptr);

  ASSERT_EQ(named_mutex_wait(holder, -1), MutexWait::acquired);
  std::thread releaser = release_later(holder, 300);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(named_mutex_wait(waiter, 20000), MutexWait::acquired);
  EXPECT_LT(seconds_since(t0), 10.0);
  releaser.join();
  named_mutex_release(waiter);

  ForkOptions reporting;
  reporting.name = "the owner that dies";
  reporting.pipe_out = true;
  ForkedChild owner = start_child(
      [] {
        NamedMutex* m = named_mutex_create("-1073741829.2.4242");
        const bool ok = m != nullptr && named_mutex_wait(m, -1) == MutexWait::acquired;
        (void)!write(STDOUT_FILENO, ok ? "y" : "n", 1);
        usleep(300 * 1000);
        return 0;  // dies owning it
      },
      reporting);
  ASSERT_TRUE(owner.started());
  ASSERT_EQ(owner.read_out(1, 20000), "y");
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(named_mutex_wait(waiter, 20000), MutexWait::acquired);
  EXPECT_LT(seconds_since(t0), 10.0);
  const ChildEnd owner_end = owner.wait(20000);
  EXPECT_FALSE(owner_end.timed_out) << owner_end;

  // Held now by `waiter`: the other handle's waits end at their time.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(named_mutex_wait(holder, 200), MutexWait::timeout);
  EXPECT_GE(seconds_since(t0), 0.19);
  std::thread blocked([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(named_mutex_wait(holder, 200), MutexWait::timeout);
    EXPECT_LT(seconds_since(t1), 10.0);
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGRTMIN + 4), 1);  // the thread's mask is as it was
  });
  blocked.join();
  EXPECT_EQ(named_mutex_wait(holder, 0), MutexWait::timeout);
  named_mutex_release(waiter);
  EXPECT_EQ(named_mutex_wait(holder, 0), MutexWait::acquired);
  named_mutex_close(holder);
  named_mutex_close(waiter);
}

// A try that found the mutex held followed by a bounded wait, in a thread, a second time
// in that thread, and in a child forked after it: each wait ends at the release or at its
// time (a child has its own timer, not its parent's).
TEST(NamedMutex, WaitsAfterATryAndInAForkedChildEndAtTheirTime) {
  TempRegistryDir dir;
  NamedMutex* holder = named_mutex_create("-1073741830.2.4242");
  NamedMutex* waiter = named_mutex_create("-1073741830.2.4242");
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(waiter, nullptr);
  ASSERT_EQ(named_mutex_wait(holder, -1), MutexWait::acquired);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(named_mutex_wait(waiter, 0), MutexWait::timeout);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(named_mutex_wait(waiter, 100), MutexWait::timeout);
    EXPECT_GE(seconds_since(t0), 0.09);
  }
  std::thread releaser = release_later(holder, 200);
  EXPECT_EQ(named_mutex_wait(waiter, 0), MutexWait::timeout);
  EXPECT_EQ(named_mutex_wait(waiter, 20000), MutexWait::acquired) << "a try just before does not hide the release";
  releaser.join();

  const ChildEnd forked = run_child(
      [] {
        NamedMutex* m = named_mutex_create("-1073741830.2.4242");
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = m != nullptr && named_mutex_wait(m, 100) == MutexWait::timeout &&
                        seconds_since(t0) >= 0.09 && seconds_since(t0) < 10.0;
        return ok ? 0 : 1;
      },
      20000, {"the forked waiter"});
  ASSERT_TRUE(forked.started);
  EXPECT_TRUE(forked.exited_with(0)) << "the child's wait timed out at its time; " << forked;
  named_mutex_release(waiter);
  named_mutex_close(holder);
  named_mutex_close(waiter);
}

// The files of a mutex go with its last handle, and a name opened again after that is one
// mutex for everyone who opens it.
TEST(NamedMutex, TheLastHandleRemovesItsFiles) {
  TempRegistryDir dir;
  NamedMutex* first = named_mutex_create("1074012745");
  NamedMutex* second = named_mutex_create("1074012745");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(mutex_files(dir.path()).size(), 2u);
  named_mutex_close(first);
  EXPECT_EQ(mutex_files(dir.path()).size(), 2u);
  named_mutex_close(second);
  EXPECT_TRUE(mutex_files(dir.path()).empty());

  NamedMutex* a = named_mutex_create("1074012745");
  NamedMutex* b = named_mutex_create("1074012745");
  ASSERT_EQ(named_mutex_wait(a, 0), MutexWait::acquired);
  EXPECT_EQ(named_mutex_wait(b, 0), MutexWait::timeout);
  named_mutex_close(a);  // closing releases ownership too; `b` keeps the files
  EXPECT_EQ(mutex_files(dir.path()).size(), 2u);
  EXPECT_EQ(named_mutex_wait(b, 0), MutexWait::acquired);
  named_mutex_close(b);
  EXPECT_TRUE(mutex_files(dir.path()).empty());

  // A handle kept until a normal exit goes with the process where no one else holds the
  // name; a name another process still holds keeps its files.
  auto run_child_that_exits = [](const char* name) {
    const ChildEnd end = run_child(
        [name]() -> int {
          NamedMutex* m = named_mutex_create(name);
          NamedMutex* again = named_mutex_create(name);  // two handles of one name
          // A normal exit: the exit handlers run.
          std::exit(m != nullptr && again != nullptr && named_mutex_wait(m, 0) == MutexWait::acquired ? 0 : 1);
        },
        20000, {"the child that exits"});
    return end.exited_with(0);
  };
  ASSERT_TRUE(run_child_that_exits("1073741824"));
  EXPECT_TRUE(mutex_files(dir.path()).empty());
  NamedMutex* kept = named_mutex_create("1073741824");
  ASSERT_TRUE(run_child_that_exits("1073741824"));
  EXPECT_EQ(mutex_files(dir.path()).size(), 2u);
  EXPECT_TRUE(named_mutex_exists("1073741824"));
  named_mutex_close(kept);
  EXPECT_TRUE(mutex_files(dir.path()).empty());

  // Many processes opening and closing one name at once: at every moment at most one
  // owns it (each owner checks a marker file it alone may hold), and nothing is left.
  const std::string marker = dir.path() + "/owner";
  std::vector<ForkedChild> children;
  for (int c = 0; c < 6; ++c) {
    children.push_back(start_child(
        [&marker] {
          for (int i = 0; i < 150; ++i) {
            NamedMutex* m = named_mutex_create("OST_PORTMAP_MUTEX");
            if (m == nullptr) return 2;
            if (named_mutex_wait(m, 20000) != MutexWait::acquired) return 3;
            const int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            if (fd < 0) return 4;  // someone else owns it at the same time
            close(fd);
            unlink(marker.c_str());
            named_mutex_release(m);
            named_mutex_close(m);
          }
          return 0;
        },
        {"an opener"}));
    ASSERT_TRUE(children.back().started());
  }
  for (ForkedChild& child : children) {
    const ChildEnd end = child.wait(120000);
    EXPECT_TRUE(end.exited_with(0)) << end;
  }
  EXPECT_TRUE(mutex_files(dir.path()).empty());
}

TEST(NamedMutex, AStartedProgramDoesNotInheritIt) {
  TempRegistryDir dir;
  NamedMutex* m = named_mutex_create("mmstart");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(named_mutex_wait(m, -1), MutexWait::acquired);
  // The program keeps every descriptor of this process that is not close-on-exec.
  sim_spawn::Options options;
  options.argv = {"/bin/sleep", "30"};
  options.inherit_descriptors = true;
  sim_spawn::Child child = sim_spawn::start(options);
  ASSERT_TRUE(child.started());
  const pid_t sleeper = child.pid();
  // Wait until the child runs the program (its inherited descriptors are gone by then).
  const std::string exe = "/proc/" + std::to_string(sleeper) + "/exe";
  for (int i = 0; i < 500; ++i) {
    char target[256] = {};
    if (readlink(exe.c_str(), target, sizeof target - 1) > 0 && std::string(target).find("sleep") != std::string::npos) {
      break;
    }
    usleep(10000);
  }
  named_mutex_close(m);
  EXPECT_FALSE(named_mutex_exists("mmstart"));
  NamedMutex* again = named_mutex_create("mmstart");
  EXPECT_EQ(named_mutex_wait(again, 100), MutexWait::acquired);
  named_mutex_close(again);
  child.kill_and_reap();
}

TEST(ProcessInfo, CreationTimeOrdersParentAndChild) {
  const int64_t mine = process_creation_time();
  ASSERT_GT(mine, 0);
  ForkOptions reporting;
  reporting.pipe_out = true;
  ForkedChild child = start_child(
      [] {
        const int64_t t = process_creation_time();
        return write(STDOUT_FILENO, &t, sizeof t) == static_cast<ssize_t>(sizeof t) ? 0 : 1;
      },
      reporting);
  ASSERT_TRUE(child.started());
  const std::string report = child.read_out(sizeof(int64_t), 10000);
  ASSERT_EQ(report.size(), sizeof(int64_t));
  int64_t theirs = -1;
  std::memcpy(&theirs, report.data(), sizeof theirs);
  const ChildEnd end = child.wait(10000);
  EXPECT_FALSE(end.timed_out) << end;
  EXPECT_GE(theirs, mine);
}
