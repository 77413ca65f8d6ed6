#include <relaymesh/coreexception.h>

#include <cstdlib>
#include <cwchar>
#include <utility>

namespace CORE {

coreException::coreException(unsigned long code, const wchar_t* message) noexcept
    : code_(code), message_(message ? _wcsdup(message) : nullptr) {}

coreException::coreException(const wchar_t* message) noexcept : coreException(0, message) {}

coreException::coreException(const coreException& other) noexcept : coreException(other.code_, other.message_) {}

coreException& coreException::operator=(const coreException& other) noexcept {
    coreException copy(other);
    code_ = copy.code_;
    std::swap(message_, copy.message_);
    return *this;
}

coreException::~coreException() {
    std::free(message_);
}

void coreException::rethrow(const coreException& e) {
    throw coreException(e.code_, e.message_);
}

}  // namespace CORE
