#include "build_version.h"
#include "tests/logging/log_folder.h"
#include "tests/logging/logger_process.h"

namespace support {
namespace {

using testing::EndsWith;
using testing::HasSubstr;

using StartLines = LogFolder;

TEST_F(StartLines, NameTheModeAndEachPlugInButNotTheLibrary) {
    const std::wstring library = besideProgram(L"relaymesh.dll");
    const std::wstring described = path(L"described.dll");
    ASSERT_TRUE(CopyFileW(library.c_str(), described.c_str(), TRUE));

    LoggerProcess logger{{"lite", "close-after-write"}};
    for (const std::wstring& module : {programPath(), library, described, besideProgram(L"fake_dbghelp.dll")}) {
        logger.run("announce " + narrow(module));
    }
    logger.run("shut-down");

    EXPECT_THAT(linesWith(mainLog(), "Program 'log_outputs_test'"),
                testing::ElementsAre(HasSubstr("usethread=0, closeafterwrite=1")));
    EXPECT_THAT(linesWith(mainLog(), "Plugin"),
                testing::UnorderedElementsAre(
                    hasInOrder({"<logloaded>", "Plugin 'described - Relaymesh", "' loaded, version=" RMX_VERSION_TEXT}),
                    EndsWith("Plugin 'fake_dbghelp' loaded, version=, buildtype=debug\r")));
}

}  // namespace
}  // namespace support
