/*
 * Starts a child program with its standard output on a pipe, then reads its lines and polls for
 * its end against deadlines. The constructor builds environment and arguments, spawns the child
 * and keeps the pipe's read end. Waiting, signalling and destruction all go through one stored
 * exit status, which is set when the child is reaped and from then on stands in for its pid. Two
 * helpers pick a loopback port and hold a temporary directory.
 */
#include "process.hpp"

#include "netns.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  // Programs on the driver print a warning before main when a dead process left its segment
  // under their pid; tests that read a program's whole output must not see it.
  static std::once_flag swept;
  std::call_once(swept, removeStaleDriverSegments);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child applies these actions in the order added, so the write end must be copied to
  // descriptor 1 before it is closed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  if (!options_.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, options_.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // Later steps win: our environment, then options_.env, then unsetEnv, so a name in both lists
  // ends up unset.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Splits at the first '=' only: "A=b=c" gives the name "A" and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options_.env) env[k] = v;
  for (const auto& k : options_.unsetEnv) env.erase(k);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, since a growing vector may move its
  // strings. The arguments below follow the same rule.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{options_.argv0.empty() ? options_.program : options_.argv0};
  argStrings.insert(argStrings.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int rc =
      posix_spawn(&pid_, options_.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, reads would never see end of file after the child exits.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::runtime_error("cannot start " + options_.program);
  }
  stdoutFd_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  if (running()) {
    signal(SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

// Returns nullopt at the deadline, at end of file and on a read error. An unfinished last line
// stays in the buffer. A line already buffered is returned even with a timeout of 0.
std::optional<std::string> ChildProcess::readStdoutLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = stdoutBuffer_.find('\n'); nl != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, nl);
      stdoutBuffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdoutFd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(stdoutFd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    stdoutBuffer_.append(buf, static_cast<size_t>(n));
  }
}

// Keeps the first result, because a child can be reaped only once. Exit code 3 gives 3; death by
// SIGKILL gives -9.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    // Checked after waitpid, so a timeout of 0 still looks once; running() relies on this.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void ChildProcess::signal(int sig) {
  // A reaped pid may belong to another process by now.
  if (!status_) kill(pid_, sig);
}

bool ChildProcess::running() {
  return !waitExit(std::chrono::milliseconds(0)).has_value();
}

std::string ChildProcess::stderrText() const {
  std::ifstream in(options_.stderrPath);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vornmon-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support
