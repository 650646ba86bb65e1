// OutputFile: a temporary file beside the destination, renamed over it once complete.
#include "OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ByteStream.h"
#include "GException.h"
#include "GString.h"

namespace {

// Named temporary files that a fatal signal must remove. The handler only reads the table, and
// an entry's path is complete before it is marked in use.
struct TemporarySlot {
  std::atomic<bool> in_use{false};
  char path[PATH_MAX] = {};
};
constexpr int kSlotCount = 16;
TemporarySlot temporary_slots[kSlotCount];

constexpr int kCleanUpSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Temporary names tried before giving up on a directory where they all exist.
constexpr int kNameAttempts = 100;
// Room kept for the dot and the suffix within the usual 255-byte limit of a file name.
constexpr size_t kLongestLeafInName = 200;

extern "C" void remove_temporaries_and_die(int signal_number) {
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.in_use.load()) unlink(slot.path);
  }
  // Dies by the same signal once the handler returns and the signal is unblocked.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void install_signal_handling() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = remove_temporaries_and_die;
  sigemptyset(&action.sa_mask);
  for (const int s : kCleanUpSignals) sigaddset(&action.sa_mask, s);
  for (const int s : kCleanUpSignals) {
    struct sigaction previous {};
    // An ignored signal (nohup) stays ignored; a handler someone else installed stays too.
    if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL)
      sigaction(s, &action, nullptr);
  }
}

// Holds the clean-up signals back while a temporary file and its table entry change together,
// so that neither can exist without the other when a signal arrives.
class CleanUpSignalsBlocked {
 public:
  CleanUpSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int s : kCleanUpSignals) sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~CleanUpSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  CleanUpSignalsBlocked(const CleanUpSignalsBlocked&) = delete;
  CleanUpSignalsBlocked& operator=(const CleanUpSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

int take_slot(const std::string& path) {
  for (int i = 0; i < kSlotCount; i++) {
    TemporarySlot& slot = temporary_slots[i];
    if (slot.in_use.load()) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.in_use.store(true);
    return i;
  }
  return -1;
}

void release_slot(int slot) {
  if (slot >= 0) temporary_slots[slot].in_use.store(false);
}

[[noreturn]] void raise_open_fail(const GStringUTF8& leaf, int error_number) {
  const GStringUTF8 system_text = GStringUTF8(GStringNative(std::strerror(error_number)));
  const GStringUTF8 message =
      GStringUTF8(ERR_MSG("ByteStream.open_fail")) + "\t" + leaf + "\t" + system_text;
  G_THROW(message.c_str());
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The signal handler may run after a change of directory, so the name it removes is absolute.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

// Six characters that differ between processes and calls; O_EXCL settles any collision.
std::string random_suffix() {
  static uint64_t state = 0;
  if (state == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    state = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
            (static_cast<uint64_t>(getpid()) << 40) ^ 0x9E3779B97F4A7C15ull;
  }
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 6; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    suffix += alphabet[state % (sizeof alphabet - 1)];
  }
  return suffix;
}

}  // namespace

OutputFile::OutputFile(const GURL& destination) : destination_(destination) {
  install_signal_handling();
  if (destination.leaf_decoded() == "-") {
    stream_ = open_temporary_file();
    return;
  }
  const std::string path = destination.to_native_path().c_str();
  const GStringUTF8 leaf = destination.leaf();
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    // A new file (or a path that cannot be written: creating the temporary file says why).
    create_temporary_beside(path, leaf);
    return;
  }
  if (S_ISDIR(status.st_mode)) raise_open_fail(leaf, EISDIR);
  // Devices, FIFOs and sockets cannot be replaced by renaming (as root that would put a file
  // in place of /dev/null); they receive the finished document as it is written.
  if (!S_ISREG(status.st_mode)) {
    stream_ = open_temporary_file();
    return;
  }
  // Opening the file itself would have been refused; so is replacing it.
  if (access(path.c_str(), W_OK) != 0) raise_open_fail(leaf, errno);
  struct stat link_status {};
  if (lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    char target[PATH_MAX];
    if (realpath(path.c_str(), target) == nullptr) raise_open_fail(leaf, errno);
    create_temporary_beside(target, leaf);
    return;
  }
  create_temporary_beside(path, leaf);
}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) discard_temporary();
}

GSmartPointer<ByteStream> OutputFile::stream() const { return stream_; }

void OutputFile::commit() {
  if (committed_) G_THROW("Internal error (output committed twice)");
  if (replaced_.empty())
    commit_by_copy();
  else
    commit_by_rename();
  committed_ = true;
}

void OutputFile::create_temporary_beside(const std::string& path, const GStringUTF8& leaf) {
  const std::string directory = absolute(directory_of(path));
  const std::string prefix =
      directory + "/." + file_name_of(path).substr(0, kLongestLeafInName) + ".";
  if (prefix.size() + 6 >= PATH_MAX) raise_open_fail(leaf, ENAMETOOLONG);
  for (int attempt = 0; attempt < kNameAttempts; attempt++) {
    const std::string name = prefix + random_suffix();
    int descriptor = -1;
    {
      const CleanUpSignalsBlocked blocked;
      descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (descriptor >= 0) {
        slot_ = take_slot(name);
        if (slot_ < 0) {
          close(descriptor);
          unlink(name.c_str());
          G_THROW("Internal error (too many output files)");
        }
      }
    }
    if (descriptor < 0) {
      if (errno == EEXIST) continue;
      raise_open_fail(leaf, errno);
    }
    temporary_ = name;
    replaced_ = path;
    try {
      stream_ = adopt_descriptor(descriptor, "wb");
    } catch (...) {
      // The destructor does not run for a constructor that fails.
      discard_temporary();
      throw;
    }
    return;
  }
  raise_open_fail(leaf, EEXIST);
}

void OutputFile::commit_by_rename() {
  stream_->flush();
  stream_->close();
  const CleanUpSignalsBlocked blocked;
  if (rename(temporary_.c_str(), replaced_.c_str()) != 0) G_THROW(std::strerror(errno));
  release_slot(slot_);
  slot_ = -1;
  temporary_.clear();
}

void OutputFile::commit_by_copy() {
  stream_->flush();
  stream_->seek(0, 0, false);
  const GSmartPointer<ByteStream> target = open_url(destination_, "wb");
  copy_stream(*stream_, *target);
  target->flush();
  stream_->close();
}

void OutputFile::discard_temporary() {
  try {
    if (stream_ != nullptr) stream_->close();
  } catch (...) {
    // The file is going away; a failure to write it out no longer matters.
  }
  const CleanUpSignalsBlocked blocked;
  unlink(temporary_.c_str());
  release_slot(slot_);
  slot_ = -1;
  temporary_.clear();
}
