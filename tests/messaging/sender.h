#pragma once

#include <relaymesh/message_handler.h>

#include "tests/messaging/journal.h"
#include "tests/support/framework.h"

namespace support {

/// A handler of the host's own, which lives on the stack.
struct Sender final : CORE::MessageHandler {
    long AddRef() override { return 2; }
    long Release() override { return 1; }
};

/// Callbacks whose context is a `Journal`: a fragment notes its "Progress", a final response its result.
inline void noteFragment(void* journal, CORE::wstr& /*id*/, CORE::PropertyBag& fragment, CORE::MsgBinary* /*binary*/) {
    static_cast<Journal*>(journal)->note(fragment.get(L"Progress", L""));
}

inline void noteResult(void* journal, CORE::wstr& /*id*/, CORE::respType result, CORE::PropertyBag& /*response*/,
                       CORE::MsgBinary* /*binary*/) {
    static_cast<Journal*>(journal)->note(CORE::MessageHandler::respTypeName(result));
}

/// The same callbacks, but each fragment's waits for the gate first.
struct GatedJournal {
    static void onFragment(void* context, CORE::wstr& id, CORE::PropertyBag& fragment, CORE::MsgBinary* binary) {
        auto& self = *static_cast<GatedJournal*>(context);
        self.entered.set();
        if (self.gate.wait()) noteFragment(&self.journal, id, fragment, binary);
    }

    static void onFinal(void* context, CORE::wstr& id, CORE::respType result, CORE::PropertyBag& response,
                        CORE::MsgBinary* binary) {
        noteResult(&static_cast<GatedJournal*>(context)->journal, id, result, response, binary);
    }

    Signal& gate;
    Journal& journal;
    Signal entered = {};
};

/// A worker that keeps each request open until it is cancelled, and notes "kept" and "aborted".
inline void addSilentWorker(const wchar_t* name, Journal& journal) {
    addScriptedWorker(name, {.onMessage =
                                 [&journal](Call& call) {
                                     if (call.item.KeepWorkItem()) journal.note(L"kept");
                                     return true;
                                 },
                             .onAbort =
                                 [&journal](CORE::WorkItem& item) {
                                     item.StopKeepWorkItem(false);
                                     journal.note(L"aborted");
                                 }});
}

}  // namespace support
