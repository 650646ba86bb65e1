// End to end: "-" with real pipes, FIFOs and terminals; failed writes and fatal signals leave the
// previous output as it was and no temporary file behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PageImage.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

// Starts the program as a child process with its input and output tied to different kinds of
// descriptor and compares the outcome with a reference. Where a run should succeed, the reference
// is the document of a plain file-to-file run over the same input, so no stored documents are
// needed. Several failing runs instead start with a known file at the output path, which must
// survive unchanged. Input and output have separate temporary directories, and a test must write
// the input before it asks for the reference.
const std::string binary = QUILLO_BINARY;

// A page whose document is several kilobytes, so that small limits are surely crossed.
const PageImage& sample_page() {
  static const PageImage page = random_text_page(900, 700, 5);
  return page;
}

enum class InputFormat { p4, p1, r4, tiff_lzw, tiff_g4 };

struct FormatCase {
  const char* name;
  InputFormat format;
};

const FormatCase format_cases[] = {
    {"P4", InputFormat::p4},          {"P1", InputFormat::p1},
    {"R4", InputFormat::r4},          {"TiffLzw", InputFormat::tiff_lzw},
    {"TiffG4", InputFormat::tiff_g4},
};

class StreamsEndToEnd : public testing::Test {
 protected:
  // Writes the sample page in `format` as dir/page and returns its bytes.
  std::string make_input(InputFormat format) {
    // The bytes are read back from the file because the TIFF cases produce their result on disk.
    // The file also stays at input_, where document_of_files() picks it up.
    switch (format) {
      case InputFormat::p4:
        write_whole_file(input_, pbm_raw(sample_page()));
        break;
      case InputFormat::p1:
        write_whole_file(input_, pbm_plain(sample_page()));
        break;
      case InputFormat::r4:
        write_whole_file(input_, r4(sample_page()));
        break;
      case InputFormat::tiff_lzw:
        write_tiff(input_, sample_page(), false, COMPRESSION_LZW);
        break;
      case InputFormat::tiff_g4:
        write_tiff(input_, sample_page(), false, COMPRESSION_CCITTFAX4);
        break;
    }
    return read_whole_file(input_);
  }

  // The document of a plain run from file to file.
  std::string document_of_files() {
    // Encodes whatever input_ holds at the time of the call. The reference is put beside the input
    // and removed again, which keeps it out of the listing of outputs_. The checks use EXPECT
    // because ASSERT cannot leave a function that returns a string.
    const std::string reference = inputs_.file("reference.djvu");
    const ProgramResult run = run_program(binary, {input_, reference});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string bytes = read_whole_file(reference);
    EXPECT_FALSE(bytes.empty());
    unlink(reference.c_str());
    return bytes;
  }

  // The output lies alone in its own directory, so that a stray temporary file shows.
  void expect_previous_output_kept(const std::string& previous) {
    EXPECT_EQ(read_whole_file(output_), previous);
    EXPECT_EQ(outputs_.names(), std::vector<std::string>{"out.djvu"});
  }

  TempDirectory inputs_;
  TempDirectory outputs_;
  // Members are initialised in order of declaration, so the two directories must stay declared
  // above the paths built from them.
  const std::string input_ = inputs_.file("page");
  const std::string output_ = outputs_.file("out.djvu");
  const std::string previous_ = "previous document, not to be lost";
};

class PipedFormat : public StreamsEndToEnd, public testing::WithParamInterface<FormatCase> {};

TEST_P(PipedFormat, StandardInputThroughAPipeGivesTheSameDocument) {
  ChildOptions options;
  options.input = make_input(GetParam().format);
  const ChildResult run = run_child(binary, {"-", output_}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_whole_file(output_), document_of_files());
}

TEST_P(PipedFormat, StandardOutputThroughAPipeGivesTheSameDocument) {
  make_input(GetParam().format);
  const ChildResult run = run_child(binary, {input_, "-"}, {});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, document_of_files());
}

TEST_P(PipedFormat, PipesOnBothSidesGiveTheSameDocument) {
  ChildOptions options;
  options.input = make_input(GetParam().format);
  const ChildResult run = run_child(binary, {"-", "-"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, document_of_files());
}

INSTANTIATE_TEST_SUITE_P(Formats, PipedFormat, testing::ValuesIn(format_cases), CaseName());

TEST_F(StreamsEndToEnd, StandardInputFromATerminalGivesTheSameDocument) {
  // Line mode passes the plain format's short text lines unchanged.
  const PageImage page = random_text_page(60, 40, 9);
  write_whole_file(input_, pbm_plain(page));
  ChildOptions options;
  options.input_kind = ChildInput::terminal;
  options.input = read_whole_file(input_);
  const ChildResult run = run_child(binary, {"-", output_}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_whole_file(output_), document_of_files());
}

TEST_F(StreamsEndToEnd, ANamedFifoAsInputGivesTheSameDocument) {
  const std::string bytes = make_input(InputFormat::tiff_g4);
  const std::string expected = document_of_files();
  const std::string fifo = inputs_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread
  // while run_child starts the reader.
  std::thread writer([&] { write_whole_file(fifo, bytes); });
  ChildOptions options;
  options.input_kind = ChildInput::none;
  const ChildResult run = run_child(binary, {fifo, output_}, options);
  // Joined before the ASSERT, which leaves the test on failure; destroying a thread that is still
  // joinable would end the whole test program.
  writer.join();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_whole_file(output_), expected);
}

TEST_F(StreamsEndToEnd, AFailedRunSendsNothingDownThePipe) {
  ChildOptions options;
  // The header is complete, but 10 rows of 10 pixels need 10 × 2 = 20 bytes that never come.
  // Standard output must still be empty then, so no part of a document may be sent before the page
  // has been read.
  options.input = "P4 10 10\n";  // the pixels are missing
  const ChildResult run = run_child(binary, {"-", "-"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("*** ", 0), 0u) << run.err;
}

struct BrokenOutputCase {
  const char* name;
  ChildOutput output;
  int error_number;
};

const BrokenOutputCase broken_output_cases[] = {
    {"FullDevice", ChildOutput::full_device, ENOSPC},
    {"ClosedDescriptor", ChildOutput::closed, EBADF},
    {"PipeClosedByTheReader", ChildOutput::closed_pipe, EPIPE},
};

class BrokenStandardOutput : public StreamsEndToEnd,
                             public testing::WithParamInterface<BrokenOutputCase> {};

TEST_P(BrokenStandardOutput, ReportsTheFailureWithStatusOne) {
  make_input(InputFormat::p4);
  ChildOptions options;
  options.input_kind = ChildInput::none;
  options.output_kind = GetParam().output;
  const ChildResult run = run_child(binary, {input_, "-"}, options);
  // Writing to a pipe without a reader raises SIGPIPE, which kills by default. No signal together
  // with status 1 shows that the program got the error from the write and reported it.
  EXPECT_EQ(run.signal, 0) << "killed instead of reporting";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
            std::string("*** ") + std::strerror(GetParam().error_number));
}

INSTANTIATE_TEST_SUITE_P(Outputs, BrokenStandardOutput, testing::ValuesIn(broken_output_cases),
                         CaseName());

TEST_F(StreamsEndToEnd, AFileSizeLimitFailsTheWriteAndKeepsThePreviousOutput) {
  make_input(InputFormat::p4);
  write_whole_file(output_, previous_);
  ChildOptions options;
  options.input_kind = ChildInput::none;
  options.file_size_limit = 1000;
  const ChildResult run = run_child(binary, {input_, output_}, options);
  EXPECT_EQ(run.signal, 0) << "killed by SIGXFSZ instead of reporting";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')), std::string("*** ") + std::strerror(EFBIG));
  expect_previous_output_kept(previous_);
}

TEST_F(StreamsEndToEnd, ANamedDeviceThatCannotTakeTheDocumentFailsWithStatusOne) {
  make_input(InputFormat::p4);
  const ChildResult run = run_child(binary, {input_, "/dev/full"}, {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')), std::string("*** ") + std::strerror(ENOSPC));
}

// A file system with no room left: a small tmpfs where the test may mount one (as root),
// otherwise the file-size limit, which fails the write the same way.
class FullFileSystem : public StreamsEndToEnd {
 protected:
  void SetUp() override {
    // Being root is not enough, as a container can still refuse, so the result of mount() decides.
    // The 256 KiB must hold the file written before filling: the raw sample page takes 113 × 700 =
    // 79,100 bytes plus its header. The mount hides earlier content of outputs_, so it comes
    // before a test writes there.
    if (geteuid() == 0 &&
        mount("tmpfs", outputs_.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0) {
      mounted_ = true;
    } else {
      std::cout << "no tmpfs can be mounted here; a file-size limit stands in for it\n";
    }
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so outputs_ gets to remove an ordinary
    // directory and not a mount point. MNT_DETACH detaches the file system even while it is in
    // use.
    if (mounted_) umount2(outputs_.path().c_str(), MNT_DETACH);
  }
  // Fills the file system after `keep` has been written, or sets the limit instead.
  void fill_leaving(const std::string& keep_path, const std::string& keep, ChildOptions& options) {
    write_whole_file(keep_path, keep);
    if (!mounted_) {
      options.file_size_limit = 0;
      return;
    }
    // Whole blocks take most of the space, then single bytes take the rest until a write fails.
    // The filler must lie on the same file system and so shows in the directory listing, which is
    // why filler_ records its name for expected_names().
    const std::string filler = outputs_.file("filler");
    const int descriptor = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'f');
    while (write(descriptor, block.data(), block.size()) > 0) {
    }
    while (write(descriptor, block.data(), 1) > 0) {
    }
    close(descriptor);
    filler_ = "filler";
  }
  std::vector<std::string> expected_names(const std::string& kept) const {
    std::vector<std::string> names{kept};
    if (!filler_.empty()) names.push_back(filler_);
    // Vectors compare in order: for out.djvu the list is built as out.djvu, filler and must become
    // filler, out.djvu.
    std::sort(names.begin(), names.end());
    return names;
  }

  bool mounted_ = false;
  std::string filler_;
};

TEST_F(FullFileSystem, AFailedWriteKeepsThePreviousOutputAndLeavesNoTemporaryFile) {
  make_input(InputFormat::p4);
  ChildOptions options;
  options.input_kind = ChildInput::none;
  fill_leaving(output_, previous_, options);
  const ChildResult run = run_child(binary, {input_, output_}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  // Only the prefix is checked, because the reason differs between a full tmpfs (ENOSPC) and the
  // file-size limit (EFBIG).
  EXPECT_EQ(run.err.rfind("*** ", 0), 0u) << run.err;
  EXPECT_EQ(read_whole_file(output_), previous_);
  EXPECT_EQ(outputs_.names(), expected_names("out.djvu"));
}

TEST_F(FullFileSystem, TheSameNameInAndOutNeverLosesTheInput) {
  const std::string page = outputs_.file("a.pbm");
  const std::string bytes = pbm_raw(sample_page());
  ChildOptions options;
  options.input_kind = ChildInput::none;
  // Here the file to keep is the input itself, so truncating the output before the new document is
  // complete would destroy it.
  fill_leaving(page, bytes, options);
  const ChildResult run = run_child(binary, {page, page}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_whole_file(page), bytes);
  EXPECT_EQ(outputs_.names(), expected_names("a.pbm"));
}

TEST_F(StreamsEndToEnd, TheSameNameInAndOutIsReplacedByTheDocument) {
  make_input(InputFormat::p4);
  // Taken before the run, which replaces input_ with the document; afterwards the reference would
  // be encoded from the wrong bytes.
  const std::string expected = document_of_files();
  const ChildResult run = run_child(binary, {input_, input_}, {});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_whole_file(input_), expected);
}

struct SignalCase {
  const char* name;
  int signal_number;
};

const SignalCase signal_cases[] = {
    {"Interrupt", SIGINT},
    {"Terminate", SIGTERM},
    {"HangUp", SIGHUP},
};

class FatalSignal : public StreamsEndToEnd, public testing::WithParamInterface<SignalCase> {};

// The signal is sent when the program writes its temporary file, found by tracing its system
// calls, so the test does not depend on how long encoding takes.
TEST_P(FatalSignal, WhileWritingKeepsThePreviousOutputAndRemovesTheTemporaryFile) {
  make_input(InputFormat::p4);
  write_whole_file(output_, previous_);
  ChildOptions options;
  options.input_kind = ChildInput::none;
  const int signal_number = GetParam().signal_number;
  const ChildResult run = run_child(binary, {input_, output_}, options, [&](pid_t pid) {
    // The temporary file is recognised by its path: beside the output, named with a dot, the
    // output's name and another dot before the rest. A change to that naming must be made here
    // too.
    return signal_at_first_write_to(pid, signal_number, "/.out.djvu.");
  });
  // The program must end by the signal itself and not with an exit status, even though it has to
  // remove its temporary file first.
  EXPECT_EQ(run.signal, signal_number) << "status " << run.status << ": " << run.err;
  expect_previous_output_kept(previous_);
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal, testing::ValuesIn(signal_cases), CaseName());

}  // namespace
