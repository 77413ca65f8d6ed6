/*
 * Runs a runnable on the current thread, with the fault translator and COM set up first, and turns
 * the exceptions that come out of it into error lines in the log.
 */
#include <relaymesh/corethread.h>

#include <relaymesh/coreexception.h>
#include <relaymesh/corelogger.h>

#include "libs/common/runtime/fault_guard.h"
#include "libs/common/runtime/hooks.h"

#include <objbase.h>

namespace CORE {

threadwrapper::~threadwrapper() {
    // Runnables that outlive the library's own wrapper never release it.
    if (this == threadwrapper_deconstructed) refCount_ = 1;
}

void threadwrapper::run(corerunnable* runnable) {
    if (g_runtimeHooks.installFaultTranslator) g_runtimeHooks.installFaultTranslator();
    static_cast<void>(CoInitializeEx(nullptr, COINIT_MULTITHREADED));

    // Looked up only when there is something to report.
    const auto name = [runnable] { return wstr::to_wstr(runnable->threadName()); };
    const auto reportUnknown = [&name] { corelogger::error(L"Runnable: %s EXCEPTION", name().c_str()); };
    try {
        // A true result means a fault that did not arrive as an exception, so there is no code to
        // log.
        if (guardFaults([runnable] { runnable->run(); })) reportUnknown();
    } catch (const unsigned code) {
        // A thrown `unsigned` is taken for the code of a structured exception.
        corelogger::error(L"Runnable: %s SEH EXCEPTION 0x%x", name().c_str(), code);
    } catch (const coreException& e) {
        corelogger::error(L"Runnable: %s EXCEPTION %s", name().c_str(), wstr(e).c_str());
    } catch (...) {
        reportUnknown();
    }
}

}  // namespace CORE
