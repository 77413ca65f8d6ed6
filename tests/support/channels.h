// Holding a channel that a connect has returned, and trying what it reaches.
#pragma once

#include <memory>

#include "tests/support/framework.h"

namespace support {

/// Holds one reference on a channel; null when there is none.
using Channel = std::shared_ptr<CORE::MessageChannel>;

/// Takes over the reference of a connect. The channel is closed when the last copy goes.
Channel closing(CORE::MessageChannel* channel);

/// What an empty request over the channel ends with; RoutingFailed without a channel.
CORE::respType reach(const Channel& channel, const wchar_t* queue, const wchar_t* hint = L"Test");

/// Whether so many bytes, no two blocks of which are alike, come back from `queue` unchanged.
testing::AssertionResult echoes(const Channel& channel, const wchar_t* queue, size_t size);

}  // namespace support
