#pragma once

namespace CORE {

/// Starts the thread that keeps the session channel open until the framework stops: to the node manager or to the
/// client's server, as the start flags say. After each connection it announces this process's workers and service
/// states again, and it raises the connection callbacks for that channel.
void startNodeManagerWatcher();

}  // namespace CORE
