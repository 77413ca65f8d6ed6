#include "logging/crash/symbol_path.h"

#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include "libs/common/runtime/module_lifetime.h"
#include "logging/environment.h"

namespace CORE {
namespace {

constexpr wchar_t kVariable[] = L"_NT_SYMBOL_PATH";
constexpr wchar_t kLocalEntries[] = L"C:\\WINDOWS\\Symbols;srv*C:\\WINDOWS\\Symbols\\HotFixes";

bool exists(const wchar_t* path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

class SymbolPath {
public:
    /// A path that names the server already has been set up by somebody who knew better.
    void addSymbolServer() {
        const wstr server = wstr::readRegistryPolicyOverride(productRegPath() + L"\\SymbolServer", L"");
        const wstr serverEntry = server.empty() ? wstr{} : wstr{L"*"} + server;
        if (!contains(serverEntry)) add(wstr{kLocalEntries} + serverEntry);
    }

    void addLibraryDirectory() {
        const wstr library = wstr::getModuleName(thisModule());
        if (exists(wstr::dropSuffix(library) + L".pdb")) addPdbDirectory(wstr::dropLastPath(library));
    }

    void addInstallPdbDirectory(const wchar_t* valueName) {
        wstr folder = wstr::readRegistry(productRegPath() + valueName, L"");
        if (folder.empty()) return;
        folder.appendPath(L"bin\\pdb");
        if (exists(folder)) addPdbDirectory(folder);
    }

    void publish() const {
        if (SetEnvironmentVariableW(kVariable, path_)) {
            SysMessage(kDebug, L"SymbolPath = %s (pdb dir exist = %u)", path_, pdbDirectoryFound_);
        } else {
            SysMessage(kWarn, L"SetSymbolPath FAILED");
        }
    }

private:
    [[nodiscard]] bool contains(const wstr& entry) const { return path_.findi(entry) != wstr::npos; }

    void add(const wstr& entry) {
        if (contains(entry)) return;
        if (!path_.empty()) path_ << L';';
        path_ << entry;
    }

    void addPdbDirectory(const wstr& folder) {
        pdbDirectoryFound_ = true;
        add(folder);
    }

    wstr path_ = environmentVariable(kVariable);
    bool pdbDirectoryFound_ = false;
};

}  // namespace

void SetSymbolPath() {
    SymbolPath path;
    path.addSymbolServer();
    path.addLibraryDirectory();
    for (const wchar_t* value : {L"\\ServerInstallPath", L"\\AgentInstallPath", L"\\ClientInstallPath"}) {
        path.addInstallPdbDirectory(value);
    }
    path.publish();
}

}  // namespace CORE
