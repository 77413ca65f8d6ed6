// The other tests trust these fixtures to notice a failure.
#include <gmock/gmock.h>
#include <malloc.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/host_command.h"

namespace support {
namespace {

// Answers until the parent closes the input, then returns a code that needs more than 16 bits, so
// that a shortened one shows.
TEST_ROLE(echo) {
    while (const auto line = hearParent()) tellParent(narrow(args.at(0)) + *line);
    return 0x12345;
}

TEST_ROLE(overread) {
    const GuardedBuffer buffer{CORE::Bytes(3)};
    // Index 3 is the first byte past the buffer; volatile keeps the compiler from dropping a read
    // whose value hardly matters.
    return static_cast<volatile uint8_t*>(buffer.bytes().data())[3];
}

TEST_ROLE(overrun) {
    auto* block = static_cast<volatile char*>(malloc(24));
    // Index 23 is the last byte of the block and 24 the first behind it, which the heap check has
    // to notice.
    block[std::stoi(args.at(0))] = 1;
    ExitProcess(_heapchk() == _HEAPOK ? 0 : 1);
}

TEST(TestBed, ChildGetsItsArgumentsAndGivesItsWholeExitCode) {
    // A space, a quote and a backslash at the end are what quoting on a command line most easily
    // gets wrong.
    auto child = ChildProcess::roleAs(L"other.exe", "echo", {L"a \"b\\"});
    EXPECT_EQ(child.ask("c"), "a \"b\\c");
    child.closeInput();
    EXPECT_EQ(child.wait(), 0x12345u);
    EXPECT_EQ(child.readLine(), std::nullopt);
}

TEST(TestBed, MemoryErrorsAreNoticed) {
    EXPECT_EQ(ChildProcess::role("overread").wait(), EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(ChildProcess::role("overrun", {L"23"}).wait(), 0u);
    EXPECT_EQ(ChildProcess::role("overrun", {L"24"}).wait(), 1u);
}

TEST(TestBed, HostCommandReportsOutputAndFailure) {
    const std::wstring folder = makeTempFolder();
    writeFile(folder + L"\\word", "hello");
    const HostResult result = runOnHost(folder, "cat word; exit 3");
    EXPECT_EQ(result.output, "hello");
    EXPECT_EQ(result.exitCode, 3);
}

}  // namespace
}  // namespace support
