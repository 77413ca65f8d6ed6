// The smart-card service, of which Wine has only stubs.
#include "wine/smartcard/card_readers.h"

#include <winscard.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "wine/stand_in.h"

namespace standin {
namespace {

constexpr BYTE kAnswerToReset[] = {0x3B, 0x02, 'R', 'M'};
// A wait on this name concerns the set of readers, not one of them. describe() answers it with
// their number.
constexpr std::wstring_view kArrivals = L"\\\\?PnP?\\Notification";
constexpr DWORD kCardBits = SCARD_STATE_PRESENT | SCARD_STATE_EMPTY;

struct Reader {
    std::shared_ptr<const Card> card;
    // Counts the calls of setReader() for this reader, so that a card taken out and put back
    // between two looks still shows as a change.
    DWORD changes = 0;
};

// The one state that all the functions here share, guarded by its mutex. It is never deleted, so a
// call late in the process's exit still finds it.
struct Service {
    static Service& instance() {
        static auto* const service = new Service;
        return *service;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::wstring, Reader, std::less<>> readers;
    // A context is valid exactly while it has an entry here. The value counts its cancellations.
    std::map<SCARDCONTEXT, unsigned> cancelsByContext;
    SCARDCONTEXT lastContext = 0;
    unsigned waiters = 0;
    bool running = true;
    // A manual-reset event that begins signalled, in step with running.
    const HANDLE started = CreateEventW(nullptr, TRUE, TRUE, nullptr);
};

/// Runs `action` under the service's lock, then has every waiter look again.
auto withService(auto action) {
    Service& service = Service::instance();
    const std::lock_guard lock{service.mutex};
    // Notifying before the action is sound, because a woken waiter needs the mutex, which is held
    // until the action has returned.
    service.changed.notify_all();
    return action(service);
}

// The check of the handle and the action share one lock, so the context cannot be released between
// them.
LONG withContext(SCARDCONTEXT context, auto action) {
    return withService([&](Service& service) -> LONG {
        return service.cancelsByContext.contains(context) ? action(service) : SCARD_E_INVALID_HANDLE;
    });
}

/// Only the form in which the service allocates is supported.
template <class Char>
LONG deliver(std::wstring_view texts, Char* buffer, DWORD* size) {
    if (*size != SCARD_AUTOALLOCATE) return SCARD_E_UNSUPPORTED_FEATURE;
    *size = texts.size() + 2;
    // The two extra elements stay zero from calloc and end the list. One reader named "AB" comes
    // in as three characters, its null included, and goes out as five. The caller's buffer
    // argument is really the address of a pointer, which takes the block; freeMemory() releases
    // it.
    auto* const copy = static_cast<Char*>(calloc(*size, sizeof(Char)));
    std::ranges::transform(texts, copy, [](wchar_t c) { return static_cast<Char>(c); });
    *reinterpret_cast<Char**>(buffer) = copy;
    return SCARD_S_SUCCESS;
}

LONG WINAPI freeMemory(SCARDCONTEXT, const void* memory) {
    free(const_cast<void*>(memory));
    return SCARD_S_SUCCESS;
}

HANDLE WINAPI accessStartedEvent() {
    return Service::instance().started;
}

void WINAPI releaseStartedEvent() {}

LONG WINAPI establishContext(DWORD, const void*, const void*, SCARDCONTEXT* context) {
    return withService([&](Service& service) -> LONG {
        if (!service.running) return SCARD_E_NO_SERVICE;
        // Handles count up from 1 and are not reused after a release, so an old one does not
        // become valid again.
        service.cancelsByContext[*context = ++service.lastContext] = 0;
        return SCARD_S_SUCCESS;
    });
}

LONG WINAPI releaseContext(SCARDCONTEXT context) {
    return withContext(context, [&](Service& service) { return service.cancelsByContext.erase(context), 0; });
}

LONG WINAPI cancel(SCARDCONTEXT context) {
    // A wait compares this count with the one it began with. A cancellation that comes when
    // nothing waits therefore does not end a later wait.
    return withContext(context, [&](Service& service) { return ++service.cancelsByContext[context], 0; });
}

template <class Char>
LONG WINAPI listReaders(SCARDCONTEXT context, const Char*, Char* buffer, DWORD* size) {
    return withContext(context, [&](Service& service) -> LONG {
        std::wstring names;
        for (const auto& [name, reader] : service.readers) names.append(name).push_back(L'\0');
        return names.empty() ? SCARD_E_NO_READERS_AVAILABLE : deliver(names, buffer, size);
    });
}

LONG WINAPI listCards(SCARDCONTEXT context, const BYTE* answer, const GUID*, DWORD, wchar_t* buffer, DWORD* size) {
    // Reads four bytes from the answer whatever its real length, so the caller must supply at
    // least that many.
    const bool known = std::ranges::equal(kAnswerToReset, std::span{answer, sizeof kAnswerToReset});
    return withContext(context, [&](Service&) { return deliver(known ? kCardName : L"", buffer, size); });
}

LONG WINAPI providerOfCard(SCARDCONTEXT context, const wchar_t* card, DWORD kind, wchar_t* buffer, DWORD* size) {
    if (std::wstring_view{card} != kCardName || kind != SCARD_PROVIDER_CSP) return SCARD_E_UNKNOWN_CARD;
    return withContext(context, [&](Service&) { return deliver(kCardProvider, buffer, size); });
}

/// Fills in the event state. False for a reader that does not exist.
bool describe(const Service& service, auto& state) {
    const std::basic_string_view given{state.szReader};
    const std::wstring name(given.begin(), given.end());
    if (name == kArrivals) {
        state.dwEventState = service.readers.size() << 16;
    } else if (const auto found = service.readers.find(name); found != service.readers.end()) {
        const auto& [card, changes] = found->second;
        // The high half is the counter, the low half the card's state: after three changes with a
        // card inside, 0x30020.
        state.dwEventState = changes << 16 | (card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
        state.cbAtr = card ? sizeof kAnswerToReset : 0;
        std::ranges::fill(state.rgbAtr, 0);
        std::copy_n(kAnswerToReset, state.cbAtr, state.rgbAtr);
    } else {
        return false;
    }
    // Only the counter and the card bits are compared, so a caller may pass back the last event
    // state as it is. 0x30022 against 0x30020 differs only in SCARD_STATE_CHANGED and counts as no
    // change.
    if ((state.dwEventState ^ state.dwCurrentState) & (0xFFFF0000 | kCardBits))
        state.dwEventState |= SCARD_STATE_CHANGED;
    return true;
}

template <class State>
LONG WINAPI getStatusChange(SCARDCONTEXT context, DWORD timeoutMs, State* first, DWORD count) {
    // This takes the lock itself rather than through withContext(), because the wait has to let go
    // of it while it sleeps.
    Service& service = Service::instance();
    std::unique_lock lock{service.mutex};
    if (!service.cancelsByContext.contains(context)) return SCARD_E_INVALID_HANDLE;

    const std::span states{first, count};
    // The count of cancellations is copied once, on entry, while the rest is looked up at each
    // call. The test for a released context must come first: the indexing after it would enter the
    // context again and make it valid.
    const auto outcome = [&, cancels = service.cancelsByContext[context]]() -> LONG {
        if (!service.cancelsByContext.contains(context)) return SCARD_E_SYSTEM_CANCELLED;
        if (service.cancelsByContext[context] != cancels) return SCARD_E_CANCELLED;
        // This also writes the event states, so each look refreshes what the caller will receive,
        // up to the first unknown reader.
        if (!std::ranges::all_of(states, [&](State& s) { return describe(service, s); })) return SCARD_E_UNKNOWN_READER;
        const auto hasChanged = [](const State& state) { return state.dwEventState & SCARD_STATE_CHANGED; };
        return std::ranges::any_of(states, hasChanged) ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
    };
    ++service.waiters;
    // The condition is tested before any sleep, so a timeout of zero just reports the present
    // state. INFINITE is cut to INT32_MAX milliseconds, about 24 days.
    service.changed.wait_for(lock, std::chrono::milliseconds{std::min<DWORD>(timeoutMs, INT32_MAX)},
                             [&] { return outcome() != SCARD_E_TIMEOUT; });
    --service.waiters;
    return outcome();
}

}  // namespace

// Adds the reader if it is new; a null card leaves it empty. Taking a card out and putting it back
// moves the state from 0x10020 to 0x30020, which a waiter notices even if it missed the empty
// state between.
void setReader(const std::wstring& reader, std::shared_ptr<const Card> card) {
    withService([&](Service& service) {
        service.readers[reader].card = std::move(card);
        ++service.readers[reader].changes;
    });
}

void detachReader(const std::wstring& reader) {
    // A wait on this reader ends with SCARD_E_UNKNOWN_READER, and one on kArrivals sees the number
    // fall.
    withService([&](Service& service) { service.readers.erase(reader); });
}

void detachAllReaders() {
    withService([](Service& service) { service.readers.clear(); });
}

void setCardServiceRunning(bool running) {
    withService([&](Service& service) {
        service.running = running;
        // Dropping the contexts ends their waits with SCARD_E_SYSTEM_CANCELLED and makes their
        // handles invalid for good, since lastContext goes on counting. The readers and their
        // cards remain for the next start.
        if (!running) service.cancelsByContext.clear();
        (running ? SetEvent : ResetEvent)(service.started);
    });
}

// Lets a caller hold back a change until some thread is inside getStatusChange().
bool isCardStatusAwaited() {
    return withService([](Service& service) { return service.waiters != 0; });
}

bool CardPlace::isStillInserted() const {
    // Looks the reader up by name and compares the card itself, so another card in the same reader
    // does not count as this one.
    return findOnCards(L"\\\\.\\" + reader + L'\\').card == card;
}

CardPlace findOnCards(std::wstring_view name) {
    return withService([&](Service& service) -> CardPlace {
        for (const auto& [readerName, reader] : service.readers) {
            if (!reader.card) continue;
            if (name == L"\\\\.\\" + readerName + L'\\') return {readerName, reader.card};
            for (const CardContainer& container : reader.card->containers) {
                if (container.name == name) return {readerName, reader.card, &container};
            }
        }
        return {};
    });
}

}  // namespace standin

RMX_REPLACE(SCardFreeMemory, standin::freeMemory);
RMX_REPLACE(SCardAccessStartedEvent, standin::accessStartedEvent);
RMX_REPLACE(SCardReleaseStartedEvent, standin::releaseStartedEvent);
RMX_REPLACE(SCardEstablishContext, standin::establishContext);
RMX_REPLACE(SCardReleaseContext, standin::releaseContext);
RMX_REPLACE(SCardCancel, standin::cancel);
RMX_REPLACE(SCardListReadersW, standin::listReaders<wchar_t>);
RMX_REPLACE(SCardListReadersA, standin::listReaders<char>);
RMX_REPLACE(SCardListCardsW, standin::listCards);
RMX_REPLACE(SCardGetCardTypeProviderNameW, standin::providerOfCard);
RMX_REPLACE(SCardGetStatusChangeW, standin::getStatusChange<SCARD_READERSTATEW>);
RMX_REPLACE(SCardGetStatusChangeA, standin::getStatusChange<SCARD_READERSTATEA>);
