// The front end in a process that loads the library late: the blocks made before it stay the heap's, and the jumps to
// it stay when the library is unloaded again.
#include <gmock/gmock.h>

#include <malloc.h>

#include <array>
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

/// When the start of one of the C runtime's heap functions holds other bytes than those that the front end may replace
/// (here `_expand` ends at once), it stands aside, changes nothing, and says why.
TEST_ROLE(siteDiffers) {
    HEAP_EXPECT(!heap_front::isOn());
    constexpr size_t kJumpBytes = 14;
    const HMODULE runtime = GetModuleHandleW(L"ucrtbase.dll");
    auto* const expand = reinterpret_cast<uint8_t*>(GetProcAddress(runtime, "_expand"));
    const auto* const malloc = reinterpret_cast<const uint8_t*>(GetProcAddress(runtime, "malloc"));
    std::array<uint8_t, kJumpBytes> expandBefore, mallocBefore;
    std::memcpy(expandBefore.data(), expand, kJumpBytes);
    std::memcpy(mallocBefore.data(), malloc, kJumpBytes);

    DWORD protection;
    HEAP_EXPECT(VirtualProtect(expand, kJumpBytes, PAGE_EXECUTE_READWRITE, &protection));
    constexpr uint8_t kReturn = 0xC3;
    expand[0] = kReturn;
    HMODULE library = nullptr;
    const std::string said = heap_front::standardErrorDuring(
        [&] { library = LoadLibraryW(support::besideProgram(L"relaymesh.dll").c_str()); });
    std::memcpy(expand, expandBefore.data(), kJumpBytes);

    HEAP_EXPECT(library && !heap_front::isOn());
    HEAP_EXPECT(std::memcmp(malloc, mallocBefore.data(), kJumpBytes) == 0);
    HEAP_EXPECT(said.find("stands aside") != std::string::npos && said.find("_expand") != std::string::npos);
    void* const block = std::malloc(100);
    HEAP_EXPECT(_msize(block) == 100);
    std::free(block);
    return 0;
}

TEST(HeapFront, StandsAsideWhereTheBytesToReplaceDiffer) {
    auto child = heap_front::withoutHeapCheck("siteDiffers");
    EXPECT_EQ(child.wait(), 0u) << child.readLine(0).value_or("");
}

}  // namespace
