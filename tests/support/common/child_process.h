#pragma once
// Programs under test run as child processes: a server started on a free
// 127.0.0.1 port (it prints "listening on http://127.0.0.1:PORT" as its first
// line), or a one-shot command whose output and exit code are checked.
// Every wait is bounded; a child still running when its object goes is killed.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tonvik::testsupport {

struct CommandResult {
  int exitCode = -1;  // -1: killed by a signal or did not finish in time
  std::string out;    // standard output
};

// Runs exe with args, writes stdinText to its standard input, and waits at most `limit`.
CommandResult runCommand(const std::string& exe, const std::vector<std::string>& args,
                         const std::string& stdinText = "", std::chrono::milliseconds limit = std::chrono::seconds(30));

class ChildProcess {
 public:
  // Starts exe with args; standard output is read through readLine().
  ChildProcess(const std::string& exe, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of standard output, "" on time-out or end of output.
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGTERM, then waits; returns the exit code (-1 for a signal, -2 when it had to be killed).
  int terminate(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits for the child to exit on its own; same codes as terminate().
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  bool reaped_ = false;
  std::string buffered_;
};

// A server program started with "--port 0" appended to args; port() is the
// one it announced, 0 when it did not announce one in time.
class ServerProcess {
 public:
  ServerProcess(const std::string& exe, std::vector<std::string> args,
                std::chrono::milliseconds startLimit = std::chrono::seconds(10));
  int port() const { return port_; }
  const std::string& firstLine() const { return firstLine_; }
  ChildProcess& process() { return child_; }

 private:
  static std::vector<std::string> withPortZero(std::vector<std::string> args);
  ChildProcess child_;
  std::string firstLine_;
  int port_ = 0;
};

}  // namespace tonvik::testsupport
