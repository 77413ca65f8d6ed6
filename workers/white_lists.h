/// The operations that every peer may use, by queue. Names of queues and operations are compared ignoring case.
/// Any thread may call these, with any lock held.
#pragma once

#include <relaymesh/corestrvec.h>
#include <relaymesh/coresync.h>
#include <relaymesh/property_bag.h>

#include "libs/common/process_wide.h"

namespace CORE {

struct WhiteLists {
    corecritsec lock;
    /// For each queue a sub-bag with an item for each operation, or a plain value that stands for all of them.
    PropertyBag byQueue;
};

extern ProcessWide<WhiteLists> g_whiteLists;

/// The form in which a list is kept and sent: an empty item for each operation.
[[nodiscard]] PropertyBag operationBag(const corestrvec<wchar_t>& operations);

/// Replaces whatever the queue had; no operations remove its entry.
void setOperationWhiteList(const wchar_t* queue, const corestrvec<wchar_t>& operations);

/// Opens every operation of the queue, or removes its entry.
void setQueueWhiteListed(const wchar_t* queue, bool on);

/// `out` gets an item for each listed operation; none for a queue that is open as a whole.
void getOperationWhiteList(const wchar_t* queue, PropertyBag& out);

[[nodiscard]] bool isOperationWhiteListed(const wchar_t* queue, const wchar_t* operation);

}  // namespace CORE
