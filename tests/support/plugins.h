// Copies of the test plug-in, listed in the registry, and what they have been through. The test program NEEDS
// test_plugin, and plain_plugin for the one that exports no "PluginParams".
//
// Each adds an announced worker under its own name, and forgets to remove it. The worker answers with the plug-in's
// parameters and "pid", or keeps a request with the hint "Keep". The name chooses the rest: "failing" refuses to start,
// "throwing" throws instead, and one that contains "shy" ends the process when that is an isolated host. With the
// parameter "everyKind" it also adds a persistent worker "Stored" and a flat one, "Flat".
#pragma once

#include <string>

#include "tests/support/registry_fixture.h"

namespace support {

class Plugins {
public:
    /// `program` is the host's file name without extension; by default this program's.
    explicit Plugins(const std::wstring& program = {});
    ~Plugins();

    using Settings = std::initializer_list<std::pair<const wchar_t*, const wchar_t*>>;

    /// Lists a new copy called `name`.dll under the key `name`. A setting may lie in a sub-key: L"params\\colour".
    void add(const std::wstring& name, Settings settings = {}, const std::wstring& built = L"test_plugin.dll");

    /// The path of the copy that `add` makes.
    std::wstring pathOf(const std::wstring& name) const;

    /// What has happened, in any process, since the last call: "init a;exit a;aborted a;freed a;".
    std::string takeEvents();

    RegistryFixture registry;
    const std::wstring key;

private:
    const std::wstring folder_;
    size_t taken_ = 0;
};

}  // namespace support
