// Every process-wide object of the library, in the order of construction. They are destroyed in the reverse order.
#include "dll/library.h"
#include "libs/common/process_wide.h"

namespace CORE {

void constructProcessObjects() {
    // common

    // logging

    // messaging

    // workers

    // security

    // transports

    // admin

    // keyvault
}

void destroyProcessObjects() {
    ProcessWideBase::destroyAll();
}

}  // namespace CORE
