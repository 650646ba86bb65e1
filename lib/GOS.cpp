// GOS: operating-system functions and the two path platform flavours.
#include "GOS.h"

#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "GException.h"

namespace {

// Longest directory or link text the POSIX calls are asked for; beyond it they count as failed.
constexpr size_t max_posix_path = 1 << 16;

// Works on ASCII letters alone, so the result doesn't depend on the C locale, and bytes above 127
// pass through unchanged even where char is signed.
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Calls `fill(buffer, size)` with growing buffers until the answer fits; empty on failure.
template <class Fill>
std::string grow_until_fits(Fill fill) {
  // Sizes run 256, 512 and so on up to 65536 inclusive; an answer that doesn't fit even then ends
  // in the empty string after the loop.
  for (size_t size = 256; size <= max_posix_path; size *= 2) {
    std::vector<char> buffer(size);
    const long written = fill(buffer.data(), size);
    // Strictly less: an answer that fills the whole buffer counts as not fitting and is asked for
    // again at double the size.
    if (written >= 0 && static_cast<size_t>(written) < size)
      return std::string(buffer.data(), written);
    // ERANGE is the callback's way of asking for more room, so a callback returning -1 must leave
    // errno meaningful. Any other error ends the search at once.
    if (written < 0 && errno != ERANGE) return std::string();
  }
  return std::string();
}

GStringNative native_of(const std::string& text) {
  return GStringNative(text.data(), static_cast<int>(text.size()));
}

// "/" is the root and the only separator; a backslash is an ordinary file-name byte.
class PosixPathPlatform final : public PathPlatform {
 public:
  [[nodiscard]] bool has_drives() const override { return false; }
  [[nodiscard]] bool is_separator(char c) const override { return c == '/'; }
  [[nodiscard]] char separator() const override { return '/'; }
  // Linux directories nest far deeper than the 260 characters of Windows paths.
  [[nodiscard]] int path_room() const override { return 4096; }

  [[nodiscard]] GStringNative current_directory() const override {
    // getcwd itself sets ERANGE when the buffer is too small, which is what keeps grow_until_fits
    // going.
    return native_of(grow_until_fits([](char* buffer, size_t size) -> long {
      return getcwd(buffer, size) ? static_cast<long>(std::strlen(buffer)) : -1;
    }));
  }
  [[nodiscard]] GStringNative drive_directory(char) const override { return current_directory(); }
  [[nodiscard]] bool change_directory(const GStringNative& directory) override {
    return chdir(directory.c_str()) == 0;
  }

  [[nodiscard]] FileKind file_kind(const GStringUTF8& utf8_name,
                                   const GStringNative& native_name) const override {
    struct stat status {};
    // The UTF-8 bytes are tried first. The native form gets a second stat only if its bytes
    // differ, since repeating the same name would fail again.
    if (stat(utf8_name.c_str(), &status) != 0 &&
        (native_name == utf8_name.c_str() || stat(native_name.c_str(), &status) != 0))
      return FileKind::missing;
    // stat follows symbolic links, so a link to a directory is a directory; devices, sockets and
    // pipes all count as file.
    return S_ISDIR(status.st_mode) ? FileKind::directory : FileKind::file;
  }

  [[nodiscard]] GStringUTF8 executable_path() const override {
    const std::string name = grow_until_fits([](char* buffer, size_t size) -> long {
      // readlink writes no NUL and cuts a long target silently, so the returned count is the only
      // length, and a completely filled buffer can't be told from a cut one.
      const ssize_t length = readlink("/proc/self/exe", buffer, size);
      if (length >= 0 && static_cast<size_t>(length) == size) {
        errno = ERANGE;  // possibly truncated: ask again with more room
        return -1;
      }
      return static_cast<long>(length);
    });
    return GStringUTF8(native_of(name));
  }
};

// Not owned; null stands for the POSIX flavour.
PathPlatform* installed_platform = nullptr;

PathPlatform& posix_platform() {
  // Built on first use, so it is ready even when another module's static initialiser asks for the
  // platform.
  static PosixPathPlatform platform;
  return platform;
}

bool ends_with_suffix_ignoring_case(const std::string& text, const std::string& suffix) {
  // The extra 1 is for the dot, and it also keeps start - 1 below from going under zero.
  if (text.size() < suffix.size() + 1) return false;
  const size_t start = text.size() - suffix.size();
  if (text[start - 1] != '.') return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (upper_ascii(text[start + i]) != upper_ascii(suffix[i])) return false;
  return true;
}

}  // namespace

PathPlatform& PathPlatform::current() {
  return installed_platform ? *installed_platform : posix_platform();
}

PathPlatform* PathPlatform::install(PathPlatform* platform) {
  // Read before the switch. It is never null: the first call returns the POSIX object, and passing
  // that back to install restores it.
  PathPlatform* const previous = &current();
  installed_platform = platform;
  return previous;
}

// ---- Windows flavour over a simulated file system ----

struct WindowsPathPlatform::State {
  // Upper case, like the map keys. The current directory isn't stored separately: it is this
  // drive's entry in drive_directories.
  char current_drive = 'C';
  std::map<char, std::string> drive_directories;  // upper-case letter -> full path
  std::set<std::string> files;
  std::set<std::string> directories;
  std::string executable;
};

namespace {

// "X:\" or "X:/" at the start of `path`.
bool starts_with_drive_root(const std::string& path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

}  // namespace

WindowsPathPlatform::WindowsPathPlatform(const char* current_directory)
    : state_(std::make_unique<State>()) {
  set_drive_directory(current_directory);
  state_->current_drive = upper_ascii(current_directory[0]);
}

WindowsPathPlatform::~WindowsPathPlatform() = default;

void WindowsPathPlatform::set_drive_directory(const char* directory) {
  std::string path(directory);
  if (!starts_with_drive_root(path)) return;
  path[0] = upper_ascii(path[0]);
  state_->drive_directories[path[0]] = path;
  // Registered as a directory too, so that file_kind finds it and change_directory can return to
  // it later.
  state_->directories.insert(path);
}

// Records just this name; parent directories are not added with it.
void WindowsPathPlatform::add_file(const char* name) { state_->files.insert(name); }
void WindowsPathPlatform::add_directory(const char* name) { state_->directories.insert(name); }
void WindowsPathPlatform::set_executable_path(const char* name) { state_->executable = name; }

GStringNative WindowsPathPlatform::current_directory() const {
  return drive_directory(state_->current_drive);
}

GStringNative WindowsPathPlatform::drive_directory(char letter) const {
  const char drive = upper_ascii(letter);
  const auto found = state_->drive_directories.find(drive);
  if (found != state_->drive_directories.end()) return native_of(found->second);
  return native_of(std::string{drive, ':', '\\'});
}

bool WindowsPathPlatform::change_directory(const GStringNative& directory) {
  std::string path(directory.c_str());
  // With "C:\work" current, "sub" becomes "C:\work\sub" and "\tmp" becomes "C:\tmp". A base such
  // as "C:\" already ends in a backslash, so none is added.
  if (!starts_with_drive_root(path)) {
    const std::string base(current_directory().c_str());
    if (!path.empty() && (path[0] == '\\' || path[0] == '/'))
      path = base.substr(0, 2) + path;
    else
      path = base + (base.back() == '\\' ? "" : "\\") + path;
  }
  path[0] = upper_ascii(path[0]);
  // After the step above the path starts with a drive root, so three characters mean the bare
  // root, which is accepted without being registered.
  const bool is_root = path.size() == 3;
  // The text is looked up as it stands, with no folding of "..". On failure neither the drive nor
  // its directory has changed.
  if (!is_root && state_->directories.count(path) == 0) {
    errno = ENOENT;
    return false;
  }
  // Only the target drive's entry changes; the drive being left keeps its directory for later
  // drive_directory calls.
  state_->drive_directories[path[0]] = path;
  state_->current_drive = path[0];
  return true;
}

PathPlatform::FileKind WindowsPathPlatform::file_kind(const GStringUTF8& utf8_name,
                                                      const GStringNative&) const {
  const std::string name(utf8_name.c_str());
  // Files are checked first, so a name added both ways counts as a file.
  if (state_->files.count(name)) return FileKind::file;
  if (state_->directories.count(name)) return FileKind::directory;
  if (name.size() == 3 && starts_with_drive_root(name)) return FileKind::directory;
  return FileKind::missing;
}

GStringUTF8 WindowsPathPlatform::executable_path() const {
  return GStringUTF8(state_->executable.c_str());
}

// ---- GOS ----

GStringUTF8 GOS::last_component(const GStringUTF8& path, const char* suffix) {
  const PathPlatform& platform = PathPlatform::current();
  const std::string text(path.c_str(), path.length());
  if (text.empty()) return path;
  std::string result;
  if (platform.has_drives() && text.size() >= 2 && text[1] == ':' &&
      (text.size() == 2 || (text.size() == 3 && platform.is_separator(text[2])))) {
    result = text.substr(0, 2) + (text.size() == 3 ? "\\" : "");
  } else {
    // Stops just after the last separator: "/usr/notes.txt" gives "notes.txt", while "/usr/" gives
    // an empty result.
    size_t start = text.size();
    while (start > 0 && !platform.is_separator(text[start - 1])) --start;
    result = text.substr(start);
  }
  if (suffix) {
    const std::string wanted(suffix[0] == '.' ? suffix + 1 : suffix);
    // For "notes.TXT" and "txt", 9 - 3 - 1 leaves 5 characters, "notes".
    if (ends_with_suffix_ignoring_case(result, wanted))
      result.resize(result.size() - wanted.size() - 1);
  }
  return GStringUTF8(result.data(), static_cast<int>(result.size()));
}

GStringUTF8 GOS::current_directory(const GStringUTF8& new_directory) {
  PathPlatform& platform = PathPlatform::current();
  if (!new_directory.is_empty() && !platform.change_directory(GStringNative(new_directory)))
    G_THROW(error_text().c_str());
  return GStringUTF8(platform.current_directory());
}

GStringUTF8 GOS::error_text() {
  const int number = errno;  // read first: the calls below may change it
  // strerror answers in the locale's code page, so the text is formatted as native first and then
  // converted to UTF-8.
  return GStringUTF8(GStringNative::format("%s (errno = %d)", std::strerror(number), number));
}

GStringUTF8 GOS::environment_value(const GStringUTF8& name) {
  // The C library compares raw bytes, hence the native form of the name. A variable set to nothing
  // gives the same empty result as an unset one.
  const char* const value = std::getenv(GStringNative(name).c_str());
  return value ? GStringUTF8(GStringNative(value)) : GStringUTF8();
}

GStringUTF8 GOS::executable_path() { return PathPlatform::current().executable_path(); }

void GOS::release_free_memory() {
#ifdef __GLIBC__
  // The argument is the spare room to leave at the top of the heap; 0 keeps just the minimum.
  malloc_trim(0);
#endif
}
