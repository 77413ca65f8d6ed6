#include <relaymesh/bstr_ret.h>

#include "libs/common/strings/failures.h"

#include <oleauto.h>

namespace CORE {

bstr_ret& bstr_ret::operator=(const bstr_ret& other) {
    if (this == &other) return *this;
    BSTR copy = other.value_ ? SysAllocStringLen(other.value_, SysStringLen(other.value_)) : nullptr;
    if (other.value_ && !copy) throwOutOfMemory();
    SysFreeString(std::exchange(value_, copy));
    narrow_ = other.narrow_;
    wide_ = other.wide_;
    codePage_ = other.codePage_;
    return *this;
}

bstr_ret::~bstr_ret() {
    const size_t length = SysStringLen(value_);
    try {
        if (wide_) wide_->assign(value_, length);
        if (narrow_) *narrow_ = mstr::to_mstr(value_, length, codePage_);
    } catch (const coreException&) {
        if (wide_) wide_->clear();
        if (narrow_) narrow_->clear();
    }
    SysFreeString(value_);
}

}  // namespace CORE
