// ChildProcess: runs the program with real pipes, terminals, closed or full standard output,
// resource limits, and a signal delivered at a chosen system call.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// How the child's standard input is made.
enum class ChildInput {
  pipe,      // a pipe the test writes `input` into, then closes
  terminal,  // a pseudo-terminal in line mode; `input` is typed, then end-of-file (^D)
  none,      // inherited unchanged (use `prepare` to set it up)
};

// How the child's standard output is made.
enum class ChildOutput {
  pipe,         // a pipe the test reads to its end
  closed_pipe,  // a pipe whose reading end is closed before the child starts
  full_device,  // /dev/full
  closed,       // no descriptor 1 at all
};

struct ChildOptions {
  ChildInput input_kind = ChildInput::pipe;
  std::string input;
  ChildOutput output_kind = ChildOutput::pipe;
  long file_size_limit = -1;  // RLIMIT_FSIZE in bytes (as ulimit -f), -1 for none
  std::vector<std::string> environment;
  unsigned timeout_seconds = 60;  // the child is killed by SIGALRM after this, never hangs
};

struct ChildResult {
  int status = -1;  // exit status, -1 when killed by a signal
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

namespace child_process_detail {

inline std::vector<char*> argv_of(const std::string& program,
                                  const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

inline void write_all(int descriptor, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

// Reads both descriptors to their ends (either may be -1).
inline void drain(int out, int err, std::string& out_text, std::string& err_text) {
  std::vector<pollfd> fds;
  if (out >= 0) fds.push_back({out, POLLIN, 0});
  if (err >= 0) fds.push_back({err, POLLIN, 0});
  char buffer[65536];
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        i++;
        continue;
      }
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (fds[i].fd == out ? out_text : err_text).append(buffer, static_cast<size_t>(got));
        i++;
      } else {
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
}

inline ChildResult result_of(int wait_status) {
  ChildResult result;
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  return result;
}

// What the child does between fork and exec: its standard streams, limits and timer.
inline void set_up_child(const ChildOptions& options, int in_read, int terminal, int out_write,
                         int err_write) {
  signal(SIGPIPE, SIG_DFL);
  if (options.input_kind == ChildInput::pipe) dup2(in_read, 0);
  if (options.input_kind == ChildInput::terminal) {
    setsid();
    dup2(terminal, 0);
  }
  switch (options.output_kind) {
    case ChildOutput::pipe:
    case ChildOutput::closed_pipe:
      dup2(out_write, 1);
      break;
    case ChildOutput::full_device: {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
      break;
    }
    case ChildOutput::closed:
      close(1);
      break;
  }
  dup2(err_write, 2);
  for (int fd = 3; fd < 1024; fd++) close(fd);
  if (options.file_size_limit >= 0) {
    const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                       static_cast<rlim_t>(options.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  for (const std::string& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
  alarm(options.timeout_seconds);
}

}  // namespace child_process_detail

// Runs `program` as set out in `options`. `supervise`, when given, makes the child a traced
// process stopped right after exec; it runs on the calling thread (the tracer) with the
// child's id while the output is read, and returns the child's wait status if it reaped it,
// else -1.
inline ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                             const ChildOptions& options = {},
                             const std::function<int(pid_t)>& supervise = {}) {
  using namespace child_process_detail;
  signal(SIGPIPE, SIG_IGN);  // the child may stop reading before the test stops writing
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int terminal_master = -1, terminal_slave = -1;
  if (options.input_kind == ChildInput::pipe && pipe(in_pipe) != 0) return {};
  if (options.input_kind == ChildInput::terminal) {
    if (openpty(&terminal_master, &terminal_slave, nullptr, nullptr, nullptr) != 0) return {};
    termios mode{};
    tcgetattr(terminal_slave, &mode);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // nobody reads the echo
    tcsetattr(terminal_slave, TCSANOW, &mode);
  }
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  if (options.output_kind == ChildOutput::closed_pipe) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  const std::vector<char*> argv = argv_of(program, arguments);
  const pid_t pid = fork();
  if (pid == 0) {
    set_up_child(options, in_pipe[0], terminal_slave, out_pipe[1], err_pipe[1]);
    if (supervise) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  for (const int fd : {in_pipe[0], out_pipe[1], err_pipe[1], terminal_slave})
    if (fd >= 0) close(fd);

  std::thread typist([&] {
    if (options.input_kind == ChildInput::pipe) {
      write_all(in_pipe[1], options.input);
      close(in_pipe[1]);
    }
    if (options.input_kind == ChildInput::terminal) {
      // Line mode takes at most a few kilobytes per line; end-of-file is ^D at a line start.
      write_all(terminal_master, options.input);
      write_all(terminal_master, "\x04");
    }
  });
  ChildResult streams;
  std::thread reader([&] { drain(out_pipe[0], err_pipe[0], streams.out, streams.err); });
  int wait_status = supervise ? supervise(pid) : -1;
  if (wait_status == -1) {
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  reader.join();
  typist.join();
  ChildResult result = result_of(wait_status);
  result.out = std::move(streams.out);
  result.err = std::move(streams.err);
  for (const int fd : {out_pipe[0], err_pipe[0], terminal_master})
    if (fd >= 0) close(fd);
  return result;
}

// A `supervise` for run_child: lets the traced child run until it enters write() on a file
// whose path contains `path_part`, sends it `signal_number` there and lets it go. The signal
// thus arrives while that file exists, however fast the program is. Returns the wait status
// when the child ended without such a write (then no signal was sent), else -1.
inline int signal_at_first_write_to(pid_t pid, int signal_number, const std::string& path_part) {
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) return status;  // the stop at exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int pass_on = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on) != 0) return -1;
    pass_on = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return status;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_on = WSTOPSIG(status);  // a signal of the child's own
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_write) continue;
    const std::string link =
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(info.entry.args[0]);
    char target[PATH_MAX] = {};
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 ||
        std::string(target, static_cast<size_t>(length)).find(path_part) == std::string::npos)
      continue;
    kill(pid, signal_number);
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return -1;
  }
}
