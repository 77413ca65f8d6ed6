/// The file in which the node manager program notes each start and each clean stop, so that a crash shows as a start
/// without a stop. In every other program it does nothing. Failures are not reported.
#pragma once

#include <relaymesh/corestring.h>

namespace CORE {

class StartLog {
public:
    StartLog();

    /// Appends one line. Takes no lock of the library, so it may be called while the process exits.
    void LogProcessStartStop(bool start) const;

private:
    wstr path_;  ///< Empty when nothing is to be written.
};

}  // namespace CORE
