#include "libs/keyvault/smartcard/removal_thread.h"

#include <relaymesh/smartcard.h>

#include <string>

#include "libs/keyvault/smartcard/operation_log.h"
#include "libs/keyvault/smartcard/readers.h"
#include "libs/keyvault/smartcard/smart_card_state.h"

namespace CORE::smartcard {
namespace {

constexpr DWORD kStatusWaitMs = 1000;

UniqueCertificate selectedCertificate() {
    const coresync lock{g_smartCard->smartCardLock};
    const UniqueCertificate& selected = g_smartCard->lastSelectedCertificate;
    return UniqueCertificate{selected ? CertDuplicateCertificateContext(selected.get()) : nullptr};
}

/// Empty when the provider does not tell.
wstr readerOf(HCRYPTPROV provider) {
    DWORD size = 0;
    if (!CryptGetProvParam(provider, PP_SMARTCARD_READER, nullptr, &size, 0)) return {};
    std::string name(size, '\0');
    if (!CryptGetProvParam(provider, PP_SMARTCARD_READER, reinterpret_cast<BYTE*>(name.data()), &size, 0)) return {};
    return wstr::to_wstr(name.c_str()).trim();
}

/// Takes the event states from a new list. A reader that is not on it has vanished, and its card with it.
void lookAgain(UniqueCardContext& context, const wstr& filter, ReaderList<wchar_t>& watched) {
    const ReaderList<wchar_t> present = GetReaderInfo(context, filter);
    for (SCARD_READERSTATEW& reader : watched.states) {
        const auto found = std::ranges::find_if(present.states, [&](const SCARD_READERSTATEW& listed) {
            return std::wstring_view{listed.szReader} == reader.szReader;
        });
        if (found == present.states.end()) {
            reader.dwEventState = SCARD_STATE_UNAWARE;
        } else {
            // A reader that is there but will not tell its state has not changed.
            reader.dwEventState = found->dwEventState != 0 ? found->dwEventState : reader.dwCurrentState;
        }
    }
}

bool noticeRemoval(ReaderList<wchar_t>& watched) {
    for (SCARD_READERSTATEW& reader : watched.states) {
        const bool hadCard = hasCard(reader);
        reader.dwCurrentState = reader.dwEventState;
        if (!hadCard || hasCard(reader)) continue;
        SysMessage(kInfo, L"Smart card was removed from reader '%s'. Logging user off of current session.",
                   reader.szReader);
        return true;
    }
    return false;
}

}  // namespace

void SmartCardRemovalThread::Start() {
    if (running_.exchange(true)) {
        return OperationLog{L"SmartCardRemovalThread::Start"}.at(kError, L"Start called with thread running.");
    }
    start();
}

void SmartCardRemovalThread::Stop() {
    if (!running_.exchange(false)) {
        return OperationLog{L"SmartCardRemovalThread::Stop"}.trace(L"Stop called without running thread.");
    }
    exit_.unlock();
    waitForThread();
}

void SmartCardRemovalThread::KillSmartCardRemovalThread(Ref<SmartCardRemovalThread> next) {
    coresync lock{g_smartCard->smartCardLock};
    while (const Ref<SmartCardRemovalThread> current = std::move(g_smartCard->removalThread)) {
        lock.unlock();
        OperationLog{L"SmartCardRemovalThread::KillSmartCardRemovalThread"}.trace(L"Stopping SmartCardRemovalThread.");
        current->Stop();
        lock.lock();
    }
    g_smartCard->removalThread = next;
    if (next) next->Start();
}

void SmartCardRemovalThread::run() {
    if (watchCertificate() && logOff_) logOff_();
    OperationLog{L"SmartCardRemovalThread::ThreadEntry"}.trace(L"Exiting monitoring thread.");
}

bool SmartCardRemovalThread::watchCertificate() {
    const UniqueCertificate certificate = selectedCertificate();
    if (!certificate) {
        SysMessage(
            kError,
            L"SmartCardRemovalThread: Unable to retrieve last selected certificate logging user out of session.");
        return true;
    }
    bool onCard = false, unused = false;
    if (!GetCertificateInfo(certificate.get(), onCard, unused, unused) || !onCard) {
        SysMessage(kInfo,
                   L"SmartCardRemovalThread: Certificate used to log in wasn't from a smart card, so we don't need to "
                   L"monitor for card removal.");
        return false;
    }
    uint64_t provider = 0;  // Never released: it is attached to the certificate, which the host may still hold.
    if (GetCryptProvFromCert(certificate.get(), /*silent=*/true, &provider, nullptr) != 0) {
        SysMessage(kError, L"SmartCardRemovalThread: Unable to retrieve handle to CSP. Logging user out of session.");
        return true;
    }

    const wstr reader = readerOf(provider);
    SysMessage(kDebug,
               reader.empty() ? L"SmartCardRemovalThread: Unable to retrieve smart card reader name of certificate. "
                                L"Monitoring for removal of any smart card."
                              : L"SmartCardRemovalThread: Found smart card reader name of certificate: '%s'. "
                                L"Monitoring for its removal.",
               reader);
    return watchReaders(reader);
}

bool SmartCardRemovalThread::watchReaders(const wstr& reader) {
    UniqueCardContext context;
    if (establishContext(context) != SCARD_S_SUCCESS) return false;
    ReaderList<wchar_t> watched = GetReaderInfo(context, reader);
    if (std::ranges::none_of(watched.states, [](const auto& state) { return hasCard(state); })) {
        SysMessage(kError,
                   L"SmartCardRemovalThread: There are no readers to watch or no readers have a card inserted. Logging "
                   L"user out of session.");
        return true;
    }

    for (DWORD pauseMs = 0; !exit_.lock(pauseMs);) {
        const LONG result = SCardGetStatusChangeW(context.get(), kStatusWaitMs, watched.states.data(),
                                                  static_cast<DWORD>(watched.states.size()));
        const bool failed = result != SCARD_S_SUCCESS && result != SCARD_E_TIMEOUT;
        if (failed) lookAgain(context, reader, watched);
        if (result != SCARD_E_TIMEOUT && noticeRemoval(watched)) return true;
        pauseMs = failed ? kStatusWaitMs : 0;
    }
    return false;
}

}  // namespace CORE::smartcard

using namespace CORE;
using namespace CORE::smartcard;

void MonitorSmartCardRemoval(void (*logOff)()) {
    SmartCardRemovalThread::KillSmartCardRemovalThread(makeRef<SmartCardRemovalThread>(logOff));
}

void SmartCardCleanUp(bool unloadNcrypt) {
    SmartCardRemovalThread::KillSmartCardRemovalThread();
    coresync lock{g_smartCard->smartCardLock};
    g_smartCard->lastSelectedCertificate.reset();
    if (!unloadNcrypt) return;
    lock.lock(g_smartCard->ncryptLock);
    g_smartCard->ncrypt.unload();
}
