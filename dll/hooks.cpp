// The one place where a lower layer is given what it needs of a higher one.
#include "dll/library.h"

namespace CORE {

void connectHooks() {
    // What common needs

    // What logging needs

    // What messaging needs

    // What workers needs

    // What security needs

    // What transports needs
}

}  // namespace CORE
