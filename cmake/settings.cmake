# What holds for every target of the project.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_C_STANDARD 11)

set(traps "-fsanitize=undefined -fsanitize-trap=undefined")
set(CMAKE_C_FLAGS_CHECKED "${traps} -fno-sanitize=function") # C and C++ spell one function type differently
set(CMAKE_CXX_FLAGS_CHECKED "${traps} -D_GLIBCXX_ASSERTIONS")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")

add_library(rmx_warnings INTERFACE)
target_compile_options(rmx_warnings INTERFACE
    "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Werror;-Wno-missing-field-initializers>")

# For code that sees the private headers: the library, the stand-ins and the tests.
add_library(rmx_private INTERFACE)
target_include_directories(rmx_private INTERFACE
    ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(rmx_private INTERFACE SECURITY_WIN32 CERT_CHAIN_PARA_HAS_EXTRA_FIELDS)
target_link_libraries(rmx_private INTERFACE rmx_warnings)

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_version.h.in generated/build_version.h)

set(RMX_WINDOWS_LIBRARIES
    advapi32 bcrypt crypt32 cryptui iphlpapi ncrypt netapi32 ntdll ole32 oleaut32 psapi rpcrt4 secur32 shell32
    shlwapi synchronization user32 userenv uuid version winscard ws2_32 wtsapi32)
