/// Windows' dialog for choosing a certificate, which this toolchain has no header for.
#pragma once

#include "libs/common/crypto_handles.h"

struct CERT_SELECT_STRUCT_W {
    DWORD dwSize;
    HWND hwndParent;
    HINSTANCE hInstance;
    LPCWSTR pTemplateName;
    DWORD dwFlags;
    LPCWSTR szTitle;
    DWORD cCertStore;
    HCERTSTORE* arrayCertStore;
    LPCSTR szPurposeOid;
    DWORD cCertContext;
    PCCERT_CONTEXT* arrayCertContext;
    LPARAM lCustData;
    void* pfnHook;
    void* pfnFilter;
    LPCWSTR szHelpFileName;
    DWORD dwHelpId;
    HCRYPTPROV hprov;
};
static_assert(sizeof(CERT_SELECT_STRUCT_W) == 136);

using CertSelectCertificateFunction = BOOL(WINAPI*)(CERT_SELECT_STRUCT_W* selection);
