#include <relaymesh/coreshared.h>

#include <relaymesh/coreexception.h>

#include "libs/common/runtime/named_object.h"
#include "libs/common/unique.h"

namespace CORE {

coreshared::coreshared(const char* name, unsigned long size, bool open, bool global, SECURITY_ATTRIBUTES* sa) {
    NamedObject object{name, global, sa};
    UniqueHandle mapping{open ? OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, object.kernelName())
                              : CreateFileMappingA(INVALID_HANDLE_VALUE, object.attributes(), PAGE_READWRITE, 0, size,
                                                   object.kernelName())};
    const DWORD error = GetLastError();
    if (!mapping) {
        throw coreException(error, wstr::printf(L"failed to %s file mapping \"%s\"", open ? L"open" : L"create",
                                                wstr::to_wstr(object.kernelName()).c_str()));
    }
    existed_ = open || error == ERROR_ALREADY_EXISTS;

    address_ = MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0);
    if (!address_) throw coreException(GetLastError(), L"Failed to map view of file");
    mapping_ = mapping.release();

    // Pages that a foreign creator only reserved cannot be touched, so they do not count.
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(address_, &region, sizeof region) && region.State == MEM_COMMIT) size_ = region.RegionSize;
}

coreshared::~coreshared() {
    close();
}

void coreshared::close() noexcept {
    UnmapViewOfFile(std::exchange(address_, nullptr));
    CloseHandle(std::exchange(mapping_, nullptr));
}

}  // namespace CORE
