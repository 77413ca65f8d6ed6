// Replaces single Windows functions at link time.
//
//     BOOL WINAPI closeHandle(HANDLE handle) { return RMX_REAL(L"kernel32.dll", CloseHandle)(handle); }
//     RMX_REPLACE(CloseHandle, closeHandle);
#pragma once

#include <relaymesh/api.h>

/// Makes every call of `Name` in this module reach `standIn`, by defining both symbols that an import library would.
#define RMX_REPLACE(Name, standIn)                                  \
    extern "C" {                                                    \
    __attribute__((used)) decltype(&Name) __imp_##Name = (standIn); \
    }                                                               \
    asm(".text\n.globl " #Name "\n" #Name ": jmp *__imp_" #Name "(%rip)\n")

/// The function that Windows itself has under `Name`.
#define RMX_REAL(module, Name)                                                                        \
    [] {                                                                                              \
        static const auto real = reinterpret_cast<decltype(&Name)>(standin::exportOf(module, #Name)); \
        return real;                                                                                  \
    }()

namespace standin {

/// Looks a function up without GetProcAddress, which may itself be replaced. Ends the process when it is absent.
void* exportOf(const wchar_t* module, const char* name);

}  // namespace standin
