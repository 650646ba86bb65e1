// Times commands taking turns: each runs RUNS times, in turn, with its output thrown away.
// Prints the fastest wall time of each in seconds and then the peak resident memory of each
// in kilobytes, for two commands "seconds_a seconds_b peak_kb_a peak_kb_b". Spawning directly
// keeps the harness's own cost out of figures of a few milliseconds.
//
// Usage: time_turns RUNS -- COMMAND_A ARGS... [-- COMMAND_B ARGS...]...
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

struct Figures {
  double best_seconds = 1e30;
  long peak_kb = 0;
};

// Runs the command once with stdout and stderr on /dev/null; false when it cannot start.
bool run_once(char* const* argv, Figures& figures) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) return false;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.best_seconds = std::min(figures.best_seconds, seconds);
  figures.peak_kb = std::max(figures.peak_kb, usage.ru_maxrss);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: time_turns RUNS -- COMMAND_A ARGS... [-- COMMAND_B ARGS...]...\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  std::vector<std::vector<char*>> commands(1);
  for (int k = 3; k < argc; k++) {
    if (std::strcmp(argv[k], "--") == 0)
      commands.emplace_back();
    else
      commands.back().push_back(argv[k]);
  }
  for (std::vector<char*>& command : commands) {
    if (command.empty()) {
      std::fprintf(stderr, "time_turns: an empty command\n");
      return 2;
    }
    command.push_back(nullptr);
  }
  std::vector<Figures> figures(commands.size());
  for (int r = 0; r < runs; r++)
    for (size_t c = 0; c < commands.size(); c++)
      if (!run_once(commands[c].data(), figures[c])) {
        std::fprintf(stderr, "time_turns: a command could not be started\n");
        return 1;
      }
  for (const Figures& f : figures) std::printf("%.4f ", f.best_seconds);
  for (size_t c = 0; c < figures.size(); c++)
    std::printf(c + 1 < figures.size() ? "%ld " : "%ld\n", figures[c].peak_kb);
  return 0;
}
