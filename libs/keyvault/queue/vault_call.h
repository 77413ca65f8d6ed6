/// One request to the "KeyVault" queue, as its operation sees it. It lives on the stack of the thread that serves it.
#pragma once

#include <relaymesh/msg_binary.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/work_item.h>

#include "libs/common/secret_bytes.h"
#include "libs/keyvault/common/corethreadgate.h"
#include "libs/keyvault/common/key_name.h"

namespace CORE {

class KeyVault;

/// How a key name is read from a request.
enum NameRules : unsigned {
    kLocalName = 0,    ///< of this process, and generation 0 whatever the text says
    kWithGen = 1,      ///< the generation is that of the text, else that of the request's item for it
    kMayBeShared = 2,  ///< may start with "shared##"
};

struct VaultCall {
    WorkItem& work;
    const wstr& operation;
    PropertyBag& request;
    PropertyBag& response;

    /// Both are set for an operation that runs inside the gate.
    KeyVault* vault = nullptr;
    const GateEntry* inside = nullptr;

    /// Reads the item "name" (and "gen") by a set of `NameRules`. A bad name is explained in the response.
    bool readName(KeyName& name, unsigned rules, const wchar_t* item = L"name", const wchar_t* genItem = L"gen") const;

    /// Takes the request's attachment over, to be wiped when the result goes.
    [[nodiscard]] MsgBinary takeAttachment() const;

    /// Makes a copy of the bytes the response's attachment. False when memory is exhausted.
    bool answerWith(ByteView bytes) const;
};

/// The dispatcher: finds the operation, enters the gate if it needs the vault, and runs it.
bool KeyVaultRequest(WorkItem& work, const wstr& operation, PropertyBag& request, PropertyBag& response);

}  // namespace CORE
