# Cross-compiles for 64-bit Windows: clang and lld, MinGW's libstdc++ linked statically, the universal C runtime.
# C++ hosts and plug-ins are built with this file too.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

string(JOIN " " compile_flags
    "-isystem \"${CMAKE_CURRENT_LIST_DIR}/compat\""
    -D_UCRT -D__MSVCRT_VERSION__=0xE00 -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -DNOMINMAX
    -fms-extensions -fno-omit-frame-pointer -fstack-protector-strong -g -gcodeview)
set(CMAKE_C_FLAGS_INIT "${compile_flags}")
set(CMAKE_CXX_FLAGS_INIT "${compile_flags}")

string(JOIN " " link_flags
    -fuse-ld=lld-19 -static -pthread -lucrt -Wl,-Xlink=-alternatename:_setjmp=__intrinsic_setjmp
    -Wl,--pdb= -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wno-unused-command-line-argument)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
