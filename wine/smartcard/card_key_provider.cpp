// A card's keys as NCrypt sees them: they open while the card is inserted, and check its PIN.
#include "wine/smartcard/card_readers.h"

#include <winscard.h>

namespace standin {
namespace {

class CardKey final : public StorageKey {
public:
    explicit CardKey(CardPlace place) : place_{std::move(place)} {}

    SECURITY_STATUS setProperty(std::wstring_view name, CORE::ByteView value) override {
        if (name != NCRYPT_PIN_PROPERTY) return NTE_NOT_SUPPORTED;
        // Removal is tested before the PIN, so a key whose card is gone reports that even when the
        // PIN is right.
        if (!place_.isStillInserted()) return SCARD_W_REMOVED_CARD;
        const std::wstring& pin = place_.card->pin;
        // The terminating null is part of the comparison: a PIN of four characters must arrive as
        // exactly ten bytes.
        const bool right = std::ranges::equal(value, CORE::byteView(pin.c_str(), (pin.size() + 1) * sizeof(wchar_t)));
        return right ? ERROR_SUCCESS : SCARD_W_WRONG_CHV;
    }

private:
    const CardPlace place_;
};

class CardKeyProvider final : public StorageProvider {
    SECURITY_STATUS open(const wchar_t* name, DWORD, DWORD, Key& key) override {
        CardPlace place = findOnCards(name ? name : L"");
        // A name that matches only a reader gives a place with a card but no container. It is
        // refused here like an unknown name, since there is no key to open.
        if (!place.container) return NTE_BAD_KEYSET;
        key = std::make_unique<CardKey>(std::move(place));
        return ERROR_SUCCESS;
    }
};

}  // namespace

std::unique_ptr<StorageProvider> newCardKeyProvider() {
    return std::make_unique<CardKeyProvider>();
}

}  // namespace standin
