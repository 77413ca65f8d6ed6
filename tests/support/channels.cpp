#include "tests/support/channels.h"

#include <random>

namespace support {

using CORE::respType;

Channel closing(CORE::MessageChannel* channel) {
    return {channel, [](CORE::MessageChannel* open) { mesh().CloseChannel(open); }};
}

respType reach(const Channel& channel, const wchar_t* queue, const wchar_t* hint) {
    return channel ? ask(queue, hint, {}, {.channel = channel.get()}).result : respType::RoutingFailed;
}

testing::AssertionResult echoes(const Channel& channel, const wchar_t* queue, size_t size) {
    if (!channel) return testing::AssertionFailure() << "no channel";
    std::vector<uint8_t> bytes(size);
    std::ranges::generate(bytes, std::minstd_rand{static_cast<unsigned>(size)});
    const Answer answer = ask(queue, L"Echo", {}, {.channel = channel.get(), .attachment = bytes});
    if (answer.result == respType::Ok && answer.attachment == bytes) return testing::AssertionSuccess();
    return testing::AssertionFailure() << size << " bytes: " << testing::PrintToString(answer.result) << ", "
                                       << answer.attachment.size() << " came back";
}

}  // namespace support
