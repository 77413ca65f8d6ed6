/*
 * Spreads shared-memory channels over a small set of reader threads. Attaching wraps a channel in
 * a `channelInfo` and gives it to the least loaded thread or a new one; detaching takes it off and
 * may retire the last thread. The pool's lock guards the thread list, the threads' channel lists
 * and the counters, and the private helpers expect it to be held. Attaching, detaching and
 * compacting wake the threads concerned, so that they wait on their changed lists.
 */
#include "transports/shared_memory/reader_pool.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/log.h>

#include <algorithm>

namespace CORE {

constinit ProcessWide<readerPool> g_readerPool;

namespace {

/// While there are processors without a thread, a thread takes no more channels than this.
constexpr size_t kLightLoad = 8;

void readerPoolShutdown() {
    SysMessage(kDebug, L"%sgot rmx shutdown signal", readerPool::kPrefix);
    g_readerPool->stop();
}

void logFailure(const wchar_t* text) {
    SysMessage(kError, L"%s%s", readerPool::kPrefix, text);
}

/// False, after the line `failure` in the log, when `step` runs out of memory or handles.
template <class Step>
bool allocates(const wchar_t* failure, Step step) {
    // Only these two exceptions become false; others pass through to the caller.
    try {
        step();
        return true;
    } catch (const std::bad_alloc&) {
        logFailure(failure);
    } catch (const coreException&) {
        logFailure(failure);
    }
    return false;
}

}  // namespace

// Also false for a channel that is not a `SharedMemChannel`.
bool attachSharedMemReader(MessageChannel& channel, std::unique_ptr<MsgBinary> setupData) {
    auto* const shared = dynamic_cast<SharedMemChannel*>(&channel);
    return shared && g_readerPool->attach(*shared, std::move(setupData));
}

bool sharedReaderStatistics(const PropertyBag& /*request*/, PropertyBag& response) {
    g_readerPool->describe(response);
    return true;
}

bool readerPool::attach(SharedMemChannel& channel, std::unique_ptr<MsgBinary> setupData) {
    const Ref<shareConnection> connection = channel.sharedConnection();
    // Noted before `makeInfo` moves the pointer away. Set-up data does not come with a signal from
    // the peer, so the data event is set by hand below to get the reader going.
    const bool servedAtOnce = setupData != nullptr;
    Ref<channelInfo> info;
    const auto makeInfo = [&] { info = makeRef<channelInfo>(channel, connection, std::move(setupData)); };
    if (!connection || !allocates(L"channelInfo OutOfMem", makeInfo)) return false;

    const coresync hold{lock};
    // The order counts: `prepare()` creates the placeholder that `duplicateHandles()` copies, and
    // the handles must be there before a thread gets the channel to wait on.
    if (!prepare() || !info->duplicateHandles(placeholder_.get()) || !attachReaderToThread(info)) return false;
    // A close before now has signalled the data event too, but a reader of the negotiation may have taken that.
    if (servedAtOnce || info->isClosed()) SetEvent(info->dataEvent());
    channelsMax_ = std::max(channelsMax_, ++channels_);
    ++channelsTotal_;
    return true;
}

// Does its work on the first attach and costs little afterwards. A part that failed is tried again
// on the next call, and after `stop()` the exit callback is registered anew.
bool readerPool::prepare() {
    if (!placeholder_) {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        cores_ = system.dwNumberOfProcessors;
        // Manual-reset and unsignalled, and nothing here sets it, so it can fill a peer's place in
        // a wait without ending the wait.
        placeholder_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!placeholder_) logFailure(L"init OutOfMem");
    }
    // Refused while the threads are being shut down, when a new one would never be told to end.
    stopsAtShutdown_ = stopsAtShutdown_ || corerunnable_addExitCallback(readerPoolShutdown);
    return placeholder_ && stopsAtShutdown_;
}

bool readerPool::attachReaderToThread(const Ref<channelInfo>& info) {
    threadInfo* thread = leastLoadedThread();
    // With 4 processors and two threads holding 8 and 9 channels, the lesser load has reached 8
    // and a third thread is started; had it been 7, that thread would take the channel. Once there
    // is a thread for each processor, they fill up to `kMostChannels` before another one is added.
    if (!thread || (threads_.size() < cores_ && thread->channels.size() >= kLightLoad)) {
        thread = startSharedMemReaderThread();
        if (!thread) return false;
    }
    SysMessage(kDebug, L"%sreader 0x%p for channel 0x%p attaching to thread 0x%p handleCount %u", kPrefix, info.get(),
               info->channel(), thread, thread->handleCount());
    thread->channels.push_back(info);
    thread->wake();
    return true;
}

/// Among one thread for each processor, or else the first further one with room. Null when all are full.
threadInfo* readerPool::leastLoadedThread() const {
    threadInfo* best = nullptr;
    for (size_t i = 0; i < threads_.size() && (i < cores_ || !best); ++i) {
        const size_t load = threads_[i]->channels.size();
        // Starting from `kMostChannels` as the load to beat keeps full threads out. On a tie the
        // earlier thread stays.
        if (load < (best ? best->channels.size() : threadInfo::kMostChannels)) best = threads_[i].get();
    }
    return best;
}

threadInfo* readerPool::startSharedMemReaderThread() {
    Ref<threadInfo> thread;
    // Room in the list is reserved before the thread starts, so that the later `push_back()`
    // cannot fail and leave a running thread that the pool does not know.
    if (!allocates(L"threadInfo** OutOfMem", [&] { threads_.reserve(threads_.size() + 1); }) ||
        !allocates(L"threadInfo OutOfMem", [&] { thread = makeRef<threadInfo>(*this); })) {
        return nullptr;
    }
    if (!thread->start()) {
        logFailure(L"threadInfo NotRunning");
        return nullptr;
    }
    threads_.push_back(thread);
    threadsMax_ = std::max(threadsMax_, threads_.size());
    return thread.get();
}

// Null when the channel is on no listed thread, for example because it was detached or its thread
// has been retired.
threadInfo* readerPool::threadOf(const channelInfo& info) const {
    for (const Ref<threadInfo>& thread : threads_) {
        if (std::find(thread->channels.begin(), thread->channels.end(), &info) != thread->channels.end()) {
            return thread.get();
        }
    }
    return nullptr;
}

// For when the peer's process has become known: adds its handle and wakes the thread, which would
// otherwise go on waiting on the placeholder.
void readerPool::watchPeerOf(channelInfo& info) {
    const coresync hold{lock};
    info.duplicateHandles(placeholder_.get());
    if (threadInfo* const thread = threadOf(info)) thread->wake();
}

// A second call for the same channel finds no thread and returns false, so `channels_` goes down
// once. The pool's reference goes with the erase; a caller that still uses `info` needs its own.
bool readerPool::detachReaderFromThread(channelInfo& info) {
    const coresync hold{lock};
    threadInfo* const thread = threadOf(info);
    if (!thread) return false;

    SysMessage(kDebug, L"%sreader 0x%p for channel 0x%p detaching from thread 0x%p handleCount %u", kPrefix, &info,
               info.channel(), thread, thread->handleCount());
    std::erase(thread->channels, &info);
    --channels_;
    thread->wake();
    if (hasThreadToSpare()) compactReaderThread();
    return true;
}

/// The others must keep half a thread's room free, or the next few channels would start a thread again.
bool readerPool::hasThreadToSpare() const {
    const size_t load = threads_.size() > cores_ ? threadInfo::kMostChannels : kLightLoad;
    // With three threads, no more than the processors, the limit is 8 * 2 - 4 = 12: at 12 channels
    // one thread can go, at 13 all stay. The test for more than one thread comes first because the
    // unsigned subtraction would wrap with none.
    return threads_.size() > 1 && channels_ <= load * (threads_.size() - 1) - load / 2;
}

/// Spreads the channels of the last thread over the others and retires it.
void readerPool::compactReaderThread() {
    // This reference keeps the thread alive after `pop_back()`, as it is still woken at the end.
    const Ref<threadInfo> last = threads_.back();
    // Rounded up so that the others can take everything: 12 channels on three threads give 12 / 2
    // + 1 = 7, which is 14 places on the remaining two.
    const size_t target = channels_ / (threads_.size() - 1) + 1;
    if (target > threadInfo::kMostChannels) {
        SysMessage(kWarn, L"%sCOMPACT CALLED WHEN NOT NEEDED", kPrefix);
        return;
    }

    for (const Ref<threadInfo>& thread : std::span{threads_}.first(threads_.size() - 1)) {
        while (!last->channels.empty() && thread->channels.size() < target) {
            thread->channels.push_back(std::move(last->channels.back()));
            last->channels.pop_back();
        }
        thread->wake();
    }
    if (last->channels.empty()) {
        last->retiring = true;
        threads_.pop_back();
    } else {
        SysMessage(kWarn, L"%sCOMPACT THREAD %u, REMAINING handleCount %u", kPrefix,
                   static_cast<uint32_t>(threads_.size()), last->handleCount());
    }
    last->wake();
}

// Moves the channels of a thread that can no longer serve them. The exchange lets this happen
// once, and not for a thread already retired. The thread leaves the list first, so that no channel
// is attached to it again; the caller must hold a reference, as the list's own is gone by then.
// Channels with unusable handles, or for which no thread is found, stay with it and stay counted
// until `takeChannelsOf()`.
void readerPool::replace(threadInfo& broken) {
    const coresync hold{lock};
    if (std::exchange(broken.retiring, true)) return;
    std::erase(threads_, &broken);
    std::erase_if(broken.channels,
                  [this](const Ref<channelInfo>& info) { return info->canBeWaitedOn() && attachReaderToThread(info); });
}

ChannelList readerPool::takeChannelsOf(threadInfo& thread) {
    const coresync hold{lock};
    // List and count change together, so that a later detach of one of these channels finds no
    // thread and does not count it twice.
    channels_ -= thread.channels.size();
    return std::exchange(thread.channels, {});
}

void readerPool::stop() {
    const coresync hold{lock};
    // Makes the next attach register the exit callback again, which is refused while the shutdown
    // lasts.
    stopsAtShutdown_ = false;
    // The list is emptied, but each thread keeps its channels, and they remain in `channels_`
    // until taken off it.
    for (const Ref<threadInfo>& thread : std::exchange(threads_, {})) {
        thread->retiring = true;
        thread->wake();
    }
}

void readerPool::describe(PropertyBag& out) {
    const coresync hold{lock};
    const auto add = [&out](const wchar_t* name, size_t value) { out.addInt(name, static_cast<int>(value)); };
    // Before the first attach there is no placeholder, and the zero is all that is reported.
    if (!placeholder_) return add(L"Threads", 0);

    add(L"CoresToUse", cores_);
    add(L"Threads", threads_.size());
    add(L"Channels", channels_);
    for (size_t i = 0; i < threads_.size(); ++i) add(wstr{L"Thread-"} + wstr{i + 1}, threads_[i]->channels.size());
    add(L"ThreadsMax", threadsMax_);
    add(L"ChannelsMax", channelsMax_);
    out.addInt64(L"ChannelsTotal", channelsTotal_);
    // Counts the `channelInfo` objects alive, including those detached but still referenced, so it
    // can exceed `Channels`.
    out.addInt(L"ChannelInfoCount", channelInfo::channelInfoCount);
}

}  // namespace CORE
