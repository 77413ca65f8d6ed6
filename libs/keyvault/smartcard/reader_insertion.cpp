// Waiting until a reader with a card is there.
#include <relaymesh/smartcard.h>

#include <atomic>

#include "libs/common/scope_exit.h"
#include "libs/keyvault/smartcard/operation_log.h"
#include "libs/keyvault/smartcard/readers.h"

using namespace CORE;
using namespace CORE::smartcard;

namespace {

constexpr OperationLog kLog{L"WaitForReaderInsertion"};

uintptr_t asPointer(DWORD code) {
    return code;
}

struct BlockingCall {
    SCARDCONTEXT context;
    std::atomic<bool> returned;
};

/// A cancel that comes before the call has begun is lost, so it is repeated until the call has returned.
void CALLBACK CallbackSCardCancel(void* parameter, BOOLEAN) {
    const auto& call = *static_cast<BlockingCall*>(parameter);
    OperationLog{L"CallbackSCardCancel"}.trace(L"Canceling insertion thread's outstanding calls.");
    for (; !call.returned; Sleep(1)) SCardCancel(call.context);
}

class InsertionWait {
public:
    InsertionWait(HANDLE exitEvent, wstr& reader, wstr& card, wstr& provider)
        : exitEvent_{exitEvent}, reader_{reader}, card_{card}, provider_{provider} {}

    bool run(bool useAttachedReader) {
        const ScopeExit farewell{[] { kLog.debug(L"Exiting."); }};
        if (!connect(L"Acquiring smart card context.", L"Finished acquiring smart card context.")) return false;

        const ReaderList<char> attached = GetReaderInfoA(context_, {});
        if (attached.states.empty()) return awaitArrival() && takeArrivedReader();
        if (useAttachedReader) return takeAttachedReader(attached);
        return kLog.refuse(L"%u reader(s) are already inserted. Exiting now.",
                           static_cast<unsigned>(attached.states.size()));
    }

private:
    bool mayGoOn() const {
        return WaitForSingleObject(exitEvent_, 0) != WAIT_OBJECT_0 || kLog.refuse(L"Thread exit event signaled.");
    }

    bool awaitService() {
        started_.reset();
        started_.reset(SCardAccessStartedEvent());
        if (!started_) return false;
        const HANDLE events[] = {exitEvent_, started_.get()};
        const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0) return kLog.refuse(L"Thread exit event signaled.");
        return woken == WAIT_OBJECT_0 + 1 || kLog.refuse(L"WaitForMultipleObjects returned unexpected value 0x%p. %s",
                                                         asPointer(woken), wstr::errorText(GetLastError()));
    }

    bool connect(const wchar_t* before, const wchar_t* after) {
        context_.reset();
        if (!awaitService()) return false;
        kLog.trace(L"Smart card service is ready.");
        kLog.trace(before);
        if (const LONG error = establishContext(context_)) {
            return kLog.refuse(L"Failed to get smart card handle. Error code is 0x%p. %s", asPointer(error),
                               wstr::errorText(error));
        }
        kLog.trace(after);
        return mayGoOn();
    }

    /// Nothing when the wait could not be made one that the exit event ends.
    std::optional<LONG> awaitChange() const {
        BlockingCall call{context_.get(), false};
        HANDLE registration = nullptr;
        if (!RegisterWaitForSingleObject(&registration, exitEvent_, CallbackSCardCancel, &call, INFINITE,
                                         WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
            SysMessage(kDebug, L"Failed to register a wait!");
            return std::nullopt;
        }
        kLog.trace(L"Waiting for reader insertion.");
        SCARD_READERSTATEA arrivals{.szReader = "\\\\?PnP?\\Notification"};
        const LONG result = SCardGetStatusChangeA(call.context, INFINITE, &arrivals, 1);
        call.returned = true;
        UnregisterWaitEx(registration, INVALID_HANDLE_VALUE);
        kLog.trace(L"Finished waiting for reader insertion.");
        return result;
    }

    bool awaitArrival() {
        do {
            const std::optional<LONG> result = awaitChange();
            if (!result || !mayGoOn()) return false;
            if (result == SCARD_S_SUCCESS) return true;
            if (result != SCARD_E_INVALID_HANDLE && result != SCARD_E_SYSTEM_CANCELLED) {
                return kLog.refuse(L"Wait for smart card failed with error 0x%p. %s", asPointer(*result),
                                   wstr::errorText(*result));
            }
        } while (connect(L"Re-acquiring smart card context.", L"Finished re-acquiring smart card context."));
        return false;
    }

    bool take(const SCARD_READERSTATEA& reader) {
        const std::optional<CardNames> names = GetCardNameAndCSPFromReader(reader.rgbAtr, context_.get());
        if (!names) return false;
        if (names->card.empty() || names->provider.empty()) {
            return kLog.refuse(L"cardName ('%s') and/or cspName ('%s') were unexpectedly empty!.", names->card,
                               names->provider);
        }
        reader_ = wstr::to_wstr(reader.szReader);
        card_ = names->card;
        provider_ = names->provider;
        return true;
    }

    bool takeAttachedReader(const ReaderList<char>& readers) {
        if (std::ranges::none_of(readers.states, [&](const auto& reader) { return hasCard(reader) && take(reader); })) {
            return kLog.refuse(L"No readers have a card inserted. Exiting now.");
        }
        kLog.debug(L"Reader '%s' already has card inserted. Using it. Card name is '%s', CSP name is '%s'.", reader_,
                   card_, provider_);
        return true;
    }

    bool takeArrivedReader() {
        kLog.debug(L"Smart card reader was inserted or remote/local change happened.");
        return std::ranges::any_of(GetReaderInfoA(context_, {}).states, [&](const SCARD_READERSTATEA& reader) {
            return hasCard(reader)
                       ? take(reader)
                       : kLog.refuse(L"Reader '%S' has no card present. dwCurrentState=0x%p. Skipping reader.",
                                     reader.szReader, asPointer(reader.dwCurrentState));
        });
    }

    const HANDLE exitEvent_;
    wstr& reader_;
    wstr& card_;
    wstr& provider_;
    StartedEvent started_;
    UniqueCardContext context_;
};

}  // namespace

bool WaitForReaderInsertion(HANDLE exitEvent, bool useAttachedReader, wstr& reader, wstr& card, wstr& provider) {
    return InsertionWait{exitEvent, reader, card, provider}.run(useAttachedReader);
}
