/* Loads and frees the DLL whose path is the argument. */
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
    const HMODULE library = argc == 2 ? LoadLibraryA(argv[1]) : NULL;
    if (library && FreeLibrary(library)) return 0;
    fprintf(stderr, "error %lu\n", GetLastError());
    return 1;
}
