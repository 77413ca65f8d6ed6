/// A named section of shared memory, backed by the paging file and mapped whole for reading and writing.
///
/// Layer: common
/// Ownership and threading: the object owns the section handle and the view. It never changes after construction;
/// those who share the memory bring their own synchronisation.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/coreref.h>

#include <cstddef>

namespace CORE {

class RMX_API coreshared : public coreref {
public:
    /// Opens the section (`open`; `size` is ignored) or creates it; creating one that exists maps it as it is.
    /// The name goes into the global namespace when `global` is set, and a new section gets the access list of
    /// `coreSystemLocal` when `sa` is null. Throws `coreException` with the system error.
    coreshared(const char* name, unsigned long size, bool open, bool global = true, SECURITY_ATTRIBUTES* sa = nullptr);
    coreshared(const coreshared&) = delete;
    coreshared& operator=(const coreshared&) = delete;
    ~coreshared() override;

    [[nodiscard]] void* address() const noexcept { return address_; }
    /// The bytes mapped, in whole pages. A section that existed may be smaller than was asked for.
    [[nodiscard]] size_t size() const noexcept { return size_; }
    /// Whether somebody else had created the section.
    [[nodiscard]] bool existed() const noexcept { return existed_; }
    [[nodiscard]] HANDLE handle() const noexcept { return mapping_; }

private:
    void close() noexcept;

    bool existed_ = false;
    HANDLE mapping_ = nullptr;
    void* address_ = nullptr;
    size_t size_ = 0;
};

}  // namespace CORE
