/// The certificate operations of the "KeyVault" queue; docs/certificates.md has their items and formats.
///
/// All work on the system stores of the local machine, and start outside the vault's gate. False means Error, with the
/// reason in the response. Threading: any number may run at once; those that change a store take turns.
#pragma once

#include "libs/keyvault/queue/vault_call.h"

namespace CORE {

/// Finds a certificate, keeps it as the store's current one for `GetCertificateKey`, and answers with its chain.
bool GetCertificateChain(VaultCall& call);

/// Judges the attached certificates as those of the server "hostname". A bad verdict is no failure of the operation.
bool ValidateCertificateChain(VaultCall& call);

/// Answers with the private key of the certificate that the attachment names, else of the store's current one.
bool GetCertificateKey(VaultCall& call);

/// Makes a machine key and a certificate for it, by default in place of those with the same two names.
bool AddSelfSignedCertificate(VaultCall& call);

/// Lists the valid certificates of a friendly name whose keys the process can open.
bool getEndEntityCertificates(VaultCall& call);

/// The certificate is named by "IssuerName" and the attached serial number.
bool removeCertificate(VaultCall& call);
bool setFriendlyName(VaultCall& call);

/// Deletes the expired certificates of a friendly name.
bool purgeInvalidCertificates(VaultCall& call);

/// Carry the valid certificates of a friendly name, encrypted under a key that is derived from a key of the vault.
bool exportCertificates(VaultCall& call);
bool importCertificates(VaultCall& call);

}  // namespace CORE
