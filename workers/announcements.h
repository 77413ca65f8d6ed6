/// Telling a node manager about the workers of this process, so that other processes can reach them through it.
/// Announcements are posts: nothing is retried before the next connection.
#pragma once

#include <relaymesh/channel_types.h>
#include <relaymesh/corestrvec.h>

namespace CORE {

class Worker;

/// Announces a worker that has just been added, if it asks for that and the node manager is connected.
void announceNewWorker(const Worker& worker);

/// After each connection to a node manager, this machine's or a `remote` one: announces the workers that ask for it.
void ReRegisterWorkers(MessageChannel& channel, bool remote);

/// Withdraws the worker from the node manager that it was last registered with.
void withdrawWorker(Worker& worker);

/// Passes a worker's new white list on to that node manager.
void announceWhiteList(const Worker& worker, const corestrvec<wchar_t>& operations);

/// Some channel is gone: no worker counts as registered until the next `ReRegisterWorkers`.
void forgetRegistrations();

}  // namespace CORE
