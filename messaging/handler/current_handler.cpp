#include "messaging/handler/current_handler.h"

#include "messaging/filters/test_data.h"

namespace CORE {
namespace {

constinit thread_local CurrentHandler t_currentHandler;

}  // namespace

CurrentHandler CurrentHandler::get() {
    return t_currentHandler;
}

CurrentHandlerScope::CurrentHandlerScope(CurrentHandler handler)
    : previous_{t_currentHandler}, hadTestData_{isTestDataInForce()} {
    if (!previous_ || handler != CurrentHandler::any()) t_currentHandler = handler;
}

CurrentHandlerScope::~CurrentHandlerScope() {
    t_currentHandler = previous_;
    if (!hadTestData_) endTestData();
}

}  // namespace CORE
