// What the stand-ins say when their host library, relaymesh_host.dll.so beside the program, is not there to use.
#include <gmock/gmock.h>

#include <optional>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "wine/host_call.h"

namespace support {
namespace {

constexpr wchar_t kHostLibrary[] = L"relaymesh_host.dll.so";
constexpr char kConsequence[] = "; TLS, RSA and the logon that rely on it fail\n";

/// Two stand-ins reach for the host, and neither gets a function.
TEST_ROLE(reachHost) {
    const bool failed = !standin::hostExport("tlsClose") && !standin::hostExport("rsaSign");
    return failed ? 0 : 1;
}

/// Starts `program` in the role `reachHost`, its standard error going to a new file at `path`.
ChildProcess reachHostWritingTo(const std::wstring& program, const std::wstring& path) {
    const support::StandardErrorTo redirected{path};
    return ChildProcess::roleFrom(program, "reachHost");
}

struct Run {
    std::string standardError;
    std::string hostLibrary;
};

/// A copy of this program in a folder of its own, where the host library is `library`'s bytes or is missing, plays
/// `reachHost`.
Run reachHostFrom(const std::optional<std::string>& library) {
    const std::wstring folder = makeTempFolder() + L'\\';
    const std::wstring program = folder + L"host_call_test.exe";
    EXPECT_TRUE(CopyFileW(programPath().c_str(), program.c_str(), TRUE));
    if (library) writeFile(folder + kHostLibrary, *library);
    const std::wstring said = folder + L"stderr.txt";
    EXPECT_EQ(reachHostWritingTo(program, said).wait(), 0u);
    return {readFile(said), narrow(folder + kHostLibrary)};
}

TEST(HostCall, AMissingHostLibraryIsSaidOnceAsMissing) {
    const auto [said, library] = reachHostFrom(std::nullopt);
    EXPECT_EQ(said, "stand-in: " + library + " is missing" + kConsequence);
}

TEST(HostCall, AHostLibraryThatWillNotLoadIsSaidOnceWithItsError) {
    const auto [said, library] = reachHostFrom("not a library at all");
    EXPECT_EQ(said, "stand-in: " + library + " cannot be loaded (error " + std::to_string(ERROR_BAD_EXE_FORMAT) + ")" +
                        kConsequence);
}

}  // namespace
}  // namespace support
