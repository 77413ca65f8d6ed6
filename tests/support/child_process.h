// A second process to talk to, line by line, and to kill.
//
//     TEST_ROLE(echo) {
//         while (auto line = support::hearParent()) support::tellParent(*line);
//         return 0;
//     }
//     ...
//     auto child = support::ChildProcess::role("echo");
//     EXPECT_EQ(child.ask("hello"), "hello");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/deadline.h"

/// Defines what this program does when it is started as a child in the role `name`. The body sees `args` and
/// returns the exit code.
#define TEST_ROLE(name)                                                    \
    static int role_##name(const support::Arguments& args);                \
    static const bool known_##name = support::addRole(#name, role_##name); \
    static int role_##name([[maybe_unused]] const support::Arguments& args)

namespace support {

using Arguments = std::vector<std::wstring>;

/// The process is killed, if it still runs, when its ChildProcess goes.
class ChildProcess {
public:
    /// With a `token`, such as one of restricted_token.h, the child runs under that.
    ChildProcess(const std::wstring& program, const Arguments& args = {}, HANDLE token = nullptr);
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    /// This program again, in one of its roles.
    static ChildProcess role(const std::string& name, const Arguments& args = {}, HANDLE token = nullptr);

    /// This program's role, started from `program`, a copy of this program such as one in a folder of its own.
    static ChildProcess roleFrom(const std::wstring& program, const std::string& name, const Arguments& args = {},
                                 HANDLE token = nullptr);

    /// The same under another file name, such as "qvnd.exe", for what depends on a program's name.
    static ChildProcess roleAs(const std::wstring& fileName, const std::string& name, const Arguments& args = {},
                               HANDLE token = nullptr);

    void writeLine(const std::string& line);
    void closeInput();

    /// The next line of the child's standard output; nothing once that has ended, or at the deadline.
    std::optional<std::string> readLine(DWORD ms = kDeadlineMs);

    /// Skips lines until one contains `text`.
    [[nodiscard]] bool waitForLine(const std::string& text, DWORD ms = kDeadlineMs);

    std::optional<std::string> ask(const std::string& line, DWORD ms = kDeadlineMs);

    /// The exit code; nothing when the child still runs at the deadline.
    std::optional<DWORD> wait(DWORD ms = kDeadlineMs);

    /// Ends the child at once and waits until it is gone.
    void kill();

    DWORD pid() const;
    HANDLE handle() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// In a child: one line to the parent, from any thread.
void tellParent(const std::string& line);

/// In a child: the parent's next line; nothing once the parent has closed the input or gone.
std::optional<std::string> hearParent();

bool addRole(const char* name, int (*body)(const Arguments&));

/// Plays the role that the command line names and gives its exit code; nothing when it names none.
std::optional<int> playRequestedRole();

/// Waits, before the program ends, until the threads that read its children's output have ended, as they do soon
/// after their children; a few seconds at most, for a grandchild may hold a pipe open.
void awaitOutputReaders();

}  // namespace support
