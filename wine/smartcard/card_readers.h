// Software readers and cards behind the smart-card functions, for a test to attach, insert and pull. They exist within
// one module of one process; until a test attaches one, the service runs and has no readers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/common/bytes.h"
#include "libs/keyvault/smartcard/selection_dialog.h"
#include "wine/certificates/key_storage.h"

namespace standin {

inline constexpr wchar_t kCardName[] = L"Software Card";
inline constexpr wchar_t kCardProvider[] = L"Software Card Provider";

struct CardContainer {
    std::wstring name;        ///< ASCII, as are the names of readers
    CORE::Bytes certificate;  ///< DER
    CORE::Bytes privateKey;   ///< a CryptoAPI PRIVATEKEYBLOB
};

struct Card {
    std::wstring pin;
    std::vector<CardContainer> containers;
};

/// Attaches the reader if it is new, and puts the card in it; none empties it.
void setReader(const std::wstring& reader, std::shared_ptr<const Card> card = nullptr);
void detachReader(const std::wstring& reader);
void detachAllReaders();

/// Stopping the service ends its waits and makes it forget its contexts.
void setCardServiceRunning(bool running);

/// Whether a thread is blocked in SCardGetStatusChange.
bool isCardStatusAwaited();

/// Answers the selection dialog from now on: the one to choose is the first for which it is true.
void scriptSelectionDialog(std::function<bool(PCCERT_CONTEXT)> chooses);

// ---- For the providers ----

struct CardPlace {
    std::wstring reader;
    std::shared_ptr<const Card> card;          ///< null when no inserted card answers to the name
    const CardContainer* container = nullptr;  ///< null for the card as a whole

    bool isStillInserted() const;
};

/// By a container's name, or by a reader's in the form `\\.\reader\`.
CardPlace findOnCards(std::wstring_view name);

std::unique_ptr<StorageProvider> newCardKeyProvider();
BOOL WINAPI selectCertificate(CERT_SELECT_STRUCT_W* selection);

}  // namespace standin
