# What ships: the DLL with its PDB and import library, the public headers, the tools, and a CMake package that carries
# the toolchain with which a C++ host or plug-in must be built.
include(CMakePackageConfigHelpers)

set(package_folder lib/cmake/Relaymesh)

set_target_properties(relaymesh_dist PROPERTIES EXPORT_NAME relaymesh)
install(TARGETS relaymesh_dist EXPORT Relaymesh RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(TARGETS set_sso_pass_phrase RUNTIME DESTINATION bin)
install(FILES ${PROJECT_BINARY_DIR}/dist/relaymesh.pdb DESTINATION bin)
install(DIRECTORY include/relaymesh DESTINATION include)

write_basic_package_version_file(RelaymeshConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(EXPORT Relaymesh NAMESPACE Relaymesh:: FILE RelaymeshConfig.cmake DESTINATION ${package_folder})
install(FILES ${PROJECT_BINARY_DIR}/RelaymeshConfigVersion.cmake cmake/toolchain.cmake DESTINATION ${package_folder})
install(DIRECTORY cmake/compat DESTINATION ${package_folder})
