/*
 * Keeps named settings in memory, each with a default, and refreshes them from one registry key.
 * `init` fills the entries, reads them once and may register the object with the watcher; `reload`
 * reads them again and passes differences to `changed`. Lookups answer from the entries under
 * `lock_`. The lock type also counts, per thread, how many settings locks are held.
 */
#include <relaymesh/sysconfig.h>

#include <algorithm>

namespace CORE {

namespace {

// One count for all `Lock` objects, so two nested locks make it 2. Being thread-local, it needs no
// protection of its own.
constinit thread_local int t_settingsLocksHeld = 0;

}  // namespace

void sysconfig::Lock::lock() {
    corecritsec::lock();
    ++t_settingsLocksHeld;
}

void sysconfig::Lock::unlock() {
    --t_settingsLocksHeld;
    corecritsec::unlock();
}

bool sysconfig::Lock::trylock() {
    // A failed attempt must leave the count alone, since no `unlock` will follow it.
    if (!corecritsec::trylock()) return false;
    ++t_settingsLocksHeld;
    return true;
}

bool sysconfig::Lock::anyHeldByThisThread() noexcept {
    return t_settingsLocksHeld > 0;
}

sysconfig::sysconfig() = default;

sysconfig::sysconfig(const wchar_t* keyPath, const corestrmap<wchar_t>& defaults, bool watch, bool policy) {
    sysconfig::init(keyPath, defaults, watch, policy);
}

sysconfig::~sysconfig() {
    sysconfig::cleanup();
}

void sysconfig::cleanup() {
    // The other way round, the watcher could take this for an object that has no named values.
    sysconfig_watch::remove(this);
    const coresync lock{lock_};
    entries_.clear();
}

void sysconfig::init(const wchar_t* keyPath, const corestrmap<wchar_t>& defaults, bool watch, bool policy) {
    // This makes a second `init` start afresh. It comes before the lock is taken, so that this
    // function does not hold `lock_` while the watcher removes the object.
    cleanup();  // NOLINT(clang-analyzer-optin.cplusplus.VirtualCall)
    {
        const coresync lock{lock_};
        policy_ = policy;
        keyPath_ = keyPath;
        // Each value starts as its default; the silent reload then replaces it without calling
        // `changed`.
        for (const auto& [name, value] : defaults) entries_.push_back({name, value, value});
        if (!entries_.empty()) reload(false);  // NOLINT(clang-analyzer-optin.cplusplus.VirtualCall)
    }
    // Registered last, with the entries filled and `lock_` released.
    if (watch) sysconfig_watch::add(this);
}

void sysconfig::reload(bool notify) {
    // `init` calls this with `lock_` held, so the lock must let the same thread in twice.
    const coresync lock{lock_};
    // By index and with copies, because `changed` may rebuild the entries.
    for (size_t i = 0; i < entries_.size(); ++i) {  // NOLINT(modernize-loop-convert)
        const wstr value = read(entries_[i]);
        // The new value is stored before `changed` runs, so code called from there already finds
        // it in the entry.
        const wstr previous = std::exchange(entries_[i].value, value);
        if (notify && value != previous) changed(entries_[i].name.copy(), value);
    }
}

void sysconfig::update() {
    reload(true);
}

wstr sysconfig::get(const wstr& name) {
    sysconfig_watch::changed(this);
    const coresync lock{lock_};
    const Entry* entry = find(name);
    // An unknown name gives an empty text, which callers cannot tell from an empty value.
    return entry ? entry->value : wstr();
}

bool sysconfig::getBool(const wstr& name) {
    return get(name).toBool();
}

int sysconfig::getInt(const wstr& name) {
    return get(name).toInt();
}

void sysconfig::changed(const wstr& name, const wstr& value) {
    const coresync lock{lock_};
    if (Entry* entry = find(name)) entry->value = value;
}

sysconfig::Entry* sysconfig::find(const wstr& name) {
    // The first match wins. The pointer is good only while `lock_` is held and the entries are not
    // rebuilt.
    const auto found = std::ranges::find_if(entries_, [&name](const Entry& entry) { return entry.name.equalsi(name); });
    return found == entries_.end() ? nullptr : &*found;
}

wstr sysconfig::read(const Entry& entry) const {
    const wstr path = keyPath_ + L"\\" + entry.name;
    return policy_ ? wstr::readRegistryPolicyOverride(path, entry.defaultValue.c_str())
                   : wstr::readRegistry(path, entry.defaultValue.c_str());
}

}  // namespace CORE
