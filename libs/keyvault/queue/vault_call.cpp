#include "libs/keyvault/queue/vault_call.h"

#include "libs/keyvault/common/failures.h"

namespace CORE {

bool VaultCall::readName(KeyName& name, unsigned rules, const wchar_t* item, const wchar_t* genItem) const {
    name.gen = static_cast<uint32_t>(request.getInt64(genItem, 0));
    if (!name.parse(request.get(item, L""), rules & kMayBeShared, /*allowEmpty=*/false, &response)) return false;
    if (!(rules & kWithGen)) name.gen = 0;
    return true;
}

MsgBinary VaultCall::takeAttachment() const {
    MsgBinary data;
    data.wipe = true;
    work.GetBinaryRequestData(data);
    return data;
}

bool VaultCall::answerWith(ByteView bytes) const {
    MsgBinary data;
    if (!data.set(bytes.data(), bytes.size(), /*copy=*/true, /*own=*/true, /*wipeBytes=*/true)) {
        return logFailure(g_errlogOutOfMem);
    }
    work.SetBinaryResponseData(data);
    return true;
}

}  // namespace CORE
