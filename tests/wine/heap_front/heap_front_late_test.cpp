// The front end in a process that loads the library late: the blocks made before it stay the heap's, and the jumps to
// it stay when the library is unloaded again.
#include <gmock/gmock.h>

#include <malloc.h>

#include <cstring>
#include <vector>

#include "tests/support/files.h"
#include "tests/wine/heap_front/heap_front.h"

namespace {

TEST_ROLE(loadLate) {
    HEAP_EXPECT(!heap_front::isOn());
    std::vector<char*> earlier;
    for (size_t size : {16, 100, 1000, 5000}) {
        earlier.push_back(static_cast<char*>(std::malloc(size)));
        std::memset(earlier.back(), 'e', size);
    }

    const HMODULE library = LoadLibraryW(support::besideProgram(L"relaymesh.dll").c_str());
    HEAP_EXPECT(library && heap_front::isOn());
    HEAP_EXPECT(_msize(earlier[1]) == 100);
    char* const moved = static_cast<char*>(std::realloc(earlier[1], 50));
    HEAP_EXPECT(moved && _msize(moved) == 64 && moved[49] == 'e');
    earlier[1] = moved;
    for (char* block : earlier) std::free(block);
    HEAP_EXPECT(_heapchk() == _HEAPOK);

    FreeLibrary(library);
    HEAP_EXPECT(!GetModuleHandleW(L"relaymesh.dll") && heap_front::isOn());
    const size_t before = heap_front::bytesInUse();
    void* const block = std::malloc(100);
    HEAP_EXPECT(heap_front::bytesInUse() == before + 112);
    std::free(block);
    return 0;
}

TEST(HeapFront, BlocksFromBeforeStayTheHeapsAndTheJumpsOutliveTheLibrary) {
    auto child = heap_front::withoutHeapCheck("loadLate");
    EXPECT_EQ(child.wait(), 0u) << child.readLine(0).value_or("");
}

}  // namespace
