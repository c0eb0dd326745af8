#include "tests/support/transport_test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/support/forked_child.h"


sockaddr_in ipv4(const char* text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

bool closed_by_peer(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string make_temp_dir() {
  char pattern[] = "/tmp/brantel-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path) {
  std::string data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

TempRegistryDir::TempRegistryDir() : path_(make_temp_dir()), env_("BRANTEL_REGISTRY_DIR", path_.c_str()) {}
TempRegistryDir::~TempRegistryDir() { remove_tree(path_); }

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  sim_spawn::Options options;
  options.argv = argv;
  options.in = sim_spawn::Stream::pipe();
  options.out = sim_spawn::Stream::pipe();
  child_ = sim_spawn::start(options);
}

ChildProcess::~ChildProcess() {
  close_stdin();
  if (started()) child_.end(SIGTERM, -1);
}

std::string ChildProcess::read_line() {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child_.out(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(child_.out(), &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  return line;
}

void ChildProcess::close_stdin() { child_.close_in(); }

int ChildProcess::wait() {
  if (!started()) return -1;
  child_.wait(-1);
  return child_.status();
}

namespace {

bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// New network, mount, host-name and process namespaces (the process namespace takes
// effect for the next child); through a user namespace when not privileged.
bool enter_namespaces() {
  constexpr int kNamespaces = CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWPID;
  if (unshare(kNamespaces) == 0) return true;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | kNamespaces) != 0) return false;
  write_text("/proc/self/setgroups", "deny");
  return write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return ok;
}

// True once something holds UDP 127.0.0.1:111.
bool udp_111_taken() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(111);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

// Every process started in the namespaces keeps this process's descriptors: a caller
// sees through an inherited pipe end that all of them have ended.
sim_spawn::Child spawn(const std::vector<std::string>& argv) {
  sim_spawn::Options options;
  options.argv = argv;
  options.inherit_descriptors = true;
  return sim_spawn::start(options);
}

// Waits for the program at most timeout_ms; kills it when the time is up.
int wait_exit_code_within(sim_spawn::Child& child, int timeout_ms, const char* what) {
  if (child.wait(timeout_ms)) return sim_spawn::exit_code(child.status());
  child.kill_and_reap();
  std::fprintf(stderr, "%s did not end within %d ms\n", what, timeout_ms);
  return 5;
}

// The same for a forked child of the runner's own code: its exit code (128 + the signal
// that ended it), or 5 when it was killed at the limit.
int wait_exit_code_within(ForkedChild& child, int timeout_ms) {
  const ChildEnd end = child.wait(timeout_ms);
  if (!end.timed_out) return end.code();
  std::ostringstream said;
  said << end;
  std::fprintf(stderr, "%s\n", said.str().c_str());
  return 5;
}

// How much longer than the program's own limit the namespace's first process may take:
// the portmapper's start (up to 5 s) and stop (2 s) come on top of it.
constexpr int kInitGraceMs = 30000;
// And the runner around it, which ends once its first process has.
constexpr int kRunnerGraceMs = 60000;

// The first process of the namespaces: process 1 of the new process namespace, so every
// process started there ends with it. Its return value is its exit code.
int namespace_init(const std::string& program, const std::string& filter, const std::string& kind,
                   const std::vector<std::string>& portmapper_argv, int timeout_ms, const NamespaceHost& host) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNamespaceUnavailable;
  if (!loopback_up()) return kNamespaceUnavailable;
  // The local host name must resolve to a loopback address on any machine, so that
  // "this host's portmapper" is the one started here and nothing leaves the namespace:
  // "localhost", or a name that the private hosts file maps.
  if (sethostname(host.name.data(), host.name.size()) != 0) return kNamespaceUnavailable;
  // The private hosts file lives in a temporary folder that goes on every way out.
  struct HostsFile {
    std::string dir;
    bool mounted = false;
    ~HostsFile() {
      if (mounted) umount2("/etc/hosts", MNT_DETACH);
      remove_tree(dir);
    }
  } hosts_file;
  if (!host.hosts_file.empty()) {
    hosts_file.dir = make_temp_dir();
    const std::string hosts = hosts_file.dir + "/hosts";
    FILE* f = std::fopen(hosts.c_str(), "w");
    const bool written = f != nullptr && std::fputs(host.hosts_file.c_str(), f) >= 0;
    if (f != nullptr) std::fclose(f);
    if (!written) return kNamespaceUnavailable;
    chmod(hosts.c_str(), 0644);
    hosts_file.mounted = mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    if (!hosts_file.mounted) return kNamespaceUnavailable;
  }
  sim_spawn::Child portmapper;
  if (!portmapper_argv.empty()) {
    // rpcbind keeps its lock and socket files in /run: give it a private one.
    if (access(portmapper_argv[0].c_str(), X_OK) != 0) return kNamespaceUnavailable;
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return kNamespaceUnavailable;
    portmapper = spawn(portmapper_argv);
    if (!portmapper.started()) return kNamespaceUnavailable;
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = udp_111_taken();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
      portmapper.end(SIGTERM, -1);
      std::fprintf(stderr, "%s did not start\n", portmapper_argv[0].c_str());
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string registry = make_temp_dir();
  setenv("BRANTEL_REGISTRY_DIR", registry.c_str(), 1);
  setenv("BRANTEL_TEST_NS", kind.c_str(), 1);
  sim_spawn::Child inner = spawn({program, "--gtest_filter=" + filter});
  int code = inner.started() ? wait_exit_code_within(inner, timeout_ms, program.c_str()) : 4;
  if (portmapper.started()) {
    portmapper.signal(SIGTERM);
    wait_exit_code_within(portmapper, 2000, portmapper_argv[0].c_str());
  }
  remove_tree(registry);
  return code;
}

// Ends this process when its parent ends; false when the parent is already gone.
bool die_with_parent(pid_t parent) { return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent; }

// Runs inside the forked child; its return value is the child's exit code.
int namespace_child(const std::string& program, const std::string& filter, const std::string& kind,
                    const std::vector<std::string>& portmapper_argv, int timeout_ms, const NamespaceHost& host) {
  if (!enter_namespaces()) return kNamespaceUnavailable;
  ForkOptions options;
  options.name = "the namespace's first process";
  ForkedChild init = start_child(
      [&] {
        // The parent lies outside the new process namespace (its id reads as 0 here), and
        // it waits for this process: nothing to check after asking for the signal.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return kNamespaceUnavailable;
        return namespace_init(program, filter, kind, portmapper_argv, timeout_ms, host);
      },
      options);
  if (!init.started()) return kNamespaceUnavailable;
  return wait_exit_code_within(init, timeout_ms + kInitGraceMs);
}

}  // namespace

int run_in_network_namespace(const std::string& program, const std::string& filter, const std::string& kind,
                             const std::vector<std::string>& portmapper_argv, int timeout_ms,
                             const NamespaceHost& host) {
  const pid_t self = getpid();
  ForkOptions options;
  options.name = "the namespace runner";
  ForkedChild runner = start_child(
      [&] {
        if (!die_with_parent(self)) return kNamespaceUnavailable;
        return namespace_child(program, filter, kind, portmapper_argv, timeout_ms, host);
      },
      options);
  if (!runner.started()) return kNamespaceUnavailable;
  return wait_exit_code_within(runner, timeout_ms + kRunnerGraceMs);
}
