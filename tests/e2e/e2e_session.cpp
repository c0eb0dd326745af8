#include "tests/e2e/e2e_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {

const char* worker_exe() { return E2E_WORKER_EXE; }
const char* msg_module_exe() { return E2E_MSG_MODULE_EXE; }
const char* name_server_exe() { return E2E_NAME_SERVER_EXE; }

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string session_record_line(const nlohmann::json& ready) {
  const nlohmann::json& mm = ready["mm"];
  // The record carries the program number as a signed decimal.
  const int64_t program = mm.value("program", int64_t{0});
  const int32_t signed_program = static_cast<int32_t>(static_cast<uint32_t>(program));
  std::string netaddr = mm.value("netaddr", std::string());
  const bool v6 = netaddr.size() == 32;
  // IPv4 mode carries the 4 address bytes and 4 zero bytes.
  if (!v6) netaddr += "00000000";
  std::ostringstream line;
  line << ready.value("pid", 1) << "\t_ProcessName=Ostrane/Designer\t_PeerType=1\t_Version=44\t_Datecode=2025102"
       << "\t_Adr1=" << ready.value("connection_id", std::string("sim-host"))
       << "\t_RPC_Peer_address_version=0\t_RPC_Peer_channel_address_type=1"
       << "\t_RPC_number=" << signed_program << "\t_RPC_version=" << mm.value("version", 2)
       << "\t_RPC_inetaddrlen=" << (v6 ? 16 : 4) << "\t_RPC_inetaddr=" << netaddr;
  return line.str();
}

// ---- SimSession ---------------------------------------------------------------------------

SimSession::SimSession() {
  // Message modules outlive a killed worker for a moment; as their new parent this
  // process can reap them and tell when they are gone.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (registry_.path().empty()) {
    failure_ = "no private registry folder";
    return;
  }
  ::mkdir(program_data().c_str(), 0700);
  host_ = std::make_unique<HostProcess>(registry_.path());
  if (!host_->started()) {
    failure_ = "the simulated host did not start";
    return;
  }
  ready_ = host_->wait_for("ready", 30000);
  if (ready_.is_null()) {
    failure_ = "the simulated host did not announce itself: " + host_->stderr_text();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_ = host_->seen();
  }
  drainer_ = std::thread([this] { drain(); });

  const std::string records = registry_.path() + "/records";
  {
    std::ofstream out(records);
    out << session_record_line(ready_) << "\n";
  }
  name_server_ = std::make_unique<SimProcess>(name_server_exe(), std::vector<std::string>{"--records", records});
  if (name_server_->port() <= 0) {
    failure_ = "the simulated name server did not start";
    return;
  }
  ok_ = true;
}

SimSession::~SimSession() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_drain_ = true;
  }
  if (drainer_.joinable()) drainer_.join();
  host_.reset();
  name_server_.reset();
}

void SimSession::drain() {
  for (;;) {
    bool gone = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_drain_) return;
      gone = host_gone_;
    }
    if (gone) {
      sleep_ms(50);
      continue;
    }
    const long long started = now_ms();
    nlohmann::json event = host_->next_event(100);
    if (event.is_null()) {
      // Output ended (or nothing came): do not spin on a closed pipe.
      if (now_ms() - started < 50) sleep_ms(50);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
}

bool SimSession::send(const std::string& command) { return host_ && host_->send(command); }

bool SimSession::command(nlohmann::json command, int timeout_ms) {
  static std::atomic<int> next_id{1000};
  const int id = ++next_id;
  command["id"] = std::to_string(id);
  const size_t from = event_count();
  if (!send(command.dump())) return false;
  nlohmann::json answer = wait_event(
      "", timeout_ms,
      [&](const nlohmann::json& e) {
        const std::string name = e.value("event", "");
        // The host echoes the id as text.
        return (name == "ok" || name == "error") && e.contains("id") && e["id"] == std::to_string(id);
      },
      from);
  return !answer.is_null() && answer.value("event", "") == "ok";
}

nlohmann::json SimSession::wait_event(const std::string& name, int timeout_ms,
                                      const std::function<bool(const nlohmann::json&)>& match, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  size_t next = from;
  for (;;) {
    for (; next < events_.size(); ++next) {
      const nlohmann::json& e = events_[next];
      if ((name.empty() || e.value("event", "") == name) && (!match || match(e))) return e;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= events_.size()) return nullptr;
  }
}

std::vector<nlohmann::json> SimSession::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t SimSession::event_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

void SimSession::kill_host() {
  if (!host_ || host_->pid() <= 0) return;
  ::kill(host_->pid(), SIGKILL);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    host_gone_ = true;
  }
  host_->wait_exit(10000);
}

int SimSession::stop_host() {
  if (!host_ || host_->pid() <= 0) return -1;
  host_->send(R"({"cmd":"quit"})");
  const int code = host_->wait_exit(20000);
  std::lock_guard<std::mutex> lock(mutex_);
  host_gone_ = true;
  return code;
}

std::vector<std::string> SimSession::worker_environment(const std::vector<std::string>& extra,
                                                       bool private_log) const {
  std::vector<std::string> ours{
      "BRANTEL_REGISTRY_DIR=" + registry_.path(),
      "OSTNMSPORT=" + std::to_string(name_server_port()),
      std::string("HOST_COMM_MSG_EXE=") + msg_module_exe(),
  };
  if (private_log) ours.push_back("PROGRAMDATA=" + program_data());
  for (const std::string& e : extra) ours.push_back(e);
  std::set<std::string> names;
  for (const std::string& e : ours) names.insert(env_name(e));
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e)
    if (names.count(env_name(*e)) == 0) out.emplace_back(*e);
  // Later settings win over earlier ones of the same name.
  for (auto it = ours.begin(); it != ours.end(); ++it) {
    bool overridden = false;
    for (auto later = it + 1; later != ours.end(); ++later) overridden |= env_name(*later) == env_name(*it);
    if (!overridden) out.push_back(*it);
  }
  return out;
}

std::set<std::string> SimSession::portmap_entries() const {
  const std::vector<std::string> values = registry_.portmap_values();
  return {values.begin(), values.end()};
}

std::set<std::string> SimSession::lock_names() const {
  std::set<std::string> out;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(registry_.path()) / ".mutex";
  if (!std::filesystem::exists(folder, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".ref") == 0) out.insert(file.substr(0, file.size() - 4));
  }
  return out;
}

bool SimSession::lock_held(const std::string& name) const {
  const std::string path = registry_.path() + "/.mutex/" + name + ".ref";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Every open handle of a named lock holds a read lock on its ".ref" file.
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// ---- WorkerProcess ------------------------------------------------------------------------

WorkerProcess::WorkerProcess(const std::vector<std::string>& environment, Input input, const std::string& program) {
  char pattern[] = "/tmp/brantel-e2e-worker-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input == Input::directory) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, dir_.c_str(), O_RDONLY | O_DIRECTORY, 0);
  } else {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
    // The flag belongs to the shared open file: the worker's read end is non-blocking too.
    if (input == Input::nonblocking_empty_pipe) ::fcntl(in_pipe[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  const std::string err_path = dir_ + "/stderr";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> env_text = environment;
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = program.empty() ? std::string(worker_exe()) : program;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

WorkerProcess::~WorkerProcess() {
  close_input();
  if (pid_ > 0 && exit_code_ == -1 && wait_exit(0) == -1) {
    ::kill(pid_, SIGKILL);
    wait_exit(20000);
  }
  if (out_ >= 0) ::close(out_);
  // Its message module ends once it is gone; reap it (this process is its new parent).
  note_children();
  wait_processes_gone(seen_children_, 20000);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool WorkerProcess::send(const std::string& line) {
  if (in_ < 0) return false;
  const std::string bytes = line + "\n";
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void WorkerProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void WorkerProcess::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  out_ended_ = true;
}

bool WorkerProcess::fill(int timeout_ms) {
  if (out_ < 0 || out_ended_) return false;
  pollfd p{out_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return false;
  char chunk[16384];
  const ssize_t got = ::read(out_, chunk, sizeof chunk);
  if (got <= 0) {
    out_ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::optional<std::string> WorkerProcess::reply(int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    for (size_t eol; (eol = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      if (line.rfind("{\"id\":", 0) == 0) return line;
      other_.push_back(std::move(line));
    }
    const long long left = deadline - now_ms();
    if (left <= 0 || out_ended_) return std::nullopt;
    note_children();
    fill(static_cast<int>(std::min<long long>(left, 200)));
  }
}

std::string WorkerProcess::ask(const std::string& line, int timeout_ms) {
  if (!send(line)) return "";
  return reply(timeout_ms).value_or("");
}

bool WorkerProcess::read_to_end(int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  // What was read stays for reply() and other_lines().
  while (!out_ended_ && now_ms() < deadline) fill(200);
  return out_ended_;
}

int WorkerProcess::wait_exit(int timeout_ms) {
  if (exit_code_ != -1 || pid_ <= 0) return exit_code_;
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    note_children();
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (now_ms() >= deadline) return -1;
    sleep_ms(20);
  }
}

std::string WorkerProcess::stderr_text() const {
  std::ifstream in(dir_ + "/stderr", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<pid_t> WorkerProcess::children() const {
  std::vector<pid_t> out;
  if (pid_ <= 0 || exit_code_ != -1) return out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + name + "/stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": comm may hold blanks, so parse after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid_) out.push_back(static_cast<pid_t>(std::atol(name)));
  }
  ::closedir(proc);
  return out;
}

void WorkerProcess::note_children() {
  for (pid_t child : children()) seen_children_.insert(child);
}

int WorkerProcess::descriptor_count() const {
  if (pid_ <= 0) return -1;
  DIR* fds = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (fds == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(fds))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(fds);
  return count;
}

std::string WorkerProcess::descriptor_list() const {
  std::string out;
  const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return out;
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    out += std::string(entry->d_name) + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
  }
  ::closedir(fds);
  return out;
}

std::vector<pid_t> wait_processes_gone(const std::set<pid_t>& pids, int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  std::set<pid_t> left = pids;
  while (!left.empty()) {
    for (auto it = left.begin(); it != left.end();) {
      int status = 0;
      const pid_t r = ::waitpid(*it, &status, WNOHANG);
      const bool gone = r == *it || (::kill(*it, 0) != 0 && errno == ESRCH);
      it = gone ? left.erase(it) : std::next(it);
    }
    if (left.empty() || now_ms() >= deadline) break;
    sleep_ms(20);
  }
  return {left.begin(), left.end()};
}

}  // namespace e2e
