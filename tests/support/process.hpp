#pragma once
// Child processes for integration tests: started with arguments and extra environment, standard
// output captured through a pipe, standard error into a file that tests can read at any time.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  struct Options {
    std::string program{};
    std::vector<std::string> args{};           // after argv[0]
    std::map<std::string, std::string> env{};  // set over ours
    std::vector<std::string> unsetEnv{};
    std::string stderrPath{};  // empty: inherit
    std::string argv0{};       // empty: the program path
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads one line of the child's standard output, waiting up to `timeout`.
  std::optional<std::string> readStdoutLine(std::chrono::milliseconds timeout);
  // The exit status once the child has ended, waiting up to `timeout` (-signal when killed).
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  void signal(int sig);
  bool running();
  pid_t pid() const { return pid_; }
  // Everything the child wrote to standard error so far.
  std::string stderrText() const;

 private:
  Options options_;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string stdoutBuffer_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testing_support
