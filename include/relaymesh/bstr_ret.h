/// Receives a `BSTR` from a component call straight into a string: `component->get_Name(bstr_ret(name));`
///
/// Ownership: the adapter owns the `BSTR` that the call leaves in it. The target must outlive the adapter.
/// Threading: belongs to the thread that makes the call.
/// Layer: common
#pragma once

#include <relaymesh/corestring.h>

namespace CORE {

class RMX_API bstr_ret {
public:
    explicit bstr_ret(mstr& target, unsigned codePage = CP_UTF8) noexcept : narrow_(&target), codePage_(codePage) {}
    explicit bstr_ret(mstr* target, unsigned codePage = CP_UTF8) noexcept : bstr_ret(*target, codePage) {}
    explicit bstr_ret(wstr& target) noexcept : wide_(&target) {}
    explicit bstr_ret(wstr* target) noexcept : bstr_ret(*target) {}
    bstr_ret(const bstr_ret&) = delete;
    /// Takes the other's target and a `BSTR` of its own with the same text.
    bstr_ret& operator=(const bstr_ret& other);
    /// Hands the text to the target. If the call returned none, or it cannot be converted, the target is emptied.
    ~bstr_ret();

    /// The `BSTR*` for the call to fill.
    operator wchar_t**() noexcept { return &value_; }

private:
    wchar_t* value_ = nullptr;
    mstr* narrow_ = nullptr;
    wstr* wide_ = nullptr;
    unsigned codePage_ = CP_UTF8;
};

}  // namespace CORE
