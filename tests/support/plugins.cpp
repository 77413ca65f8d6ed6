/*
 * Copies plug-in files into a temporary folder, lists them in the registry under the host
 * program's key, and reads the events file whose path is passed on through the environment.
 */
#include "tests/support/plugins.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace support {
namespace {

std::wstring ownName() {
    const std::wstring file = programPath().substr(programPath().rfind(L'\\') + 1);
    return file.substr(0, file.rfind(L'.'));
}

}  // namespace

Plugins::Plugins(const std::wstring& program)
    : key{L"Plugins\\" + (program.empty() ? ownName() : program)}, folder_{makeTempFolder() + L'\\'} {
    // Processes inherit the environment when they are created, so a host must be started after
    // this.
    SetEnvironmentVariableW(L"PLUGIN_EVENTS", (folder_ + L"events").c_str());
}

Plugins::~Plugins() {
    registry.removeTree(key);
}

void Plugins::add(const std::wstring& name, Settings settings, const std::wstring& built) {
    // TRUE refuses to overwrite, so adding the same name twice fails the test.
    EXPECT_TRUE(CopyFileW(besideProgram(built).c_str(), pathOf(name).c_str(), TRUE));
    registry.set(key + L'\\' + name + L"\\filename", pathOf(name));
    for (const auto& [setting, value] : settings) registry.set(key + L'\\' + name + L'\\' + setting, value);
}

std::wstring Plugins::pathOf(const std::wstring& name) const {
    return folder_ + name + L".dll";
}

std::string Plugins::takeEvents() {
    const std::string all = readFile(folder_ + L"events");
    // Returns only what is new: after "init a;" has been taken, `taken_` is 7, and a file of "init
    // a;exit a;" gives "exit a;".
    return all.substr(std::exchange(taken_, all.size()));
}

}  // namespace support
