// Sets the pass phrase of the key name "SECURITYMGRSSO" for this machine. Run it as an administrator:
//
//     set_sso_pass_phrase < file
//
// The phrase is one line of standard input, so that it shows in no command line; a console does not echo it.
#include <relaymesh/product.h>

#include <wincrypt.h>

#include <algorithm>
#include <cstdio>

#include "libs/common/scope_exit.h"
#include "libs/common/secret_bytes.h"
#include "libs/common/unique.h"
#include "libs/keyvault/vault/pass_phrase_setting.h"

namespace {

using namespace CORE;

enum ExitCode { kDone = 0, kBadInput = 1, kNotStored = 2 };

/// Unbuffered, so that no copy stays behind. Stops early in a line that is too long.
SecretBytes readLine() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode);
    const ScopeExit restoreEcho{[&] {
        if (console) SetConsoleMode(input, mode);
    }};
    if (console) {
        std::fputs("Pass phrase: ", stderr);
        SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT);
    }

    SecretBytes line;
    uint8_t c = 0;
    DWORD count = 0;
    while (line.size() < 2 * kSsoPassPhraseSize && ReadFile(input, &c, 1, &count, nullptr) && count == 1 && c != '\n') {
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

DWORD store(SecretBytes& phrase) {
    DATA_BLOB plain{static_cast<DWORD>(phrase.size()), phrase.data()};
    DATA_BLOB sealed{};
    if (!CryptProtectData(&plain, kSsoPassPhraseValue, nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &sealed)) {
        return GetLastError();
    }
    const UniqueLocal<BYTE> owner{sealed.pbData};
    const wstr key = wstr::dropFirstPath(productRegPath()) + L'\\' + kSecuritySettingsKey;
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, kSsoPassPhraseValue, REG_BINARY, sealed.pbData, sealed.cbData);
}

bool isPassPhrase(ByteView line) {
    return line.size() == kSsoPassPhraseSize &&
           std::ranges::all_of(line, [](uint8_t c) { return c >= ' ' && c <= '~'; });
}

}  // namespace

int main(int argumentCount, char**) {
    SecretBytes phrase = argumentCount == 1 ? readLine() : SecretBytes{};
    if (!isPassPhrase(phrase)) {
        std::fprintf(stderr, "Give the pass phrase on standard input: one line of %zu ASCII characters.\n",
                     kSsoPassPhraseSize);
        return kBadInput;
    }
    if (const DWORD error = store(phrase)) {
        std::fprintf(stderr, "The pass phrase was not stored: %s\n", wstr::formatErrorOEM(error).c_str());
        return kNotStored;
    }
    std::puts("The pass phrase is set.");
    return kDone;
}
