// The front end in a process that loads the library late: the blocks made before it stay the heap's, and the jumps to
// it stay when the library is unloaded again. Before the library comes, the C runtime's functions are Wine's heap, so
// here each misuse meets the heap and then the front end in one program: they must answer alike.
#include <gmock/gmock.h>

#include <malloc.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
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

/// The heap that a role meets: Wine's, or the front end before it, which loading the library puts in place.
bool meetsTheFrontEnd(const support::Arguments& args) {
    if (args.empty() || args[0] != L"front end") return false;
    LoadLibraryW(support::besideProgram(L"relaymesh.dll").c_str());
    return true;
}

const support::Arguments kWinesHeap{L"heap"};
const support::Arguments kFrontEnd{L"front end"};

/// What a pointer that is no block given out is made from; `holder` stays in use, `contents` bytes of it filled.
struct NoBlock {
    void* pointer;
    const char* holder = nullptr;
    size_t contents = 0;
};

constexpr char kFill = 'h';
constexpr size_t kLargeBlock = 5000;

NoBlock freedBlock(size_t size) {
    void* const block = std::malloc(size);
    std::memset(block, kFill, size);
    std::free(block);
    return {block};
}

NoBlock insideBlock(size_t size) {
    auto* const block = static_cast<char*>(std::malloc(size));
    std::memset(block, kFill, size);
    return {block + 16, block, size};
}

NoBlock blockOfTheProcessHeap(size_t size) {
    auto* const block = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
    std::memset(block, kFill, size);
    return {block, block, size};
}

struct Pointer {
    const char* what;
    NoBlock (*make)(size_t size);
    size_t size;
};

// clang-format off
constexpr Pointer kNoBlocks[] = {
    {"a freed block of 32 bytes", freedBlock, 32},         {"a freed block of 100 bytes", freedBlock, 100},
    {"a freed block of 1024 bytes", freedBlock, 1024},     {"a freed large block", freedBlock, kLargeBlock},
    {"the inside of a block of 32 bytes", insideBlock, 32}, {"the inside of a block of 100 bytes", insideBlock, 100},
    {"the inside of a block of 1024 bytes", insideBlock, 1024},
    {"the inside of a large block", insideBlock, kLargeBlock},
    {"a block of the process's heap", blockOfTheProcessHeap, 300},
};
// clang-format on

/// The result, as NULL, -1 or "a block", and what the call said with the last error and `errno`.
std::string answer(const char* result) {
    return std::string{result} + ", last error " + std::to_string(GetLastError()) + ", errno " + std::to_string(errno);
}

std::string blockOrNull(void* block) {
    return answer(block ? "a block" : "NULL");
}

struct Call {
    const char* what;
    std::string (*call)(void* pointer);
    const char* refused;  ///< as the heap refuses what is no block given out
};

// clang-format off
constexpr Call kCalls[] = {
    {"free", [](void* pointer) { std::free(pointer); return answer("nothing"); }, "nothing, last error 87, errno 0"},
    {"_expand to 0", [](void* pointer) { return blockOrNull(_expand(pointer, 0)); }, "NULL, last error 87, errno 0"},
    {"_expand to 100", [](void* pointer) { return blockOrNull(_expand(pointer, 100)); },
     "NULL, last error 87, errno 0"},
    {"_msize", [](void* pointer) { return answer(_msize(pointer) == SIZE_MAX ? "-1" : "a size"); },
     "-1, last error 87, errno 0"},
    {"realloc to 200", [](void* pointer) { return blockOrNull(std::realloc(pointer, 200)); },
     "NULL, last error 87, errno 0"},
    {"realloc to 2000", [](void* pointer) { return blockOrNull(std::realloc(pointer, 2000)); },
     "NULL, last error 87, errno 0"},
    {"_recalloc to 200", [](void* pointer) { return blockOrNull(_recalloc(pointer, 1, 200)); },
     "NULL, last error 87, errno 12"},
    {"_recalloc to 2000", [](void* pointer) { return blockOrNull(_recalloc(pointer, 1, 2000)); },
     "NULL, last error 87, errno 12"},
};
// clang-format on

/// Each call of the C runtime with each kind of pointer that is no block given out, as the heap answers it: nothing
/// changes, not even the block that holds the pointer, and the heap goes on as before.
TEST_ROLE(misuse) {
    const bool frontEnd = meetsTheFrontEnd(args);
    HEAP_EXPECT(heap_front::isOn() == frontEnd);
    std::vector<std::string> failures;
    for (const Pointer& pointer : kNoBlocks) {
        for (const Call& call : kCalls) {
            const NoBlock made = pointer.make(pointer.size);
            SetLastError(0);
            errno = 0;
            const std::string said = call.call(made.pointer);
            const bool holderKept =
                std::all_of(made.holder, made.holder + made.contents, [](char byte) { return byte == kFill; });
            if (said != call.refused || !holderKept) {
                failures.push_back(std::string{call.what} + " of " + pointer.what + ": " + said +
                                   (holderKept ? "" : ", and its block changed"));
            }
        }
    }
    for (size_t size = 16; size <= 2048; size += 16) {
        void* const first = std::malloc(size);
        void* const second = std::malloc(size);
        if (!first || !second || first == second) failures.push_back("two mallocs of " + std::to_string(size));
        std::free(first);
        std::free(second);
    }
    for (const std::string& failure : failures) support::tellParent(failure);
    return failures.empty() ? 0 : 1;
}

TEST(HeapFront, AnswersWhatIsNoBlockAsTheHeap) {
    for (const support::Arguments& heap : {kWinesHeap, kFrontEnd}) {
        auto child = heap_front::withoutHeapCheck("misuse", heap);
        std::vector<std::string> said;
        while (const auto line = child.readLine()) said.push_back(*line);
        EXPECT_EQ(child.wait(), 0u) << support::narrow(heap[0]);
        EXPECT_THAT(said, testing::IsEmpty()) << support::narrow(heap[0]);
    }
}

}  // namespace
