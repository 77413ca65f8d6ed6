#include "libs/keyvault/smartcard/readers.h"

#include "libs/keyvault/smartcard/operation_log.h"

namespace CORE::smartcard {
namespace {

constexpr size_t kMostReaders = 10;
constexpr DWORD kServiceReturnMs = 2000;

/// Receives a list of texts that the service allocates, and gives it back.
template <class Char>
class ServiceText {
public:
    explicit ServiceText(SCARDCONTEXT context) : context_{context} {}
    ServiceText(const ServiceText&) = delete;
    ServiceText& operator=(const ServiceText&) = delete;
    ~ServiceText() {
        if (text_) SCardFreeMemory(context_, text_);
    }

    Char* buffer() { return reinterpret_cast<Char*>(&text_); }
    DWORD* size() { return &size_; }
    const Char* first() const { return text_; }

private:
    SCARDCONTEXT context_;
    Char* text_ = nullptr;
    DWORD size_ = SCARD_AUTOALLOCATE;
};

template <class Char>
LONG listReaders(auto list, SCARDCONTEXT context, const corestring<Char>& filter, ReaderList<Char>& readers) {
    ServiceText<Char> names{context};
    if (const LONG error = list(context, nullptr, names.buffer(), names.size())) return error;

    const Char* next = names.first();
    for (size_t seen = 0; next && *next && seen < kMostReaders; ++seen) {
        const std::basic_string_view<Char> name{next};
        if (filter.empty() || filter.view() == name) readers.names.emplace_back(next);
        next += name.size() + 1;
    }
    for (const auto& name : readers.names) readers.states.push_back({.szReader = name.c_str()});
    return SCARD_S_SUCCESS;
}

/// Nobody is aware of any state yet, so the call does not wait.
void readStates(auto getStatusChange, SCARDCONTEXT context, auto& states) {
    getStatusChange(context, INFINITE, states.data(), static_cast<DWORD>(states.size()));
    for (auto& state : states) state.dwCurrentState = state.dwEventState;
}

bool wasForgotten(const OperationLog& log, LONG result) {
    if (result != SCARD_E_INVALID_HANDLE) return false;
    log.debug(L"Smart card context has been invalidated. Refreshing it now.");
    return true;
}

bool refresh(const OperationLog& log, UniqueCardContext& context) {
    const LONG error = establishContext(context);
    return !error ||
           log.refuse(L"Unable to refresh smart card context. Error code is 0x%p. Stopping certificate enumeration.",
                      uintptr_t{static_cast<DWORD>(error)});
}

bool serviceIsBack(const OperationLog& log) {
    const StartedEvent started{SCardAccessStartedEvent()};
    return (started && WaitForSingleObject(started.get(), kServiceReturnMs) == WAIT_OBJECT_0) ||
           log.refuse(L"Smartcard Subystem unavailable.");
}

}  // namespace

LONG establishContext(UniqueCardContext& context) {
    context.reset();
    SCARDCONTEXT established = 0;
    const LONG error = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &established);
    if (!error) context.reset(established);
    return error;
}

ReaderList<wchar_t> GetReaderInfo(UniqueCardContext& context, const wstr& filter) {
    constexpr OperationLog log{L"GetReaderInfo"};
    ReaderList<wchar_t> readers;
    log.trace(L"Calling SCardListReaders to get reader info.");
    if (wasForgotten(log, listReaders(SCardListReadersW, context.get(), filter, readers))) {
        if (!refresh(log, context)) return {};
        log.trace(L"SCardEstablishContext succeeded.");
        log.trace(L"Calling SCardListReaders again.");
        listReaders(SCardListReadersW, context.get(), filter, readers);
    }
    log.trace(L"SCardListReaders finished.");
    if (readers.states.empty()) return readers;

    log.trace(L"Calling SCardGetStatusChange.");
    readStates(SCardGetStatusChangeW, context.get(), readers.states);
    log.trace(L"SCardGetStatusChange finished.");
    return readers;
}

ReaderList<char> GetReaderInfoA(UniqueCardContext& context, const mstr& filter) {
    constexpr OperationLog log{L"GetReaderInfoA"};
    ReaderList<char> readers;
    if (wasForgotten(log, listReaders(SCardListReadersA, context.get(), filter, readers))) {
        if (!serviceIsBack(log) || !refresh(log, context)) return {};
        listReaders(SCardListReadersA, context.get(), filter, readers);
    }
    if (!readers.states.empty()) readStates(SCardGetStatusChangeA, context.get(), readers.states);
    return readers;
}

std::optional<CardNames> GetCardNameAndCSPFromReader(const BYTE* answerToReset, SCARDCONTEXT context) {
    constexpr OperationLog log{L"GetCardNameAndCSPFromReader"};
    ServiceText<wchar_t> cards{context}, provider{context};
    if (const LONG error = SCardListCardsW(context, answerToReset, nullptr, 0, cards.buffer(), cards.size())) {
        log.debug(L"Unable to list cards in reader. %s. Error code is 0x%x.", wstr::errorText(error), error);
        return std::nullopt;
    }
    const wstr card = cards.first();
    if (const LONG error = SCardGetCardTypeProviderNameW(context, card.c_str(), SCARD_PROVIDER_CSP, provider.buffer(),
                                                         provider.size())) {
        log.debug(L"Unable to retrieve CSP for smart card '%s'. %s. Error code is 0x%x.", card, wstr::errorText(error),
                  error);
        return std::nullopt;
    }
    return CardNames{card, provider.first()};
}

}  // namespace CORE::smartcard
