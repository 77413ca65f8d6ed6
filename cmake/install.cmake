# What ships: the DLL with its PDB and import library, the public headers, the tools, and a CMake package that carries
# the toolchain with which a C++ host or plug-in must be built. Beside it, in a folder of its own, the build that runs
# under Wine (the same library with the stand-ins of wine/, the heap's front end and the host half of the stand-ins),
# the examples' sources, which build against the package by themselves, and the documents beside them, so that the
# links between the two hold in the package as in the source tree.
include(CMakePackageConfigHelpers)

set(package_folder lib/cmake/Relaymesh)
set(wine_folder wine)
set(examples_folder share/relaymesh/examples)
set(docs_folder share/relaymesh/docs)

set_target_properties(relaymesh_dist PROPERTIES EXPORT_NAME relaymesh)
install(TARGETS relaymesh_dist EXPORT Relaymesh RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(TARGETS set_sso_pass_phrase RUNTIME DESTINATION bin)
install(FILES ${PROJECT_BINARY_DIR}/dist/relaymesh.pdb DESTINATION bin)
install(DIRECTORY include/relaymesh DESTINATION include)

# Files rather than targets: an installed target would bring its import library, which would take the shipping one's.
install(FILES $<TARGET_FILE:relaymesh> $<TARGET_FILE:relaymesh_heap>
              $<PATH:REPLACE_EXTENSION,$<TARGET_FILE:relaymesh>,.pdb>
              $<PATH:REPLACE_EXTENSION,$<TARGET_FILE:relaymesh_heap>,.pdb>
              $<TARGET_FILE_DIR:relaymesh>/relaymesh_host.dll.so
        DESTINATION ${wine_folder})
install(DIRECTORY examples/ DESTINATION ${examples_folder})
install(DIRECTORY docs/ DESTINATION ${docs_folder})

configure_package_config_file(cmake/relaymesh_config.cmake.in RelaymeshConfig.cmake
    INSTALL_DESTINATION ${package_folder} PATH_VARS wine_folder examples_folder)
write_basic_package_version_file(RelaymeshConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(EXPORT Relaymesh NAMESPACE Relaymesh:: FILE RelaymeshTargets.cmake DESTINATION ${package_folder})
install(FILES ${PROJECT_BINARY_DIR}/RelaymeshConfig.cmake ${PROJECT_BINARY_DIR}/RelaymeshConfigVersion.cmake
              cmake/toolchain.cmake cmake/relaymesh_copy_wine_runtime.cmake
        DESTINATION ${package_folder})
install(DIRECTORY cmake/compat DESTINATION ${package_folder})
