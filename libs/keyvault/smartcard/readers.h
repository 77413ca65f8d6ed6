/// The smart-card service: its contexts, its readers and the cards in them.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>

#include <winscard.h>

#include <optional>
#include <vector>

#include "libs/common/unique.h"

namespace CORE::smartcard {

using UniqueCardContext = Unique<SCARDCONTEXT, SCardReleaseContext>;

inline void releaseStartedEvent(HANDLE) {
    SCardReleaseStartedEvent();
}

/// A hold on the event that is set while the service runs.
using StartedEvent = Unique<HANDLE, releaseStartedEvent>;

/// Replaces `context` by a new one; it is empty unless the result is 0.
LONG establishContext(UniqueCardContext& context);

/// Readers with their present states, in the form that SCardGetStatusChange takes. The states point at the names.
template <class Char>
struct ReaderList {
    using State = std::conditional_t<sizeof(Char) == 1, SCARD_READERSTATEA, SCARD_READERSTATEW>;

    ReaderList() = default;
    ReaderList(ReaderList&&) = default;
    ReaderList& operator=(ReaderList&&) = default;

    std::vector<corestring<Char>> names;
    std::vector<State> states;
};

inline bool hasCard(const auto& state) {
    return (state.dwCurrentState & SCARD_STATE_PRESENT) != 0;
}

/// Those of the first ten readers that are called `filter`, or all of them when that is empty. A context that the
/// service has forgotten is replaced. No readers on any failure.
ReaderList<wchar_t> GetReaderInfo(UniqueCardContext& context, const wstr& filter);
ReaderList<char> GetReaderInfoA(UniqueCardContext& context, const mstr& filter);

struct CardNames {
    wstr card;
    wstr provider;
};

std::optional<CardNames> GetCardNameAndCSPFromReader(const BYTE* answerToReset, SCARDCONTEXT context);

}  // namespace CORE::smartcard
