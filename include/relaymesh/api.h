/// What every other header of the library starts from: the export mark and Windows' own declarations.
/// It declares no object, so there is nothing to own and nothing to share between threads. Valid C.
/// Layer: common
#pragma once

#include <winsock2.h>
#include <windows.h>

#ifdef RMX_BUILDING
#define RMX_API __declspec(dllexport)
#else
#define RMX_API __declspec(dllimport)
#endif
