#include "tests/keyvault/other_program.h"

#include "tests/support/files.h"

namespace support {

TEST_ROLE(answerAboutKeys) {
    const RunningFramework running;
    while (const auto name = hearParent()) {
        tellParent(*name == "?" ? narrow(vault(L"list").text(L"names")) : keyId({name->begin(), name->end()}));
    }
    return 0;
}

std::string keyId(const std::wstring& name) {
    return narrow(tryVault(L"id", {{L"name", name}, {L"salt", std::string(16, 's')}}).text(L"id"));
}

OtherProgram::OtherProgram(const std::wstring& module)
    : child_{ChildProcess::roleAs(module + L".exe", "answerAboutKeys")} {
    names();
}

}  // namespace support
