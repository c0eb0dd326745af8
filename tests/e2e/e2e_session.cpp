/*
 * Runs one worker program as a child process and lets a test talk to it line by line, watch its
 * descriptors and account for the processes it starts. Output travels from the pipe through fill()
 * into buffer_, where reply() cuts it into lines and sets aside those that are no reply. An
 * exit_code_ of -1 means the worker has not been reaped, and several methods depend on that. Child
 * processes can be found only while the worker is their parent, so the waiting loops keep noting
 * them for the destructor.
 */
#include "tests/e2e/e2e_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

#include "sim/spawn/child_process.h"

namespace e2e {

const char* worker_exe() { return E2E_WORKER_EXE; }

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// ---- WorkerProcess ------------------------------------------------------------------------

WorkerProcess::WorkerProcess(const std::vector<std::string>& environment, Input input, const std::string& program) {
  char pattern[] = "/tmp/brantel-e2e-worker-XXXXXX";
  // Each early return leaves pid_ at -1, which is how started() reports the failure.
  if (::mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  sim_spawn::Options options;
  options.argv = {program.empty() ? std::string(worker_exe()) : program};
  options.environment = environment;
  int in_pipe[2] = {-1, -1};
  if (input == Input::directory) {
    // A directory opens for reading, but read() on it fails, so the worker starts with an input
    // that gives an error.
    options.in = sim_spawn::Stream::file(dir_, O_RDONLY | O_DIRECTORY);
  } else if (input == Input::nonblocking_empty_pipe) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
    // The flag belongs to the shared open file: the worker's read end is non-blocking too.
    ::fcntl(in_pipe[0], F_SETFL, O_NONBLOCK);
    options.in = sim_spawn::Stream::descriptor(in_pipe[0]);
  } else {
    options.in = sim_spawn::Stream::pipe();
  }
  options.out = sim_spawn::Stream::pipe();
  // A file, unlike a pipe, cannot fill up and block the worker, and it can be read again at any
  // time.
  options.err = sim_spawn::Stream::file(dir_ + "/stderr");
  sim_spawn::Child child = sim_spawn::start(options);
  // The worker has its own copy by now; this one would leave the pipe with a reader after the
  // worker ended.
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (!child.started()) {
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    return;
  }
  // Holding the write end open makes the worker's read fail for lack of data; closed, it would
  // report end of input.
  in_ = in_pipe[1] >= 0 ? in_pipe[1] : child.take_in();
  out_ = child.take_out();
  // From here on this object waits for the worker, ends and reaps it.
  pid_ = child.release();
}

WorkerProcess::~WorkerProcess() {
  close_input();
  // wait_exit(0) checks once without sleeping and notes the children before the kill takes their
  // parent away.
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
  // Lets reply() give up at once when no buffered line is left, and read_to_end() return true.
  out_ended_ = true;
}

bool WorkerProcess::fill(int timeout_ms) {
  if (out_ < 0 || out_ended_) return false;
  pollfd p{out_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  // A time-out or an interrupted poll leaves out_ended_ unset, so callers may try again until
  // their own deadline.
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
    // Text after the last LF stays in buffer_ until a later read completes the line.
    for (size_t eol; (eol = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      if (line.rfind("{\"id\":", 0) == 0) return line;
      other_.push_back(std::move(line));
    }
    const long long left = deadline - now_ms();
    // Checked after the buffer, so reply(0) still hands out lines already read.
    if (left <= 0 || out_ended_) return std::nullopt;
    note_children();
    // Short waits let note_children() run about five times a second, or a brief child could be
    // missed.
    fill(static_cast<int>(std::min<long long>(left, 200)));
  }
}

std::string WorkerProcess::ask(const std::string& line, int timeout_ms) {
  if (!send(line)) return "";
  // The id is not compared: a reply left unread from an earlier request would be returned here.
  return reply(timeout_ms).value_or("");
}

bool WorkerProcess::read_to_end(int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  // What was read stays for reply() and other_lines().
  while (!out_ended_ && now_ms() < deadline) fill(200);
  return out_ended_;
}

int WorkerProcess::wait_exit(int timeout_ms) {
  // A process can be reaped only once, so later calls return the stored code.
  if (exit_code_ != -1 || pid_ <= 0) return exit_code_;
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    note_children();
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 2 gives 2; death by SIGKILL (9) gives 128 + 9 = 137.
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
  // Once reaped, the worker's pid may be reused by an unrelated process.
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
    // The process may have ended since readdir(), leaving the text empty.
    if (close == std::string::npos) continue;
    // "42 (a b) S 17 ..." leaves " S 17 ...", so state is "S" and ppid is 17.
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
    // readlink() adds no terminator, so the length n is used; a target over 255 bytes is cut.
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
      // waitpid() covers our own children, which would answer kill() as zombies until reaped; for
      // other processes it fails and the ESRCH probe decides.
      const bool gone = r == *it || (::kill(*it, 0) != 0 && errno == ESRCH);
      it = gone ? left.erase(it) : std::next(it);
    }
    // Tested after a full pass, so a zero time-out still checks each process once.
    if (left.empty() || now_ms() >= deadline) break;
    sleep_ms(20);
  }
  return {left.begin(), left.end()};
}

}  // namespace e2e
