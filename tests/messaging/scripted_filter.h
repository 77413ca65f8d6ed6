#pragma once

#include <relaymesh/message_filter.h>
#include <relaymesh/ref.h>

#include <functional>

namespace support {

/// A filter made from lambdas.
class ScriptedFilter final : public CORE::MessageFilter {
public:
    struct Request {
        MessageFilter& filter;
        CORE::wstr& target;
        CORE::wstr& hint;
        CORE::PropertyBag& bag;
        CORE::MsgBinary& attachment;
        bool wantsResponse;
        msgtype direction;
        CORE::MessageChannel*& arrival;
    };

    struct Response {
        CORE::wstr& queue;
        CORE::wstr& hint;
        respType result;
        CORE::PropertyBag& bag;
        CORE::MsgBinary& attachment;
        bool final;
        CORE::PropertyBag* context;
        msgtype direction;
    };

    struct Script {
        const wchar_t* queue = L"*";
        const wchar_t* hint = L"*";
        priority rank = Normal;
        bool routed = false;
        std::function<void(Request&)> onRequest = [](Request& request) { request.filter.wantResponse(); };
        std::function<void(Response&)> onResponse = [](Response&) {};
    };

    explicit ScriptedFilter(Script script)
        : MessageFilter{script.queue, script.hint, script.rank, script.routed}, script_{std::move(script)} {}

    void onRequest(CORE::wstr& target, CORE::wstr& hint, CORE::PropertyBag& bag, CORE::MsgBinary* attachment,
                   CORE::MessageChannel*& arrivalChannel, bool wantsResponse, msgtype direction) override {
        Request request{*this, target, hint, bag, *attachment, wantsResponse, direction, arrivalChannel};
        script_.onRequest(request);
    }

    void onResponse(CORE::wstr& queue, CORE::wstr& hint, respType result, CORE::PropertyBag& bag,
                    CORE::MsgBinary* attachment, bool final, CORE::PropertyBag* context, msgtype direction) override {
        Response response{queue, hint, result, bag, *attachment, final, context, direction};
        script_.onResponse(response);
    }

private:
    const Script script_;
};

inline CORE::Ref<ScriptedFilter> addFilter(ScriptedFilter::Script script) {
    return CORE::makeRef<ScriptedFilter>(std::move(script));
}

}  // namespace support
