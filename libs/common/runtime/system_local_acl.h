/// The default access lists for named objects, each built once per process.
#pragma once

#include <relaymesh/coresync.h>

#include "libs/common/process_wide.h"
#include "libs/common/unique.h"

namespace CORE {

class coreSystemLocalAclWrapper {
public:
    /// A copy of the list, which the caller frees with LocalFree, or null after logging why. It admits SYSTEM,
    /// local logons and administrators; for any `kind` but 0 it first denies the local guest. Any thread.
    [[nodiscard]] static PACL GetACL(int kind);

    static ProcessWide<coreSystemLocalAclWrapper> m_inst;

private:
    /// The list of that kind, built now unless an earlier attempt succeeded; null on failure.
    const ACL* init(int kind);
    static UniqueLocal<ACL> init_doit(int kind);

    corecritsec lock_;
    UniqueLocal<ACL> withoutGuest_;
    UniqueLocal<ACL> withGuest_;
};

}  // namespace CORE
