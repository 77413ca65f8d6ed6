// Small pieces that the workers' tests share.
#pragma once

#include <gmock/gmock.h>
#include <relaymesh/ref.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/framework.h"

namespace support {

/// What handlers on other threads have seen, in order.
template <class T>
class Journal {
public:
    void add(T entry) {
        const std::scoped_lock lock{mutex_};
        entries_.push_back(std::move(entry));
    }

    [[nodiscard]] std::vector<T> entries() const {
        const std::scoped_lock lock{mutex_};
        return entries_;
    }

    /// The entries once there are `count`, or at the deadline.
    [[nodiscard]] std::vector<T> waitFor(size_t count) const {
        EXPECT_TRUE(eventually([&] { return entries().size() >= count; }));
        return entries();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> entries_;
};

/// A handler that keeps every request, for the test to stop.
class Keeper {
public:
    Handler handler() {
        return [this](Call& call) {
            EXPECT_TRUE(call.item.KeepWorkItem());
            call.response.set(L"left by", L"handler");
            kept_.add(&call.item);
            return false;
        };
    }

    CORE::WorkItem& item(size_t index = 0) const { return *kept_.waitFor(index + 1).at(index); }

private:
    Journal<CORE::WorkItem*> kept_;
};

/// A handler that stays inside its first request until the test opens it.
struct Gate {
    Handler handler() {
        return [this](Call&) {
            entered.set();
            return open.wait();
        };
    }

    Signal entered;
    Signal open;
};

/// A handler that answers with its own label, the hint and the thread that it ran on.
inline Handler signAs(const wchar_t* label) {
    return [label](Call& call) {
        call.response = call.request;
        call.response.set(L"by", label);
        call.response.set(L"hint", call.hint);
        call.response.setInt64(L"thread", GetCurrentThreadId());
        return true;
    };
}

inline std::wstring text(const CORE::PropertyBag& bag, const wchar_t* name) {
    return bag.get(name, L"<missing>").c_str();
}

inline std::vector<std::wstring> fragmentTexts(const Answer& answer, const wchar_t* name) {
    std::vector<std::wstring> texts;
    for (const CORE::PropertyBag& fragment : answer.fragments) texts.push_back(text(fragment, name));
    return texts;
}

/// Runs a test once for each of the two kinds of worker that the framework's own threads serve.
class EachKind : public FrameworkTest, public testing::WithParamInterface<CORE::WorkerFlags> {};

inline std::string kindName(const testing::TestParamInfo<CORE::WorkerFlags>& kind) {
    return kind.param == CORE::kWorkerSerial ? "Serial" : "Pooled";
}

/// The message of the coreException that `call` throws; empty when it throws none.
inline std::wstring refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CORE::coreException& e) {
        return e.message();
    }
    return {};
}

}  // namespace support
