// A host that loads the DLL at run time, and frees it again.
#include <relaymesh/log.h>

#include "tests/logging/log_folder.h"

namespace support {
namespace {

using Unloading = LogFolder;

template <class Function>
Function* exported(HMODULE library, const char* name) {
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

TEST_F(Unloading, ClosesTheFilesUnlessCrashHandlersKeepTheLibrary) {
    const std::wstring file = path(L"loaded.dll");
    ASSERT_TRUE(CopyFileW(besideProgram(L"relaymesh.dll").c_str(), file.c_str(), TRUE));

    CORE::UniqueModule library{LoadLibraryW(file.c_str())};
    const auto log =
        exported<decltype(CORE::SysMessage)>(library.get(), "_ZN4CORE10SysMessageENS_14SysMessageTypeEPKwz");
    ASSERT_NE(log, nullptr);
    log(CORE::kInfo, L"a visit");
    library.reset();
    EXPECT_EQ(GetModuleHandleW(file.c_str()), nullptr);
    EXPECT_THAT(mainLog(), hasInOrder({"usethread=0", "[loaded] a visit"}));
    for (const std::wstring& name : listFolder(folder, L"*.txt")) EXPECT_TRUE(DeleteFileW(path(name).c_str()));

    library.reset(LoadLibraryW(file.c_str()));
    exported<void()>(library.get(), "_ZN4CORE31InstallUnhandledExceptionFilterEv")();
    library.reset();
    EXPECT_NE(GetModuleHandleW(file.c_str()), nullptr);
}

}  // namespace
}  // namespace support
