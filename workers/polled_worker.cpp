#include <relaymesh/polled_worker.h>

#include "workers/worker_registry.h"

namespace CORE {

PolledWorker::~PolledWorker() {
    letGo();
}

void PolledWorker::notif() {}

bool PolledWorker::attach(const wchar_t* name) {
    Ref<Worker> worker = FindWorker(TextView<wchar_t>{name});
    if (!worker || !worker->isPolled()) return false;
    letGo();
    worker_ = worker.detach();
    worker_->attachPoller(this, [this] { notif(); });
    return true;
}

bool PolledWorker::poll(corecritsec* lock) {
    const auto worker = Ref<Worker>::share(worker_);  // The handler may destroy this poller.
    MessagePtr message = worker ? worker->takePolledMessage() : nullptr;
    if (!message) return false;
    if (lock) lock->unlock();
    worker->QueueHandler(std::move(message));
    return true;
}

void PolledWorker::letGo() {
    if (const auto worker = Ref<Worker>::adopt(std::exchange(worker_, nullptr))) worker->detachPoller(this);
}

}  // namespace CORE
