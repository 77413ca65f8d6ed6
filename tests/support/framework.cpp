#include "tests/support/framework.h"

#include <relaymesh/ref.h>

namespace CORE {

void PrintTo(respType result, std::ostream* out) {
    for (const wchar_t letter : MessageHandler::respTypeName(result)) *out << static_cast<char>(letter);
}

}  // namespace CORE

namespace support {

using namespace CORE;

namespace {

/// Given to the worker as its extension, so that it lives exactly as long as any item can use it.
struct OwnedScript final : coreref, WorkerScript {
    explicit OwnedScript(WorkerScript script) : WorkerScript{std::move(script)} {}
};

class ScriptedItem final : public WorkItem {
public:
    explicit ScriptedItem(const WorkerScript& script) : script_{script} {}

    bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response) override {
        Call call{*this, hint, request, response};
        return script_.onMessage ? script_.onMessage(call) : WorkItem::MessageHandler(hint, request, response);
    }

    void BroadcastMsg(wstr& eventClass, wstr& eventName, PropertyBag& bag) override {
        if (script_.onBroadcast)
            script_.onBroadcast(eventClass, eventName, bag);
        else
            WorkItem::BroadcastMsg(eventClass, eventName, bag);
    }

    bool EvalItem(WorkItem* /*self*/, WorkItem* candidate) override {
        return script_.onEval && script_.onEval(*candidate);
    }

    void StateHandler(int state) override {
        if (script_.onState) script_.onState(*this, state);
    }

    void AbortHandler() override {
        if (script_.onAbort) script_.onAbort(*this);
    }

    void VisibilityHandler() override {
        if (script_.onVisibility) script_.onVisibility(*this);
    }

private:
    const WorkerScript& script_;
};

std::vector<uint8_t> bytesOf(const MsgBinary& binary) {
    return {binary.bytes().begin(), binary.bytes().end()};
}

MsgBinary borrow(const std::vector<uint8_t>& bytes) {
    return {bytes.data(), bytes.size(), false};
}

}  // namespace

RunningFramework::RunningFramework(const StartOptions& options) {
    Relaymesh::Start(options.callback, options.threads, options.name, options.flags, options.dispatchThreshold,
                     options.shareThreshold);
    if (options.ready) EXPECT_TRUE(Relaymesh::Ready());
}

RunningFramework::~RunningFramework() {
    Relaymesh::Shutdown();
}

PropertyBag bagOf(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> items) {
    PropertyBag bag;
    for (const auto& [name, value] : items) bag.add(name, value);
    return bag;
}

void addWorker(const wchar_t* name, Handler handler, unsigned long flags) {
    addScriptedWorker(name, {.onMessage = std::move(handler)}, flags);
}

void addScriptedWorker(const wchar_t* name, WorkerScript script, unsigned long flags) {
    const auto factory = [](void* owned) -> WorkItem* { return new ScriptedItem{*static_cast<OwnedScript*>(owned)}; };
    auto* owned = new OwnedScript{std::move(script)};
    mesh().AddWorkerEx(factory, owned, name, L"A test's worker", flags, owned);
}

bool echo(Call& call) {
    call.response = call.request;
    MsgBinary attachment;
    call.item.GetBinaryRequestData(attachment);
    call.item.SetBinaryResponseData(attachment);
    return true;
}

Answer ask(const wchar_t* queue, const wchar_t* hint, const PropertyBag& request, const SendOptions& options) {
    const auto onFragment = [](void* answer, wstr&, PropertyBag& fragment, MsgBinary*) {
        static_cast<Answer*>(answer)->fragments.push_back(fragment);
    };
    Answer answer;
    MsgBinary sent = borrow(options.attachment);
    MsgBinary received;
    answer.result = mesh().SendMsg(queue, hint, request, answer.bag, onFragment, &answer, options.channel,
                                   options.timeoutMs, nullptr, &sent, false, &received);
    answer.attachment = bytesOf(received);
    return answer;
}

struct Pending::State {
    Answer answer;
    Signal answered;
    std::shared_ptr<State> inFlight;  ///< The callbacks' own reference.
};

Pending::Pending(const wchar_t* queue, const wchar_t* hint, const PropertyBag& request, const SendOptions& options)
    : id_{MessageHandler::GenerateId()}, state_{std::make_shared<State>()} {
    const auto onFragment = [](void* state, wstr&, PropertyBag& fragment, MsgBinary*) {
        static_cast<State*>(state)->answer.fragments.push_back(fragment);
    };
    const auto onFinal = [](void* context, wstr&, respType result, PropertyBag& response, MsgBinary* binary) {
        const std::shared_ptr<State> state = std::move(static_cast<State*>(context)->inFlight);
        state->answer.result = result;
        state->answer.bag = response;
        if (binary) state->answer.attachment = bytesOf(*binary);
        state->answered.set();
    };
    state_->inFlight = state_;
    MsgBinary sent = borrow(options.attachment);
    mesh().SendAsyncMsg(queue, hint, request, onFinal, onFragment, state_.get(), options.channel, &sent, false, &id_);
}

Answer Pending::answer() const {
    return state_->answered.wait() ? state_->answer : Answer{};
}

bool Pending::isAnswered() const {
    return state_->answered.isSet();
}

void Pending::cancel() const {
    mesh().CancelMsg(id_);
}

}  // namespace support
