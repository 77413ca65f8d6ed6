set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# A test program reaches the library in one of two ways, and the shared fixtures are built for each.
add_library(rmx_via_objects INTERFACE)
target_link_libraries(rmx_via_objects INTERFACE rmx_private gmock)
target_compile_definitions(rmx_via_objects INTERFACE RMX_BUILDING)

add_library(rmx_via_dll INTERFACE)
target_link_libraries(rmx_via_dll INTERFACE rmx_private gmock)

# The programs of these folders move messages. Hosts run them with the heap's front end (wine/heap_front), which
# stands aside under the heap check, so each also runs a second time without that check, as NAME.front_end.
set(RMX_FRONT_END_FOLDERS messaging transports workers)

# rmx_add_test(NAME [DLL] [TIMEOUT seconds] [NEEDS targets...] SOURCES files...)
#
# One GoogleTest program, run in a Wine prefix of its own. It links the library's objects and sees everything; with
# DLL it links relaymesh.dll as a host does. NEEDS names the programs and DLLs that it starts or loads.
function(rmx_add_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "DLL" "TIMEOUT" "NEEDS;SOURCES")
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 240)
    endif()

    add_executable(${name} ${arg_SOURCES})
    if(arg_DLL)
        set(way dll)
        target_link_libraries(${name} PRIVATE relaymesh ${RMX_WINDOWS_LIBRARIES})
    else()
        set(way objects)
        target_link_libraries(${name} PRIVATE rmx_objects)
    endif()
    target_link_libraries(${name} PRIVATE rmx_via_${way} rmx_support_${way} rmx_wine)
    target_precompile_headers(${name} REUSE_FROM rmx_support_${way})
    if(arg_NEEDS)
        add_dependencies(${name} ${arg_NEEDS})
    endif()

    add_test(NAME ${name}
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/run --check-heap --timeout ${arg_TIMEOUT} $<TARGET_FILE:${name}>)

    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" folder "${folder}")
    if(folder IN_LIST RMX_FRONT_END_FOLDERS)
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/wine/heap_front/front_end_on.cpp)
        target_link_libraries(${name} PRIVATE relaymesh_heap)
        add_test(NAME ${name}.front_end
            COMMAND ${PROJECT_SOURCE_DIR}/scripts/run --timeout ${arg_TIMEOUT} $<TARGET_FILE:${name}>)
        set_tests_properties(${name}.front_end PROPERTIES ENVIRONMENT RMX_HEAP_FRONT=on)
    endif()
endfunction()

# rmx_add_test_dll(NAME files...): a DLL for a test to load, built against relaymesh.dll.
function(rmx_add_test_dll name)
    add_library(${name} MODULE ${ARGN})
    target_link_libraries(${name} PRIVATE rmx_private relaymesh)
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()
