/// Which Windows release the process runs on, and the kernel object names that follow from it.
///
/// Layer: common
/// Ownership and threading: stateless; every query asks the system and is safe on any thread.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>

namespace CORE {

class RMX_API coreosver {
public:
    /// The releases in order, so that levels can be compared.
    enum ntLevel : int {
        notNT = 0,
        nt4 = 1,
        nt50 = 2,  ///< From here on there is a global kernel namespace.
        nt51 = 3,  ///< Also the 5.2 workstation.
        nt52Server = 4,
        nt60 = 5,
        nt60Server = 6,
        nt61 = 7,
        nt61Server = 8,
        nt62 = 9,
        nt62Server = 10,
        nt63 = 11,
        nt63Server = 12,
        nt100 = 13,
        nt100Server = 14,
        ntOther = 15,  ///< Newer, or not listed.
    };

    /// The release that Windows reports to this process.
    [[nodiscard]] static ntLevel level();

    /// `name` in the global kernel namespace, where there is one.
    [[nodiscard]] static mstr globalName(const char* name);
    [[nodiscard]] static wstr globalName(const wchar_t* name);

    [[nodiscard]] static bool isPlatformNT();
    [[nodiscard]] static bool isSingleUserTS();
    [[nodiscard]] static bool isTerminalServer();
    /// True for servers and domain controllers.
    [[nodiscard]] static bool isWindowsServer();
};

}  // namespace CORE
