#include "workers/worker_map.h"

namespace CORE {

std::wstring_view withoutSessionId(std::wstring_view name) {
    return name.substr(0, name.find_last_not_of(L"0123456789") + 1);
}

Worker* WorkerMap::named(std::wstring_view name) const {
    if (const auto spelt = bySpelling_.find(name); spelt != bySpelling_.end()) return spelt->second;
    const auto collated = byName_.find(name);
    return collated == byName_.end() ? nullptr : collated->second.get();
}

Worker* WorkerMap::find(std::wstring_view name) const {
    if (Worker* worker = named(name)) return worker;
    const std::wstring_view plainName = withoutSessionId(name);
    if (plainName.empty() || plainName.size() == name.size()) return nullptr;
    Worker* worker = named(plainName);
    return worker && worker->hasAny(kWorkerPerSession) ? worker : nullptr;
}

void WorkerMap::insert(Ref<Worker> worker) {
    Worker& added = *worker;
    byName_.emplace(added.name().view(), std::move(worker));
    bySpelling_.emplace(added.name().view(), &added);
}

void WorkerMap::erase(const Worker& worker) {
    bySpelling_.erase(worker.name().view());
    byName_.erase(worker.name().view());
}

std::vector<Ref<Worker>> WorkerMap::all() const {
    std::vector<Ref<Worker>> workers;
    workers.reserve(byName_.size());
    for (const auto& [name, worker] : byName_) workers.push_back(worker);
    return workers;
}

}  // namespace CORE
