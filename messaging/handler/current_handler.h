/// What the calling thread is doing for the framework. A thread that runs a handler is given a synchronous request or a
/// response to handle in place, where any other would queue it.
#pragma once

namespace CORE {

class CurrentHandler {
public:
    /// A dispatch thread at work, or a thread that handles a response.
    static CurrentHandler any() { return {Kind::Any, nullptr}; }
    static CurrentHandler serial(const void* worker) { return {Kind::Serial, worker}; }
    static CurrentHandler polled() { return {Kind::Polled, nullptr}; }

    /// The calling thread's.
    static CurrentHandler get();

    /// No handler.
    constexpr CurrentHandler() = default;

    explicit operator bool() const { return kind_ != Kind::None; }
    bool operator==(const CurrentHandler&) const = default;

private:
    enum class Kind { None, Any, Serial, Polled };

    CurrentHandler(Kind kind, const void* worker) : kind_(kind), worker_(worker) {}

    Kind kind_ = Kind::None;
    const void* worker_ = nullptr;
};

/// Marks the thread as running a handler; `any` leaves an existing mark as it is. The scope encloses the request
/// filters as well as the handler, because test data that a request puts in force within it ends with it.
class CurrentHandlerScope {
public:
    explicit CurrentHandlerScope(CurrentHandler handler = CurrentHandler::any());
    ~CurrentHandlerScope();
    CurrentHandlerScope(const CurrentHandlerScope&) = delete;
    CurrentHandlerScope& operator=(const CurrentHandlerScope&) = delete;

private:
    CurrentHandler previous_;
    bool hadTestData_;
};

}  // namespace CORE
