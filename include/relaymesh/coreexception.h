/// The one exception type of the library.
///
/// Ownership: an exception owns a private copy of its message. It is thrown by value and caught by reference, also
/// across modules. It has no base class, so `catch (const std::exception&)` does not see it.
/// Threading: a plain value; any number of threads may read one.
/// Layer: common
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// A failure with a message and, for a failed system call, its error code. `wstr(e)` gives the text to log.
class RMX_API coreException {
public:
    /// Never fails: when the message cannot be copied the exception carries none.
    coreException(unsigned long code, const wchar_t* message) noexcept;
    /// A failure that the library found by itself; the code is 0.
    explicit coreException(const wchar_t* message) noexcept;
    coreException(const coreException& other) noexcept;
    coreException& operator=(const coreException& other) noexcept;
    virtual ~coreException();

    /// Throws a new exception with the code and message of `e`.
    [[noreturn]] static void rethrow(const coreException& e);

    [[nodiscard]] unsigned long code() const noexcept { return code_; }
    /// Never null; empty when there is no message.
    [[nodiscard]] const wchar_t* message() const noexcept { return message_ ? message_ : L""; }

private:
    unsigned long code_;
    wchar_t* message_;
};

}  // namespace CORE
