// GOS: the operating-system functions (current directory, environment, error text, path
// components) and the platform layer that file-name conversions go through.
#pragma once

#include <memory>

#include "GString.h"

// The platform calls behind file names. One flavour is installed process-wide: the POSIX
// flavour by default; tests may install the Windows flavour (WindowsPathPlatform) to check
// drive-letter and UNC conversions on any host.
class PathPlatform {
 public:
  enum class FileKind { missing, file, directory };

  PathPlatform() = default;
  PathPlatform(const PathPlatform&) = delete;
  PathPlatform& operator=(const PathPlatform&) = delete;
  virtual ~PathPlatform() = default;

  // True for the Windows flavour: drive letters, UNC names, "\" as a second separator.
  [[nodiscard]] virtual bool has_drives() const = 0;
  // "/" on POSIX; "/" and "\" on Windows.
  [[nodiscard]] virtual bool is_separator(char c) const = 0;
  // The separator written between components of a file name.
  [[nodiscard]] virtual char separator() const = 0;
  // Room a file name may take beyond 9 bytes per byte of the name being resolved.
  [[nodiscard]] virtual int path_room() const = 0;
  // Full path of the current directory (native code page); empty when it cannot be found.
  [[nodiscard]] virtual GStringNative current_directory() const = 0;
  // Full path of the current directory of drive `letter` (Windows: "X:."); the current
  // directory where there are no drives.
  [[nodiscard]] virtual GStringNative drive_directory(char letter) const = 0;
  // Changes the current directory; false with errno set on failure.
  [[nodiscard]] virtual bool change_directory(const GStringNative& directory) = 0;
  // What a file name (UTF-8, its native form as fallback) names; failure counts as missing.
  [[nodiscard]] virtual FileKind file_kind(const GStringUTF8& utf8_name,
                                           const GStringNative& native_name) const = 0;
  // File name of the running program (UTF-8); empty when unknown.
  [[nodiscard]] virtual GStringUTF8 executable_path() const = 0;

  // The flavour in use (the POSIX one unless another was installed).
  static PathPlatform& current();
  // Makes `platform` current (null restores the POSIX flavour) and returns the previous
  // one. The caller keeps ownership and must keep it alive while it is installed.
  static PathPlatform* install(PathPlatform* platform);
};

// Windows path rules over a simulated file system: a current drive, a current directory per
// drive and file kinds, all injected. Names are compared as given (no case folding beyond
// drive letters).
class WindowsPathPlatform : public PathPlatform {
 public:
  // `current_directory` is a full path such as "C:\work"; its drive becomes current.
  explicit WindowsPathPlatform(const char* current_directory);
  ~WindowsPathPlatform() override;

  // The remembered current directory of a drive other than the current one ("X:\" if unset).
  void set_drive_directory(const char* directory);
  void add_file(const char* name);
  void add_directory(const char* name);
  void set_executable_path(const char* name);

  [[nodiscard]] bool has_drives() const override { return true; }
  [[nodiscard]] bool is_separator(char c) const override { return c == '/' || c == '\\'; }
  [[nodiscard]] char separator() const override { return '\\'; }
  [[nodiscard]] int path_room() const override { return 270; }
  [[nodiscard]] GStringNative current_directory() const override;
  [[nodiscard]] GStringNative drive_directory(char letter) const override;
  // Accepts a directory added with add_directory (full path, or relative to the current
  // directory); ENOENT otherwise.
  [[nodiscard]] bool change_directory(const GStringNative& directory) override;
  [[nodiscard]] FileKind file_kind(const GStringUTF8& utf8_name,
                                   const GStringNative& native_name) const override;
  [[nodiscard]] GStringUTF8 executable_path() const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class GOS {
 public:
  // The text after the last separator; "X:" stays, "X:\" or "X:/" gives "X:\" (Windows
  // flavour). A `suffix` (leading "." optional) matched ignoring case at the end after a "."
  // is removed together with that dot.
  [[nodiscard]] static GStringUTF8 last_component(const GStringUTF8& path,
                                                  const char* suffix = nullptr);
  // Changes to `new_directory` unless it is empty, then returns the full path of the
  // current directory. Raises the text of error_text() when the change fails.
  static GStringUTF8 current_directory(const GStringUTF8& new_directory = GStringUTF8());
  // "<strerror text> (errno = <errno>)" for the current errno.
  [[nodiscard]] static GStringUTF8 error_text();
  // The variable's value, or empty when it is not set.
  [[nodiscard]] static GStringUTF8 environment_value(const GStringUTF8& name);
  // File name of the running program; empty when unknown.
  [[nodiscard]] static GStringUTF8 executable_path();
  // Hands the free memory of every thread's heap back to the system where the allocator
  // can (glibc); does nothing elsewhere.
  static void release_free_memory();
};
