/// The installed workers, by name.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/ref.h>

#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "workers/worker.h"

namespace CORE {

/// Names are ordered and compared by collation, ignoring case. Not synchronised.
class WorkerMap {
public:
    /// The worker of exactly this name, or null.
    [[nodiscard]] Worker* named(std::wstring_view name) const;

    /// As `named`, but a per-session worker also answers to its name followed by any digits.
    [[nodiscard]] Worker* find(std::wstring_view name) const;

    /// The name must be free.
    void insert(Ref<Worker> worker);

    /// The worker must be installed, and the caller must hold a reference of its own.
    void erase(const Worker& worker);

    /// In the order of their names.
    [[nodiscard]] std::vector<Ref<Worker>> all() const;

private:
    // Both are keyed by the worker's own, constant name.
    std::map<std::wstring_view, Ref<Worker>, wstr::LessNoCase> byName_;
    /// Senders nearly always spell a name as its worker does, and then a message costs no collation.
    std::unordered_map<std::wstring_view, Worker*> bySpelling_;
};

/// `name` without the decimal digits at its end.
[[nodiscard]] std::wstring_view withoutSessionId(std::wstring_view name);

}  // namespace CORE
