/// The states that the product's Windows services have reported: in the node manager all of them, in any other process
/// its own. An entry is a sub-bag of the framework's `savedServiceStates`, in the form in which it is also sent.
///
/// Any thread may call these. Each takes the plug-in lock, and what it returns shares nothing with the table.
#pragma once

#include <relaymesh/property_bag.h>

#include <optional>

namespace CORE::services {

inline constexpr wchar_t kName[] = L"Name";
inline constexpr wchar_t kState[] = L"State";
inline constexpr wchar_t kStopReason[] = L"StopReason";
inline constexpr wchar_t kPid[] = L"Pid";

enum class State { Absent, Starting, Ready, Stopping };

/// `Absent` for a word that names no state.
[[nodiscard]] State stateNamed(const wstr& word);

struct Report {
    wstr name;
    wstr stateWord;
    wstr stopReason;
    unsigned long pid = 0;  ///< Unless 0, the entry goes when this process ends.
};

/// Enters a report and wakes those whom it concerns. False when it says nothing new: the service stops, and was absent
/// or stopping before.
bool record(const Report& report);

[[nodiscard]] PropertyBag allEntries();
[[nodiscard]] std::optional<PropertyBag> entryOf(const wstr& name);
[[nodiscard]] State stateOf(const wstr& name);

/// Has `event` set when the service becomes ready, stops without having been ready, or goes. A service that is absent
/// is entered as starting. The event must stay open until `removeWaiter` has returned.
void addWaiter(const wstr& name, HANDLE event);
void removeWaiter(const wstr& name, HANDLE event);

/// At shutdown: ends the watch over the services' processes.
void stopProcessWatch();

}  // namespace CORE::services
