// OutputFile: the destination changes only at commit, in one step, and nothing is left behind.
#include "OutputFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ByteStream.h"
#include "GURL.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

GURL url_of(const std::string& path) { return GURL::from_utf8_path(path.c_str()); }

// Bytes go in at the stream's current position, so after a seek this overwrites what is there and
// moves on. The length comes from the string, and no terminating zero is written.
void write_text(OutputFile& output, const std::string& text) {
  output.stream()->write_fully(text.data(), text.size());
}

// lstat does not follow a symbolic link, so a link reports its own type and not that of the file
// behind it. The result holds type bits as well as permissions, so callers mask it with 07777 or
// pass it to an S_IS macro. If lstat fails, the test is marked failed and the zeroed status gives
// 0.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

class OutputFileTest : public testing::Test {
 protected:
  // Must stay declared before target_, whose initializer calls dir_.file(), because members are
  // initialised in order of declaration.
  TempDirectory dir_;
  const std::string target_ = dir_.file("out.djvu");
};

TEST_F(OutputFileTest, CommitReplacesThePreviousFileAndLeavesNothingElse) {
  write_whole_file(target_, "previous");
  {
    OutputFile output(url_of(target_));
    write_text(output, "new document");
    EXPECT_EQ(read_whole_file(target_), "previous") << "untouched until the commit";
    EXPECT_EQ(dir_.names().size(), 2u) << "the temporary file lies beside the target";
    output.commit();
  }
  EXPECT_EQ(read_whole_file(target_), "new document");
  // The inner block has ended here, so the destructor of the OutputFile has run before the
  // directory is listed.
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"out.djvu"});
}

TEST_F(OutputFileTest, WithoutCommitThePreviousFileStaysAndTheTemporaryGoes) {
  write_whole_file(target_, "previous");
  {
    OutputFile output(url_of(target_));
    write_text(output, std::string(100000, 'x'));
    output.stream()->seek(3, 0);
    write_text(output, "y");
  }
  EXPECT_EQ(read_whole_file(target_), "previous");
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"out.djvu"});
}

TEST_F(OutputFileTest, WithoutCommitNoNewFileAppears) {
  {
    OutputFile output(url_of(target_));
    write_text(output, "abandoned");
  }
  EXPECT_TRUE(dir_.names().empty());
}

TEST_F(OutputFileTest, TheStreamSeeksBackLikeAFile) {
  {
    OutputFile output(url_of(target_));
    write_text(output, "0123456789");
    // Trace: "ab" at offset 2 replaces "23", then the seek to 10 returns to the end, where "!"
    // makes the length 11. Without that second seek "!" would land on the 4.
    output.stream()->seek(2, 0);
    write_text(output, "ab");
    output.stream()->seek(10, 0);
    write_text(output, "!");
    output.commit();
  }
  EXPECT_EQ(read_whole_file(target_), "01ab456789!");
}

TEST_F(OutputFileTest, NewFileGetsTheModeOfAPlainlyCreatedFile) {
  // The umask belongs to the whole process, so it is set before the OutputFile exists and put back
  // before the check. A plain creation asks for 0666, and 0666 without the bits of 027 is 0640. A
  // private temporary file's 0600 would fail here.
  const mode_t previous_umask = umask(027);
  {
    OutputFile output(url_of(target_));
    write_text(output, "x");
    output.commit();
  }
  umask(previous_umask);
  EXPECT_EQ(mode_of(target_) & 07777, 0640u);
}

TEST_F(OutputFileTest, ASymbolicLinkStaysAndItsTargetIsReplaced) {
  const std::string real = dir_.file("real.djvu");
  write_whole_file(real, "previous");
  // The link text is relative and resolves from the link's own directory, which is also where
  // real.djvu lies.
  ASSERT_EQ(symlink("real.djvu", target_.c_str()), 0);
  {
    OutputFile output(url_of(target_));
    write_text(output, "through the link");
    output.commit();
  }
  EXPECT_TRUE(S_ISLNK(mode_of(target_)));
  EXPECT_EQ(read_whole_file(real), "through the link");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"out.djvu", "real.djvu"}));
}

TEST_F(OutputFileTest, AFifoReceivesTheDocumentOnlyAtCommitAndStaysAFifo) {
  ASSERT_EQ(mkfifo(target_.c_str(), 0600), 0);
  std::string received;
  std::atomic<bool> arrived{false};
  // Opening a FIFO normally blocks until the other end is opened too, so the reader needs its own
  // thread. The flag is atomic because the main thread reads it while the reader runs; the plain
  // string is read only after join().
  std::thread reader([&] {
    received = read_whole_file(target_);
    arrived = true;
  });
  {
    OutputFile output(url_of(target_));
    write_text(output, "0123456789");
    output.stream()->seek(0, 0);
    write_text(output, "A");
    // The reader can finish only once a writer has opened the FIFO and closed it again, so a set
    // flag here would mean that the document went out before the commit.
    EXPECT_FALSE(arrived);
    output.commit();
  }
  reader.join();
  EXPECT_EQ(received, "A123456789");
  EXPECT_TRUE(S_ISFIFO(mode_of(target_)));
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"out.djvu"});
}

TEST_F(OutputFileTest, ADeviceIsWrittenNotReplaced) {
  {
    OutputFile output(url_of("/dev/null"));
    write_text(output, "discarded");
    output.commit();
  }
  EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
}

TEST_F(OutputFileTest, ACommitThatCannotWriteRaisesTheSystemText) {
  // On Linux, a write to /dev/full fails with ENOSPC. Construction and writing stand outside
  // message_of, so the error has to come from commit() itself.
  OutputFile output(url_of("/dev/full"));
  write_text(output, "no room");
  EXPECT_EQ(message_of([&] { output.commit(); }), std::strerror(ENOSPC));
}

struct RefusedCase {
  const char* name;
  const char* path;  // within the test directory
  int error_number;
};

const RefusedCase refused_cases[] = {
    {"MissingDirectory", "missing/out.djvu", ENOENT},
    {"Directory", "subdirectory", EISDIR},
};

class RefusedDestination : public OutputFileTest,
                           public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedDestination, RaisesOpenFailWithTheLeafAndTheSystemText) {
  ASSERT_EQ(mkdir(dir_.file("subdirectory").c_str(), 0700), 0);
  const RefusedCase& c = GetParam();
  const GURL url = url_of(dir_.file(c.path));
  // The constructor alone must raise, before anything is written. The message has three parts
  // joined by tabs: the key, the last part of the path and the system's text.
  EXPECT_EQ(message_of([&] { OutputFile output(url); }), key("ByteStream.open_fail") + "\t" +
                                                             url.leaf().c_str() + "\t" +
                                                             std::strerror(c.error_number));
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"subdirectory"});
}

INSTANTIATE_TEST_SUITE_P(Destinations, RefusedDestination, testing::ValuesIn(refused_cases),
                         CaseName());

}  // namespace
