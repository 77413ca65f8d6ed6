/// The key operations of the queue: each reads its parameters from the request and calls the vault.
#pragma once

#include "libs/keyvault/queue/vault_call.h"

namespace CORE::keyop {

// ---- Outside the gate ----

bool getRandom(VaultCall& call);
bool setRandomSeed(VaultCall& call);
bool isRekeying(VaultCall& call);

// ---- Outside the gate for the two fixed names, inside for all others ----

[[nodiscard]] bool isFixedKeyName(const wstr& name);
bool encipherWithDerivedKey(VaultCall& call);
bool decipherWithDerivedKey(VaultCall& call);

// ---- Inside the gate ----

bool addContext(VaultCall& call);
bool addKey(VaultCall& call, bool keyPair);
bool addMaster(VaultCall& call);
bool deriveKey(VaultCall& call);

bool exist(VaultCall& call);
bool latest(VaultCall& call);
bool info(VaultCall& call);
bool list(VaultCall& call);
bool id(VaultCall& call);

bool remove(VaultCall& call);
bool rekey(VaultCall& call);

bool share(VaultCall& call);
bool isShared(VaultCall& call);
bool unshare(VaultCall& call);

bool encipher(VaultCall& call);
bool decipher(VaultCall& call);
bool putData(VaultCall& call);
bool getData(VaultCall& call);
bool signHash(VaultCall& call);
bool signPKCS10(VaultCall& call);

bool getKeyRaw(VaultCall& call);
bool putKeyRaw(VaultCall& call);
bool getPublic(VaultCall& call);
bool putPublic(VaultCall& call);
bool exportKey(VaultCall& call, const wchar_t* type, unsigned nameRules);
bool importKey(VaultCall& call, const wchar_t* type);

}  // namespace CORE::keyop
