#include "workers/persistence/persistent_data.h"

#include <relaymesh/corethread.h>

#include "workers/persistence/msgfile.h"

namespace CORE {
namespace {

constexpr unsigned long kStopTimeoutMs = 60'000;

class WPersistentData final : public corerunnable, public PersistentData {
public:
    explicit WPersistentData(Worker& worker) : corerunnable{"WPersistentData"}, worker_{Ref<Worker>::share(&worker)} {}

    long AddRef() override { return corerunnable::AddRef(); }
    long Release() override { return corerunnable::Release(); }

    bool open() { return file_.open(worker_->name(), 0) && start(); }

    bool add(Message& message) override { return file_.add(message); }

    void wake() override {
        const coresync lock{lock_};
        woken_ = true;
        changed_.notifyAll();
    }

    void stop() override {
        stopped_ = true;
        wake();
        waitForThread(kStopTimeoutMs);
        file_.close();
    }

private:
    void run() override {
        // The worker owns this object, which in turn holds the worker only while the thread runs.
        const Ref<Worker> worker = std::move(worker_);
        while (awaitWake()) {
            while (replayOne(*worker)) continue;
        }
    }

    bool awaitWake() {
        const coresync lock{lock_};
        if (!stopped_) changed_.wait(lock_, INFINITE, [this] { return woken_; });
        woken_ = false;
        return !stopped_;
    }

    /// False when there is nothing more to do until the next wake.
    bool replayOne(Worker& worker) {
        MessagePtr message = file_.get();
        if (!message || stopped_ || worker.isPaused()) return false;

        message->kind = MessageKind::Post;  // A request was answered when it was stored.
        if (worker.ProcessWorkerMessage(std::move(message), /*replay=*/true)) return file_.remove();
        if (worker.setPaused(true)) worker.NotifyWorkerState();
        return false;
    }

    Ref<Worker> worker_;
    msgfile file_;
    std::atomic<bool> stopped_{};
    corecritsec lock_;
    Condition changed_;
    bool woken_ = false;
};

}  // namespace

Ref<PersistentData> StartPersistentData(Worker& worker) {
    const auto data = makeRef<WPersistentData>(worker);
    return data->open() ? data : nullptr;
}

}  // namespace CORE
