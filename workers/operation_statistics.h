/// How often each operation of a worker was asked for. Any thread may use it.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>
#include <relaymesh/property_bag.h>

#include <cstdint>
#include <map>
#include <string>

namespace CORE {

class OperationStatistics {
public:
    /// Peers choose the names, so further ones are not counted.
    static constexpr size_t kMaxNames = 4096;

    void count(const wstr& name);

    /// An item for each name, whatever its case, with its count.
    [[nodiscard]] PropertyBag report() const;

private:
    mutable corecritsec lock_;
    std::map<std::wstring, int64_t, std::less<>> counts_;
};

}  // namespace CORE
