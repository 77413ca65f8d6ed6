#include <relaymesh/message_filter.h>

#include <iterator>

#include "libs/common/runtime/module_lifetime.h"
#include "messaging/filters/filter_registry.h"
#include "messaging/handler/message_handler_int.h"

namespace CORE {
namespace {

/// The handler closes first, which frees a callback that is waiting for a response.
void withdraw(MessageHandlerInt& handler, FilterRecord& record) {
    if (mustNotWait()) return;
    handler.Close();
    g_filters->remove(record);
}

}  // namespace

MessageFilter::MessageFilter(const wstr& queueSpec, const wstr& hintSpec, priority rank, bool routed) {
    auto record = makeRef<FilterRecord>(*this, g_filters->nextName(rank), queueSpec, hintSpec, routed);
    get_pinth()->setFilterName(record->name);
    record_ = record.get();
    g_filters->add(*record);
    record_->AddRef();
}

MessageFilter::~MessageFilter() {
    withdraw(*get_pinth(), *record_);
    record_->Release();
}

long MessageFilter::AddRef() {
    return addRefTo(refCount_);
}

long MessageFilter::Release() {
    if (const long left = dropRefFrom(refCount_)) return left;
    // Not left to the destructor: a running callback still needs the derived object.
    withdraw(*get_pinth(), *record_);
    delete this;
    return 0;
}

// The two callbacks have bodies because other threads reach a filter before its derived part has been constructed.

void MessageFilter::onRequest(wstr&, wstr&, PropertyBag&, MsgBinary*, MessageChannel*&, bool, msgtype) {}

void MessageFilter::onResponse(wstr&, wstr&, respType, PropertyBag&, MsgBinary*, bool, PropertyBag*, msgtype) {}

wstr MessageFilter::msgTypeName(msgtype direction) {
    constexpr const wchar_t* kNames[] = {L"LocalToLocal", L"LocalToRemote", L"RemoteToLocal", L"bypassRouted"};
    const auto index = static_cast<size_t>(direction);
    return index < std::size(kNames) ? kNames[index] : L"<UNKNOWN>";
}

}  // namespace CORE
