// OutputFile: a document reaches its destination whole, or the destination stays as it was.
#pragma once

#include <string>

#include "GSmartPointer.h"
#include "GURL.h"

class ByteStream;
class FileStream;

// Write the document to stream(), then call commit(). How the bytes travel depends on the
// destination:
// - A file name (new, or an existing regular file): the bytes go to a new temporary file in
//   the same directory, named "." + the file name + "." + six characters and created like a
//   plain new file (0666 minus the umask). commit() flushes and closes it, then renames it
//   over the name, so the old file is replaced in one step. A symbolic link is followed: the
//   file it points to is replaced, the link stays.
// - "-" (standard output), or an existing name that is not a regular file (a FIFO, a
//   terminal, /dev/null): the bytes go to an unnamed temporary file, and commit() copies them
//   there in one go, so nothing arrives when the run fails before.
// Until commit() has succeeded the destination is untouched. An OutputFile released without
// a successful commit() removes its temporary file; so does SIGINT, SIGTERM or SIGHUP arriving
// meanwhile, after which the process dies by that signal as it would have.
//
// Process-wide effects, set up by the first OutputFile: SIGPIPE and SIGXFSZ are ignored, so a
// closed pipe or a file-size limit (ulimit -f) makes the write fail (EPIPE, EFBIG) and be
// reported; SIGINT, SIGTERM and SIGHUP get the clean-up handler unless they are ignored.
// Use from one thread; several OutputFiles may be open at once (up to 16 named ones).
class OutputFile {
 public:
  // Raises "ByteStream.open_fail" TAB the destination's leaf TAB the system text when the
  // destination cannot be written: a missing or read-only directory, an existing file that
  // is not writable, a directory.
  explicit OutputFile(const GURL& destination);
  // Removes the temporary file unless commit() succeeded; never raises.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Where the document is written; it can seek backwards (chunk sizes are patched).
  [[nodiscard]] GSmartPointer<ByteStream> stream() const;

  // Moves the finished bytes to the destination. Raises the C error text when flushing,
  // closing, renaming or copying fails; a named destination is then unchanged, and the
  // temporary file is removed. Releases the stream's file: further writes raise
  // "ByteStream.no_write". Call it once.
  void commit();

 private:
  void create_temporary_beside(const std::string& path, const GStringUTF8& leaf);
  void commit_by_rename();
  void commit_by_copy();
  void discard_temporary();

  GURL destination_;
  GSmartPointer<FileStream> stream_;
  std::string replaced_;   // the file that the rename replaces; empty when copying
  std::string temporary_;  // the named temporary file until it is renamed or removed
  int slot_ = -1;          // its entry in the table that the signal handler cleans up
  bool committed_ = false;
};
