/// The work item behind the built-in queue "System", through which a process is administered.
///
/// The queue is pooled: each request has its own item, and several run at once.
#pragma once

#include <relaymesh/work_item.h>

#include "libs/common/unique.h"

namespace CORE {

class SystemWorker final : public WorkItem {
public:
    /// Null when memory runs out.
    static WorkItem* create();

    bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response) override;
    void AbortHandler() override;

    /// For an operation that is about to block: an auto-reset event that an abort of the item sets from now on. It is
    /// made at the first call and lives as long as the item. Null, with the thread's last error, when there is none.
    [[nodiscard]] HANDLE abortableEvent();

private:
    UniqueHandle event_;  ///< Set before the item accepts cancellation, and constant from then on.
};

}  // namespace CORE
