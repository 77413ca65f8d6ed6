#include <relaymesh/coreref.h>

#include "libs/common/strings/failures.h"

namespace CORE {

constinit bool coreref::m_CheckForCleanShutdown = true;

coreref::coreref(const coreref& other) noexcept : refCount_(other.RefCount()) {}

coreref& coreref::operator=(const coreref& other) noexcept {
    if (this != &other) refCount_ = other.RefCount();
    return *this;
}

coreref::~coreref() {  // ending the process is the point
    if (RefCount() > 1 && m_CheckForCleanShutdown) throwStillReferenced();
}

long coreref::AddRef() {
    return ++refCount_;
}

long coreref::Release() {
    const long remaining = --refCount_;
    if (remaining == 0) delete this;
    return remaining;
}

void coreref::CheckForCleanShutdown(bool check) noexcept {
    m_CheckForCleanShutdown = check;
}

}  // namespace CORE
