// The program behind scripts/soak. It conducts copies of itself, and ends with code 1 at the first thing that is wrong.
#include <fcntl.h>
#include <io.h>

#include "libs/common/scope_exit.h"
#include "tests/soak/levels.h"
#include "tests/soak/require.h"
#include "tests/soak/storm.h"
#include "tests/support/child_process.h"
#include "tests/support/process_usage.h"

int main(int argc, char** argv) try {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const CORE::ScopeExit readersEnd{support::awaitOutputReaders};
    if (const auto exitCode = support::playRequestedRole()) return *exitCode;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    soak::require(support::heapFrontEndIsOn(), "the heap's front end is not on, as it is where hosts run the library");

    const std::vector<std::string> words{argv + 1, argv + argc};
    const auto number = [&](size_t index) { return std::stoul(words[index]); };
    if (words.size() == 4 && words[0] == "storm") {
        soak::runStorm(number(1), number(2), number(3));
    } else if (words.size() == 3 && words[0] == "levels") {
        soak::checkLevels(number(1), number(2));
    } else {
        soak::fail("usage: soak storm REQUESTS KILLS SEED | soak levels CONNECTS CYCLES");
    }
    return 0;
} catch (const std::exception& failure) {
    soak::fail(failure.what());
}
