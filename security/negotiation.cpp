/*
 * Holds the version and marker rules that client and server apply alike to each other's tokens;
 * only checkMajorVersion reports a failure itself, the others leave that to their callers.
 */
#include "security/negotiation.h"

#include <algorithm>
#include <cstdlib>

// Declared by <stdlib.h> only under _CRT_RAND_S, which would have to precede the precompiled header.
extern "C" _CRTIMP errno_t __cdecl rand_s(unsigned int* value);

namespace CORE {

uint32_t agreedMinor(const PropertyBag& firstToken) {
    // A peer at 12 gives 9, one at 5 gives 5, and one that sends no minor gives 0.
    return std::min(numberItem(firstToken, item::kMinorVersion), kProtocolMinor);
}

uint32_t newAuthMarker() {
    unsigned int marker = 0;
    return rand_s(&marker) == 0 ? marker : static_cast<uint32_t>(std::rand());
}

bool echoesMarker(const PropertyBag& token, const wchar_t* name, uint32_t marker) {
    const uint32_t echo = numberItem(token, name);
    return echo == 0 || echo == marker;
}

bool NegotiationStep::checkMajorVersion(const PropertyBag& firstToken) const {
    const uint32_t major = numberItem(firstToken, item::kMajorVersion);
    return major == kProtocolMajor ||
           fail(channelErrorTypes::rmxVersion, kInfo,
                L"Authentication negotiate major version diff, mine=%u, remote=%u", kProtocolMajor, major);
}

}  // namespace CORE
