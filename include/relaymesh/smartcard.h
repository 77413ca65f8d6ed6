/// Smart cards for single sign-on: choosing the certificate that logs a user on, finding it on a card, using its key,
/// and hearing when the card is pulled.
///
/// Layer: keyvault
/// Ownership: a certificate that a function returns is the caller's, for `FreeCertificate`; provider and key handles
/// are the caller's, for `FreeCryptProv`.
/// Threading: any thread may call any function. Failures are results and log lines; only a lack of memory is thrown.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>
#include <relaymesh/corestrvec.h>

#include <ntsecapi.h>
#include <wincrypt.h>

#include <cstdint>

// ---- Certificates. An empty filter lets everything pass ----

/// Picks the logon certificate of the user's personal store: in date, for signing, and for smart-card logon or client
/// authentication. Among several the user chooses; when `silent`, there is then no result. `thumbprint` is SHA-1 in
/// lower-case hexadecimal. The choice is remembered for `MonitorSmartCardRemoval`.
RMX_API bool GetCertificate(const CORE::corestrvec<wchar_t>& issuers, const CORE::wstr& userPrincipalName,
                            const CORE::wstr& subject, const CORE::wstr& thumbprint, bool silent, HWND parent,
                            PCCERT_CONTEXT* certificate);
RMX_API void FreeCertificate(PCCERT_CONTEXT certificate);

/// Each is empty when the certificate has none. The user principal name falls back to the e-mail name.
RMX_API CORE::wstr GetCertSubjectName(PCCERT_CONTEXT certificate);
RMX_API CORE::wstr GetCertUserPrincipalName(PCCERT_CONTEXT certificate);
RMX_API CORE::wstr GetCertIssuerName(PCCERT_CONTEXT certificate);
RMX_API CORE::wstr GetIssuerName(CERT_NAME_BLOB& name);
RMX_API CORE::wstr GetSHA1ThumbPrint(PCCERT_CONTEXT certificate);
RMX_API CORE::wstr GetMD5ThumbPrint(PCCERT_CONTEXT certificate);

/// The account behind a user principal name. False leaves the outputs alone.
RMX_API bool GetCredentialsFromUPN(const CORE::wstr& userPrincipalName, CORE::wstr& user, CORE::wstr& domain);

/// Packs a text into a self-relative logon buffer: it is copied to `cursor`, which advances, and `target` gets its
/// length and its offset from `base`.
RMX_API void SetUnicodeString(void* base, BYTE*& cursor, LSA_UNICODE_STRING& target, const CORE::wstr& text);

// ---- Readers and cards ----

/// Searches the cards in `reader`, or in the first ten readers when that is empty, for a logon certificate. Waits a few
/// seconds for the service and for a reader. The outputs are set only with the result 0; otherwise it is a smart-card
/// error or STATUS_SMARTCARD_NO_CERTIFICATE.
RMX_API long FindSmartCardCertificate(const CORE::corestrvec<wchar_t>& userPrincipalNames, const CORE::wstr& subject,
                                      CORE::wstr& reader, CORE::wstr& card, CORE::wstr& container, CORE::wstr& provider,
                                      unsigned long& activityCount);

/// Waits until a reader arrives or `exitEvent` is set; true when it holds a card. With readers attached already it does
/// not wait, and takes one of them only with `useAttachedReader`.
RMX_API bool WaitForReaderInsertion(HANDLE exitEvent, bool useAttachedReader, CORE::wstr& reader, CORE::wstr& card,
                                    CORE::wstr& provider);

// ---- Keys. An unsigned long result is 0 or the error ----

/// What kind of provider holds the certificate's key: whether the host must ask for a PIN, whether it is a CryptoAPI
/// provider at all, and whether it is the base card provider of Windows 6.0. False leaves the outputs alone.
RMX_API bool GetCertificateInfo(PCCERT_CONTEXT certificate, bool& asksForPin, bool& isCryptoProvider,
                                bool& isEarlyBaseProvider);

/// Opens the key in either form or both; an output may be null. `provider` is also attached to the certificate, which
/// must not use it once it is freed. Without NCrypt `key` is left alone.
RMX_API unsigned long GetCryptProvFromCert(PCCERT_CONTEXT certificate, bool silent, uint64_t* provider, uint64_t* key);

/// Gives the PIN to whichever of the two handles is not 0.
RMX_API unsigned long UnlockSmartCard(uint64_t provider, uint64_t key, const CORE::wstr& pin);

/// Decrypts with the key-exchange key. `plain` gets the bytes, marked for wiping.
RMX_API bool DecryptWithPrivateKey(uint64_t provider, const void* data, unsigned long size, CORE::mstr& plain);

RMX_API void AddRefOnCryptProv(uint64_t provider);
RMX_API void FreeCryptProv(uint64_t& provider);
RMX_API void FreeCryptProv(uint64_t& provider, uint64_t& key);

// ---- Removal ----

/// Calls `logOff` once, on a thread of its own, when the card of the chosen certificate is pulled or cannot be found.
/// It replaces an earlier monitor. `logOff` may call any function here.
RMX_API void MonitorSmartCardRemoval(void (*logOff)());

/// Ends the monitor, which a shutdown of the framework would wait for, and forgets the chosen certificate. With
/// `unloadNcrypt` no NCrypt key can be opened, unlocked or freed afterwards.
RMX_API void SmartCardCleanUp(bool unloadNcrypt);
