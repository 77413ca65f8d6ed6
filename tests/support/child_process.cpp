#include "tests/support/child_process.h"

#include <shellapi.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "tests/support/files.h"

namespace support {
namespace {

using CORE::UniqueHandle;

constexpr std::wstring_view kRoleOption = L"--role=";
constexpr UINT kKilledExitCode = 137;

std::map<std::string, int (*)(const Arguments&)>& roles() {
    static std::map<std::string, int (*)(const Arguments&)> known;
    return known;
}

void check(BOOL done, const char* what) {
    if (!done) throw std::runtime_error{std::string{what} + " failed with error " + std::to_string(GetLastError())};
}

std::wstring quoted(const std::wstring& argument) {
    std::wstring text = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'"') text.append(backslashes + 1, L'\\');
        backslashes = c == L'\\' ? backslashes + 1 : 0;
        text += c;
    }
    return text.append(backslashes, L'\\') + L'"';
}

void writeLineTo(HANDLE pipe, const std::string& line) {
    const std::string whole = line + '\n';
    DWORD written;
    WriteFile(pipe, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr);
}

class LineReader {
public:
    explicit LineReader(HANDLE pipe) : pipe_{pipe} {}

    std::optional<std::string> next() {
        size_t end;
        while ((end = pending_.find('\n')) == std::string::npos) {
            char block[4096];
            DWORD size;
            if (!ReadFile(pipe_, block, sizeof block, &size, nullptr) || size == 0) return std::nullopt;
            pending_.append(block, size);
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.ends_with('\r')) line.pop_back();
        return line;
    }

private:
    HANDLE pipe_;
    std::string pending_;
};

/// What a child has written so far. Its reader may outlive the ChildProcess, as a grandchild can keep the pipe open.
struct Output {
    UniqueHandle pipe;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool ended = false;

    void collect() {
        LineReader reader{pipe.get()};
        for (bool more = true; more;) {
            auto line = reader.next();
            more = line.has_value();
            const std::lock_guard held{lock};
            if (more) lines.push_back(std::move(*line));
            ended = !more;
            changed.notify_all();
        }
    }
};

/// The threads that read the children's output. A program lets them end before it does: under Wine a thread that is
/// still ending while its process ends can take the process down with it.
class OutputReaders {
public:
    void start(std::shared_ptr<Output> output) {
        auto owned = std::make_unique<std::shared_ptr<Output>>(std::move(output));
        const auto read = [](void* output) -> DWORD {
            const std::unique_ptr<std::shared_ptr<Output>> mine{static_cast<std::shared_ptr<Output>*>(output)};
            (*mine)->collect();
            return 0;
        };
        // Listed before it runs, so that no wait misses it.
        UniqueHandle thread{CreateThread(nullptr, 0, read, owned.get(), CREATE_SUSPENDED, nullptr)};
        check(thread.get() != nullptr, "CreateThread");
        static_cast<void>(owned.release());
        const std::lock_guard held{lock_};
        std::erase_if(threads_, [](const UniqueHandle& t) { return WaitForSingleObject(t.get(), 0) != WAIT_TIMEOUT; });
        threads_.push_back(std::move(thread));
        ResumeThread(threads_.back().get());
    }

    /// Waits until each has read its child's output to the end, or for `ms` in all.
    void waitForAll(DWORD ms) {
        const ULONGLONG end = GetTickCount64() + ms;
        const std::lock_guard held{lock_};
        for (const UniqueHandle& thread : threads_) {
            const ULONGLONG now = GetTickCount64();
            WaitForSingleObject(thread.get(), now < end ? static_cast<DWORD>(end - now) : 0);
        }
        threads_.clear();
    }

private:
    std::mutex lock_;
    std::vector<UniqueHandle> threads_;
};

OutputReaders& outputReaders() {
    static OutputReaders readers;
    return readers;
}

Arguments withRole(const std::string& name, Arguments args) {
    args.insert(args.begin(), std::wstring{kRoleOption} + widen(name));
    return args;
}

}  // namespace

struct ChildProcess::State {
    UniqueHandle process;
    UniqueHandle input;
    std::shared_ptr<Output> output = std::make_shared<Output>();

    void kill() const {
        if (!process) return;
        TerminateProcess(process.get(), kKilledExitCode);
        WaitForSingleObject(process.get(), kDeadlineMs);
    }

    ~State() { kill(); }
};

ChildProcess::ChildProcess(const std::wstring& program, const Arguments& args, HANDLE token)
    : state_{std::make_unique<State>()} {
    std::wstring commandLine = quoted(program);
    for (const auto& argument : args) commandLine += L' ' + quoted(argument);

    // One start at a time, so that no child inherits the pipe ends of another.
    static std::mutex starting;
    const std::lock_guard held{starting};

    UniqueHandle childInput, childOutput;
    check(CreatePipe(childInput.put(), state_->input.put(), nullptr, 0), "CreatePipe");
    check(CreatePipe(state_->output->pipe.put(), childOutput.put(), nullptr, 0), "CreatePipe");
    SetHandleInformation(childInput.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(childOutput.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    // Only these are inherited: a listening socket must not live on in a child.
    std::vector<HANDLE> inherited{childInput.get(), childOutput.get(), GetStdHandle(STD_ERROR_HANDLE)};
    if (!SetHandleInformation(inherited.back(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) inherited.pop_back();
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> room(size);
    STARTUPINFOEXW startup{{.cb = sizeof startup,
                            .dwFlags = STARTF_USESTDHANDLES,
                            .hStdInput = childInput.get(),
                            .hStdOutput = childOutput.get(),
                            .hStdError = GetStdHandle(STD_ERROR_HANDLE)},
                           reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(room.data())};
    check(InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size), "the attribute list");
    check(UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr),
          "the handle list");

    PROCESS_INFORMATION started;
    check(CreateProcessAsUserW(token, program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                               EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &started),
          "CreateProcess");
    state_->process.reset(started.hProcess);
    CloseHandle(started.hThread);
    outputReaders().start(state_->output);
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

ChildProcess ChildProcess::role(const std::string& name, const Arguments& args, HANDLE token) {
    return roleFrom(programPath(), name, args, token);
}

ChildProcess ChildProcess::roleFrom(const std::wstring& program, const std::string& name, const Arguments& args,
                                    HANDLE token) {
    return {program, withRole(name, args), token};
}

ChildProcess ChildProcess::roleAs(const std::wstring& fileName, const std::string& name, const Arguments& args,
                                  HANDLE token) {
    return roleFrom(copyOfProgram(fileName), name, args, token);
}

void ChildProcess::writeLine(const std::string& line) {
    writeLineTo(state_->input.get(), line);
}

void ChildProcess::closeInput() {
    state_->input.reset();
}

std::optional<std::string> ChildProcess::readLine(DWORD ms) {
    Output& output = *state_->output;
    std::unique_lock held{output.lock};
    output.changed.wait_for(held, std::chrono::milliseconds{ms}, [&] { return output.ended || !output.lines.empty(); });
    if (output.lines.empty()) return std::nullopt;
    std::string line = std::move(output.lines.front());
    output.lines.pop_front();
    return line;
}

bool ChildProcess::waitForLine(const std::string& text, DWORD ms) {
    while (const auto line = readLine(ms)) {
        if (line->find(text) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> ChildProcess::ask(const std::string& line, DWORD ms) {
    writeLine(line);
    return readLine(ms);
}

std::optional<DWORD> ChildProcess::wait(DWORD ms) {
    DWORD code;
    if (WaitForSingleObject(handle(), ms) != WAIT_OBJECT_0 || !GetExitCodeProcess(handle(), &code)) return std::nullopt;
    return code;
}

void ChildProcess::kill() {
    state_->kill();
}

DWORD ChildProcess::pid() const {
    return GetProcessId(handle());
}

HANDLE ChildProcess::handle() const {
    return state_->process.get();
}

void tellParent(const std::string& line) {
    writeLineTo(GetStdHandle(STD_OUTPUT_HANDLE), line);
}

std::optional<std::string> hearParent() {
    static LineReader reader{GetStdHandle(STD_INPUT_HANDLE)};
    return reader.next();
}

bool addRole(const char* name, int (*body)(const Arguments&)) {
    return roles().emplace(name, body).second;
}

void awaitOutputReaders() {
    constexpr DWORD kReadersEndMs = 5'000;
    outputReaders().waitForAll(kReadersEndMs);
}

std::optional<int> playRequestedRole() {
    int count = 0;
    const CORE::UniqueLocal<wchar_t*> words{CommandLineToArgvW(GetCommandLineW(), &count)};
    if (count < 2 || !std::wstring_view{words.get()[1]}.starts_with(kRoleOption)) return std::nullopt;
    const auto body = roles().at(narrow(words.get()[1] + kRoleOption.size()));
    return body(Arguments(words.get() + 2, words.get() + count));
}

}  // namespace support
