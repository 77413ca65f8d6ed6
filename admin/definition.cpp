#include "admin/definition.h"

#include "admin/system_operations.h"
#include "build_version.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

/// Tools show this list as it is. "MsgTrace" and "Users" are in it although the library serves neither.
constexpr OperationDescription kSystemOperations[] = {
    {L"AddWorker", L"Add a new remote service with 'Name' and 'Description'"},
    {L"Channels", L"Returns a list of active framework channels"},
    {L"Definition", L"Returns service information, description, version and supported operations"},
    {L"Diag", L"Returns Relaymesh diagnostic information"},
    {L"GetRelaymeshVersion", L"Returns current framework version"},
    {L"GetSocketPort", L"Returns the framework listener socket port"},
    {L"IsPluginLoaded", L"Check if 'FileName' is loaded as a Plugin"},
    {L"IsWorkerInstalled", L"Check if service 'QueueName' is installed, optional wait for 'Timeout' millisecs"},
    {L"List", L"Returns a list of installed services"},
    {L"LoadPlugin", L"Load a plugin by 'FileName' with optional 'Params'"},
    {L"MsgTrace", L"Uses 'Enabled' flag to enable/disable channel message trace"},
    {L"PauseWorker", L"Temporarily stop a service 'QueueName' from receiving requests"},
    {L"Plugins", L"Returns a list of loaded plugins"},
    {L"QueryWorker", L"Query remote/pid/exe/flags of a registered worker by 'QueueName'"},
    {L"RemoveWorker", L"Removes a registered remote worker by 'Name'"},
    {L"ResetTranslator", L"Clears all loaded languages"},
    {L"ResumeWorker", L"Resume a paused service 'QueueName'"},
    {L"Shutdown", L"Shutdown of a program that allows user initiated shutdown"},
    {L"SetLangId", L"Set the 'LangId' resource to use"},
    {L"test", L"Some test, currently returns operation List as fragment and final response"},
    {L"UnloadPlugin", L"Unload the loaded plugin 'FileName'"},
    {L"Users", L"Returns a list of user session's for a Pelm Agent"},
};

wstr buildVersion() {
    return wstr::printf(L"%d.%d.%d build-%d", RMX_VERSION_MAJOR, RMX_VERSION_MINOR, RMX_VERSION_PATCH,
                        RMX_VERSION_BUILD);
}

}  // namespace

void describeQueue(PropertyBag& definition, const wchar_t* name, const wchar_t* description) {
    definition.set(L"Name", name);
    definition.set(L"Desc", description);
    definition.set(L"Version", buildVersion());
}

void describeOperations(PropertyBag& definition, std::span<const OperationDescription> operations) {
    PropertyBag described;
    for (const auto& [name, text] : operations) described.add(name, text);
    definition.setBag(L"Operations", described, /*copy=*/false);
}

bool operation::getRelaymeshVersion(const SystemCall& call) {
    call.response.set(L"version", buildVersion());
    return true;
}

bool operation::definition(const SystemCall& call) {
    describeQueue(call.response, kSystemQueue, kSystemQueueDescription);
    call.response.setInt(L"VersionMajor", RMX_VERSION_MAJOR);
    call.response.setInt(L"VersionMinor", RMX_VERSION_MINOR);
    call.response.setInt(L"VersionRevision", RMX_VERSION_PATCH);
    call.response.setInt(L"VersionBuild", RMX_VERSION_BUILD);
    call.response.set(L"VersionReleaseType", L"release");
    describeOperations(call.response, kSystemOperations);
    return true;
}

}  // namespace CORE
