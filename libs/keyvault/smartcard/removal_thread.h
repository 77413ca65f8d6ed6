#pragma once

#include <relaymesh/corethread.h>

#include <atomic>

namespace CORE::smartcard {

/// Watches the reader of the certificate that the user logged on with, and logs the user off when its card goes.
class SmartCardRemovalThread final : public corerunnable {
public:
    explicit SmartCardRemovalThread(void (*logOff)()) : corerunnable{"SmartCardRemovalThread"}, logOff_{logOff} {}

    void Start();

    /// Waits for the thread, for up to a second, unless the log-off function itself is calling.
    void Stop();

    /// Stops the process's current thread, if there is one, and puts `next` in its place.
    static void KillSmartCardRemovalThread(Ref<SmartCardRemovalThread> next = nullptr);

private:
    void run() override;

    // Each answers whether the user must be logged off.
    bool watchCertificate();
    bool watchReaders(const wstr& reader);

    std::atomic<bool> running_{};
    coreevent exit_{nullptr, nullptr, /*initialState=*/FALSE, /*global=*/false, /*manualReset=*/TRUE};
    void (*const logOff_)();
};

}  // namespace CORE::smartcard
