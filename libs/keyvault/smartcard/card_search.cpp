// Finding the card, and the container on it, that holds a logon certificate.
#include <relaymesh/product.h>

#include <string>

#include "libs/common/bytes.h"
#include "libs/common/crypto_handles.h"
#include "libs/common/runtime/deadline.h"
#include "libs/keyvault/smartcard/logon_certificate.h"
#include "libs/keyvault/smartcard/operation_log.h"
#include "libs/keyvault/smartcard/readers.h"

using namespace CORE;
using namespace CORE::smartcard;

namespace {

constexpr OperationLog kLog{L"FindSmartCardCertificate"};
constexpr long kNoCertificate = static_cast<long>(0xC0000385);
constexpr DWORD kServiceStepMs = 200;
constexpr unsigned kContextAttempts = 3;
constexpr DWORD kReaderArrivalMs = 5000;
constexpr DWORD kActivityCountBits = 0xFFFF0000;

struct Found {
    wstr reader;
    CardNames names;
    wstr container;
    DWORD activityCount;
};

DWORD waitSetting(const wchar_t* name, const wchar_t* fallback) {
    const wstr path = productRegPath() + L"\\Agent\\Configuration\\" + name;
    return std::max(wstr::readRegistryPolicyOverride(path, fallback).toInt(), 0);
}

bool serviceMayBeRunning(DWORD timeoutMs) {
    kLog.trace(L"Calling SCardAccessStartedEvent.");
    StartedEvent started{SCardAccessStartedEvent()};
    kLog.trace(L"SCardAccessStartedEvent finished.");
    if (!started) {
        kLog.trace(L"SCardAccessStartedEvent returned a NULL handle. Continuing anyway.");
        return true;
    }
    const bool running = WaitForSingleObject(started.get(), timeoutMs) == WAIT_OBJECT_0;
    kLog.trace(L"Calling SCardReleaseStartedEvent.");
    started.reset();
    kLog.trace(L"SCardReleaseStartedEvent finished.");
    return running;
}

bool awaitService(UniqueCardContext& context) {
    DWORD msLeft = waitSetting(L"SmartCardServiceWaitTime", L"5000");
    unsigned attemptsLeft = kContextAttempts;
    do {
        const DWORD step = std::min(msLeft, kServiceStepMs);
        if (!serviceMayBeRunning(step)) {
            msLeft -= step;
            continue;
        }
        kLog.trace(L"Smart card service is running. Getting a context now.");
        const LONG error = establishContext(context);
        if (!error) {
            kLog.trace(L"Got a smart card context.");
            return true;
        }
        kLog.debug(L"Unable to establish connection to smart card API. %s. Error code was 0x%x. %u retries left.",
                   wstr::errorText(error), error, --attemptsLeft);
    } while (msLeft != 0 && attemptsLeft != 0);
    return kLog.refuse(
        L"Unable to establish connection to smart card API. The Smart Card service may not be running. Stopping smart "
        L"card SSO.");
}

/// 0 when it is worth looking for readers again.
LONG awaitReader(UniqueCardContext& context) {
    kLog.debug(L"No smart card readers attached. Waiting for reader arrival.");
    for (const Deadline deadline{kReaderArrivalMs}; !deadline.expired();) {
        SCARD_READERSTATEW arrivals{.szReader = L"\\\\?PnP?\\Notification"};
        const LONG result = SCardGetStatusChangeW(context.get(), deadline.remaining(), &arrivals, 1);
        if (result == SCARD_S_SUCCESS) {
            kLog.debug(L"A reader arrived.");
            break;
        }
        if (result == SCARD_E_TIMEOUT) {
            kLog.debug(L"The wait timed out.");
            return SCARD_E_NO_READERS_AVAILABLE;
        }
        kLog.trace(L"Wait for smart card failed with error 0x%p. Refreshing smart card context.",
                   uintptr_t{static_cast<DWORD>(result)});
        kLog.trace(L"Now calling SCardEstablishContext.\n");
        if (const LONG error = establishContext(context)) {
            kLog.debug(
                L"Unable to establish connection to smart card API. %s. Error code was 0x%x. Stopping certificate "
                L"enumeration.",
                wstr::errorText(error), error);
            return error;
        }
        kLog.trace(L"Successfully refreshed smart card context.");
    }
    const DWORD pause = waitSetting(L"SmartCardSSOWaitTime", L"300");
    kLog.trace(L"Waiting %d milliseconds for more readers to arrive.", pause);
    Sleep(pause);
    return SCARD_S_SUCCESS;
}

void releaseTraced(HCRYPTPROV container) {
    kLog.trace(L"Calling CryptReleaseContext.");
    CryptReleaseContext(container, 0);
    kLog.trace(L"CryptReleaseContext finished.");
}

using Container = Unique<HCRYPTPROV, releaseTraced>;

Container openContainer(const wstr& name, const wstr& provider) {
    kLog.trace(L"Calling CryptAcquireContext.");
    HCRYPTPROV opened = 0;
    return Container{CryptAcquireContextW(&opened, name, provider, PROV_RSA_FULL, CRYPT_SILENT) ? opened : 0};
}

UniqueCertificate CreateCertificateFromContainer(HCRYPTPROV container) {
    constexpr OperationLog log{L"CreateCertificateFromContainer"};
    const auto fail = [&](const wchar_t* what) {
        log.refuseWithError(L"Unable to %s. %s. Error code is 0x%x. Skipping cert.", what);
        return UniqueCertificate{};
    };
    UniqueCapiKey key;
    DWORD size = 0;
    if (!CryptGetUserKey(container, AT_KEYEXCHANGE, key.put())) return fail(L"get the AT_KEYEXCHANGE crypt key");
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, {}, &size, 0))
        return fail(L"retrieve the certificate data length");
    Bytes encoded(size);
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, encoded.data(), &size, 0)) {
        return fail(L"retrieve the certificate data");
    }
    return UniqueCertificate{CertCreateCertificateContext(X509_ASN_ENCODING, encoded.data(), size)};
}

bool holdsValidCertificate(const wstr& name, const wstr& provider, const CertificateFilter& filter) {
    const Container container = openContainer(name, provider);
    kLog.trace(container ? L"CryptAcquireContext succeeded." : L"CryptAcquireContext failed.");
    if (!container) return false;
    const UniqueCertificate certificate = CreateCertificateFromContainer(container.get());
    return certificate && IsValidCertificate(certificate.get(), filter);
}

bool enumerateContainers(HCRYPTPROV card, char* name, DWORD& size, DWORD position) {
    kLog.trace(L"Calling CryptGetProvParam(PP_ENUMCONTAINERS).");
    return CryptGetProvParam(card, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, position);
}

/// The name of the first container with a valid certificate; empty when there is none.
wstr searchCard(HCRYPTPROV card, const CardNames& names, const CertificateFilter& filter) {
    DWORD longest = 0;
    if (!enumerateContainers(card, nullptr, longest, CRYPT_FIRST)) {
        const DWORD error = GetLastError();
        kLog.at(kInfo, L"Unable to retrieve max container size for card '%s'. %s. Error code is 0x%x.", names.card,
                wstr::errorText(error), error);
        return {};
    }
    kLog.trace(L"CryptGetProvParam(PP_ENUMCONTAINERS) finished.");

    std::string name(longest, '\0');
    for (DWORD position = CRYPT_FIRST, size = longest; enumerateContainers(card, name.data(), size, position);
         position = CRYPT_NEXT, size = longest) {
        wstr container = wstr::to_wstr(name.c_str());
        if (holdsValidCertificate(container, names.provider, filter)) return container;
    }
    if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_ITEMS) {
        kLog.debug(L"Failed to retrieve certificate from smart card. Error code is 0x%08x. %s", error,
                   wstr::errorText(error));
    }
    return {};
}

std::optional<Found> searchReader(SCARDCONTEXT context, const SCARD_READERSTATEW& reader,
                                  const CertificateFilter& filter) {
    kLog.trace(L"Calling GetCardNameAndCSPFromReader.");
    const std::optional<CardNames> names = GetCardNameAndCSPFromReader(reader.rgbAtr, context);
    if (!names) {
        kLog.debug(L"Failed to get card name or CSP name for reader '%s'. Skipping reader.", reader.szReader);
        return std::nullopt;
    }
    kLog.trace(L"GetCardNameAndCSPFromReader finished.");

    const wstr defaultContainer = wstr::printf(L"\\\\.\\%s\\", reader.szReader);
    const Container card = openContainer(defaultContainer, names->provider);
    if (!card) {
        kLog.refuseWithError(
            L"Unable to acquire context to default container '%s' from CSP '%s'. %s, Error code is 0x%08x. Is the card "
            L"inserted?",
            defaultContainer, names->provider);
        return std::nullopt;
    }
    kLog.trace(L"Finished calling CryptAcquireContext.");

    const wstr container = searchCard(card.get(), *names, filter);
    if (container.empty() || names->provider.empty()) return std::nullopt;
    return Found{reader.szReader, *names, container, reader.dwEventState & kActivityCountBits};
}

/// Some readers report no card although they hold one, so those are tried too, last.
std::optional<Found> searchReaders(SCARDCONTEXT context, const ReaderList<wchar_t>& readers,
                                   const CertificateFilter& filter) {
    std::vector<const SCARD_READERSTATEW*> seeminglyEmpty;
    for (const SCARD_READERSTATEW& reader : readers.states) {
        if (!hasCard(reader)) {
            kLog.trace(L"Reader '%s' is reporting that it has no card present. Skipping for now", reader.szReader);
            seeminglyEmpty.push_back(&reader);
        } else if (auto found = searchReader(context, reader, filter)) {
            return found;
        }
    }
    if (seeminglyEmpty.empty()) return std::nullopt;

    kLog.debug(L"Did not find a valid card. Check readers that reported that it has no card.");
    for (const SCARD_READERSTATEW* reader : seeminglyEmpty) {
        kLog.debug(
            L"Reader '%s' is reporting that it has no card present (dwCurrentState=0x%08x). We are checking it anyway.",
            reader->szReader, reader->dwCurrentState);
        if (auto found = searchReader(context, *reader, filter)) return found;
    }
    return std::nullopt;
}

}  // namespace

long FindSmartCardCertificate(const corestrvec<wchar_t>& userPrincipalNames, const wstr& subject, wstr& reader,
                              wstr& card, wstr& container, wstr& provider, unsigned long& activityCount) {
    UniqueCardContext context;
    if (!awaitService(context)) return SCARD_E_NO_SERVICE;

    kLog.trace(L"Calling GetReaderInfo.");
    ReaderList<wchar_t> readers = GetReaderInfo(context, reader);
    kLog.trace(L"GetReaderInfo finished.");
    if (readers.states.empty()) {
        if (const LONG error = awaitReader(context)) return error;
        readers = GetReaderInfo(context, reader);
    }
    if (readers.states.empty()) {
        kLog.debug(L"No smart card readers attached.");
        return SCARD_E_NO_READERS_AVAILABLE;
    }

    const std::optional<Found> found =
        searchReaders(context.get(), readers, {.userPrincipalNames = userPrincipalNames, .subject = subject});
    kLog.trace(L"Calling SCardReleaseContext.");
    context.reset();
    kLog.trace(L"SCardReleaseContext finished.");
    if (!found) return kNoCertificate;

    reader = found->reader;
    card = found->names.card;
    container = found->container;
    provider = found->names.provider;
    activityCount = found->activityCount;
    kLog.debug(
        L"Found card name '%s', reader name '%s', container name '%s', csp name '%s', and activity count 0x%08x.", card,
        reader, container, provider, activityCount);
    return SCARD_S_SUCCESS;
}
