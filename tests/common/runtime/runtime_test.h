// What the tests of the runtime share.
#pragma once

#include <gmock/gmock.h>
#include <relaymesh/corelogger.h>
#include <relaymesh/corestring.h>

#include <mutex>
#include <string>
#include <vector>

#include "libs/common/runtime/hooks.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"

/// What other threads have reported, in order.
template <class T>
class Journal {
public:
    void add(T entry) {
        const std::lock_guard held{lock_};
        entries_.push_back(std::move(entry));
    }

    std::vector<T> entries() const {
        const std::lock_guard held{lock_};
        return entries_;
    }

    void clear() {
        const std::lock_guard held{lock_};
        entries_.clear();
    }

    /// The entries, once there are at least `count` or the deadline has passed.
    std::vector<T> await(size_t count) const {
        EXPECT_TRUE(support::eventually([&] { return entries().size() >= count; }));
        return entries();
    }

private:
    mutable std::mutex lock_;
    std::vector<T> entries_;
};

inline std::string utf8(const CORE::wstr& text) {
    return support::narrow(text.view());
}

/// Runs a test with the runtime cut off from the layers above it, and collects its log lines as "E text", "I text",
/// "D text" and "T text".
class RuntimeTest : public testing::Test {
public:
    RuntimeTest() { isolate(); }

    static void isolate();
    static std::vector<std::string> logLines();
    /// How many lines so far contain `text`.
    static size_t logged(const std::string& text);
};

/// Makes thread creation fail for as long as it lives.
class NoNewThreads {
public:
    NoNewThreads();
    ~NoNewThreads();
};

void accessBadAddress();
