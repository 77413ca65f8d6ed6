#pragma once

#include <relaymesh/coresecurity.h>

namespace CORE {

/// The access list of a log file: every authenticated user may write to it, but only SYSTEM and the administrators
/// may read it.
class LogSecAttr final : public coreSecurityAttributes {
public:
    explicit LogSecAttr(int inherit = FALSE) : coreSecurityAttributes{inherit} {}

    SECURITY_ATTRIBUTES* attr() override;

private:
    /// Returns the format of the line to log if it fails, otherwise null.
    const wchar_t* buildAcl();
};

}  // namespace CORE
