/// Who may open the objects of a shared-memory connection: the users at its ends, and nobody else.
#pragma once

#include <relaymesh/corestring.h>

#include <cstdlib>

#include "libs/common/unique.h"

namespace CORE {

using UniqueTokenUser = Unique<TOKEN_USER*, std::free>;

class sharedProtect {
public:
    /// The owner is this process's user.
    sharedProtect();

    /// Empty when the owner could not be read.
    const wstr& getUserSidText() const { return ownerSidText_; }

    /// Full access for the owner and one or two peers; valid as long as this object. Null, after a line in the log,
    /// when they cannot be built.
    SECURITY_ATTRIBUTES* getSecurityAttributes(const wstr& peerSidText, const wstr* secondSidText = nullptr);

private:
    wstr ownerSidText_;
    UniqueLocal<ACL> acl_;
    UniqueLocal<void> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace CORE
