#include "messaging/handler/message_wait.h"

#include "messaging/channel/message_channel.h"

namespace CORE {

MessageWait::MessageWait(const Message& request, const ResponseCallbacks& responseCallbacks)
    : synchronous{request.kind == MessageKind::Request},
      callbacks{responseCallbacks},
      id{request.id},
      channel{Ref<MessageChannel>::share(request.GetSendChannel())} {}

MessageWait::~MessageWait() = default;

}  // namespace CORE
