# Copies the build of the library that runs under Wine into a program's folder, as relaymesh_add_wine_runtime() has a
# target do after each build. The targets of one folder may build at once, and two copies of one file at once spoil
# it, so each copy holds the folder's lock.
#   cmake -DFOLDER=DIR -DFILES=FILE|FILE... -P relaymesh_copy_wine_runtime.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" files "${FILES}")
file(LOCK "${FOLDER}/.relaymesh_wine_runtime.lock" GUARD PROCESS TIMEOUT 120)
foreach(file IN LISTS files)
    cmake_path(GET file FILENAME name)
    file(COPY_FILE "${file}" "${FOLDER}/${name}" ONLY_IF_DIFFERENT)
endforeach()
