/* The flat interface: the library for programs written in C, or built with another compiler. Valid C and C++.
 *
 * Texts are UTF-16 and end with a zero; a null text is an empty one. Truth values are ints. Where a function "throws",
 * a C++ exception reaches the caller, which ends a C program: these are mistakes of use, such as a bad index.
 *
 * Ownership: whatever is passed in is borrowed for the call. What comes back is of three kinds.
 *   wchar_t*, void*       The caller's; free it with rmx_free.
 *   const wchar_t*        Lent by the bag, request or worker that it lies in; never freed.
 *   a handle              Carries one reference for the caller, unless it is said to be lent.
 * Threading: one thread starts and ends the interface; everything else may be called from any. A bag has no lock of its
 * own. Callbacks run on the library's threads, except those of polled workers and of requests in poll mode, which run
 * inside rmx_workerPoll. What a callback is given is lent until it returns.
 *
 * Layer: workers
 */
#pragma once

#include <relaymesh/api.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace CORE {
class PropertyBag;
class MessageChannel;
class WorkItem;
class corecritsec;
class coreevent;
}  // namespace CORE

using RmxBag = CORE::PropertyBag;
using RmxChannel = CORE::MessageChannel;
using RmxItem = CORE::WorkItem;
using RmxLock = CORE::corecritsec;
using RmxWaitHandle = CORE::coreevent;

extern "C" {
#else
typedef struct RmxBag RmxBag;
typedef struct RmxChannel RmxChannel;
typedef struct RmxItem RmxItem;
typedef struct RmxLock RmxLock;
typedef struct RmxWaitHandle RmxWaitHandle;
#endif

/* The result of a request. Above RMX_ERROR the response holds only "ErrorText", with the result's name. */
enum {
    RMX_OK,
    RMX_ERROR,
    RMX_ROUTING_FAILED,
    RMX_NO_QUEUE_HANDLER,
    RMX_NOT_AUTHORIZED,
    RMX_TIMEOUT,
    RMX_CANCELLED,
    RMX_SHUTTING_DOWN,
    RMX_QUEUE_PAUSED,
    RMX_SIZE_TOO_BIG,
    RMX_SYSTEM_BUSY
};

/* The commonest flags; <relaymesh/start_flags.h> and <relaymesh/work_item.h> describe them all. */
enum { RMX_START_SESSION_SIDE = 0x1000 };
enum { RMX_WORKER_SERIAL = 0x1, RMX_WORKER_POLLED = 0x2, RMX_WORKER_PERSISTENT = 0x4, RMX_WORKER_ANNOUNCED = 0x20 };

/* ---- Start, end and threads ---- */

typedef void (*CapiChannelCallback)(unsigned type, bool incoming, bool local, const wchar_t* peerName, bool connected,
                                    RmxChannel* channel);
typedef unsigned long (*RunThreadFunction)(void* argument);

/* Starts a plain client with one dispatch thread. Once; again it does nothing. */
RMX_API void rmx_capi_init(void);

/* Starts with threads, a name and start flags. Throws when the interface is started already. */
RMX_API void rmx_capi_init_ex(CapiChannelCallback callback, int numThreads, const wchar_t* name, unsigned long flags);

/* Shuts down and waits for the library's threads, those of rmx_run too. It can then be started again. */
RMX_API void rmx_capi_exit(void);

/* Calls `function` on a new thread; false when none could be started. */
RMX_API int rmx_run(const char* threadName, RunThreadFunction function, void* argument);

/* ---- Workers ---- */

/* Serves one request or post; nonzero answers Ok, zero Error. An attachment for the answer comes from rmx_malloc and
 * belongs to the library once the callback returns, whatever it returns. `*takeResponse` saves copying it. */
typedef int (*WorkerRequestCallback)(RmxItem* item, const wchar_t* hint, RmxBag* request, const void* data, size_t size,
                                     RmxBag* response, void** responseData, size_t* responseSize);
typedef int (*WorkerRequestCallbackEx)(void* context, RmxItem* item, const wchar_t* hint, RmxBag* request,
                                       const void* data, size_t size, RmxBag* response, void** responseData,
                                       size_t* responseSize, int* takeResponse);

typedef void (*WorkerBroadcastCallback)(RmxItem* item, const wchar_t* eventClass, const wchar_t* eventName,
                                        RmxBag* bag);
typedef void (*WorkerBroadcastCallbackEx)(void* context, RmxItem* item, const wchar_t* eventClass,
                                          const wchar_t* eventName, RmxBag* bag);

/* A pending request was cancelled, or its worker stops, which then waits until the request has been ended. */
typedef void (*WorkerAbortCallback)(RmxItem* item);
typedef void (*WorkerAbortCallbackEx)(void* context, RmxItem* item);

/* There is something to poll for. It runs on any thread and should only wake the one that polls. */
typedef void (*PollNotifyCallback)(const wchar_t* name);

/* Offers a queue; false for a missing or taken name. Any callback may be null; requests are then answered Error. */
RMX_API int rmx_addWorker(unsigned long flags, const wchar_t* name, const wchar_t* description,
                          WorkerRequestCallback request, WorkerBroadcastCallback broadcast, WorkerAbortCallback abort);
RMX_API int rmx_addWorkerEx(unsigned long flags, const wchar_t* name, const wchar_t* description,
                            WorkerRequestCallbackEx request, WorkerBroadcastCallbackEx broadcast,
                            WorkerAbortCallbackEx abort, void* context);
RMX_API void rmx_removeWorker(const wchar_t* name);

/* Handles one poll-mode answer or else one message of the polled worker `name`, or of any when that is null. False when
 * nothing was waiting. After a notification, poll until it is false. */
RMX_API int rmx_workerPoll(const wchar_t* name);
RMX_API void rmx_workerPollNotif(PollNotifyCallback callback);

/* ---- Answering. An item is lent until its callback returns or, once pending, until its request is ended ---- */

/* These lend parts of the request and the worker's name. Without a request the outputs are left alone. */
RMX_API const wchar_t* rmx_msgGetDetails(RmxItem* item, const wchar_t** hint, RmxBag** bag, const void** data,
                                         size_t* size);
RMX_API const wchar_t* rmx_msgOperationName(RmxItem* item);
RMX_API RmxBag* rmx_msgParameterBag(RmxItem* item);
RMX_API const wchar_t* rmx_msgServiceName(RmxItem* item);

RMX_API int rmx_msgIsAborted(RmxItem* item);

/* Holds the request open after the callback has returned, until one of the next two functions ends it. */
RMX_API int rmx_msgMarkPending(RmxItem* item);
RMX_API void rmx_msgUnmarkPending(RmxItem* item);

/* `data` stays the caller's and is sent only with success. With `take`, bytes of the request's own attachment go back
 * without a copy where that is possible. */
RMX_API void rmx_msgSendResponse(RmxItem* item, int success, RmxBag* response, const void* data, size_t size, int take);
RMX_API void rmx_msgSendResponseFragment(RmxItem* item, RmxBag* bag, const void* data, size_t size, int take);

/* ---- Sending. A null bag is an empty one, and a null channel lets the queue's name choose the way. The bag and `data`
 * stay the caller's, whatever `take` is, and are free again when the call returns ---- */

/* Setting `*take` makes `data` the callback's, to be freed with rmx_free. */
typedef void (*AsyncFinalCallback)(void* context, int result, RmxBag* bag, void* data, size_t size, int* take);
typedef void (*AsyncFragmentCallback)(void* context, RmxBag* bag, void* data, size_t size, int* take);

RMX_API int rmx_sendMsg(const wchar_t* queue, const wchar_t* hint, RmxBag* request, RmxBag* response,
                        RmxChannel* channel);

/* A `timeoutMs` of 0 is no limit; setting `abortHandle` gives RMX_TIMEOUT. With RMX_OK and RMX_ERROR `*responseData` is
 * the answer's attachment, for the caller to free. */
RMX_API int rmx_sendMsgEx(const wchar_t* queue, const wchar_t* hint, RmxBag* request, RmxBag* response,
                          RmxChannel* channel, AsyncFragmentCallback fragment, void* fragmentContext,
                          unsigned long timeoutMs, HANDLE abortHandle, const void* data, size_t size, int take,
                          void** responseData, size_t* responseSize, const wchar_t* messageId);

/* `final` is required, and called once. With `pollMode` the answers wait for rmx_workerPoll. A request that
 * finds the library stopped ends at once, and one that is still open in rmx_capi_exit there: RMX_SHUTTING_DOWN. */
RMX_API void rmx_sendAsyncMsg(const wchar_t* queue, const wchar_t* hint, RmxBag* bag, RmxChannel* channel,
                              AsyncFinalCallback final, AsyncFragmentCallback fragment, void* context, const void* data,
                              size_t size, int take, const wchar_t* messageId, int pollMode);

RMX_API void rmx_postMsg(const wchar_t* queue, const wchar_t* hint, RmxBag* bag, RmxChannel* channel);
RMX_API void rmx_postMsgEx(const wchar_t* queue, const wchar_t* hint, RmxBag* bag, RmxChannel* channel,
                           const void* data, size_t size, int take);

/* Adds the class and the name to `bag`. */
RMX_API void rmx_broadcast(const wchar_t* eventClass, const wchar_t* eventName, RmxBag* bag, RmxChannel* channel);

RMX_API wchar_t* rmx_newMessageId(void);

/* ---- Channels. A connect gives null when it fails; those to the node manager call rmx_capi_init first ---- */

RMX_API RmxChannel* rmx_connect_qvnd_sharedmem(void);
RMX_API RmxChannel* rmx_connect_client_sharedmem(void);
RMX_API RmxChannel* rmx_connect_qvcl_sharedmem(void);

/* To the configured port of `host`, or of this computer when that is empty. */
RMX_API RmxChannel* rmx_connect_qvnd_socket(const wchar_t* host, const wchar_t* domain);
RMX_API RmxChannel* rmx_connect_qvnd_socket_as_user(const wchar_t* host, const wchar_t* domain, const wchar_t* user,
                                                    const wchar_t* credential);

RMX_API void rmx_channelAddRef(RmxChannel* channel);
RMX_API void rmx_channelRelease(RmxChannel* channel);

/* Closes the channel and gives up the caller's reference, as Relaymesh::CloseChannel does. */
RMX_API void rmx_close(RmxChannel* channel);

/* ---- Bags: ordered items whose names ignore case and may repeat ---- */

/* Null when memory is short. */
RMX_API RmxBag* rmx_bagAlloc(void);
RMX_API void rmx_bagAddRef(RmxBag* bag);
RMX_API void rmx_bagRelease(RmxBag* bag);

/* `bag` shares the items of `other`, or gets a deep copy of them. */
RMX_API void rmx_bagAttach(RmxBag* bag, RmxBag* other);
RMX_API void rmx_bagCopy(RmxBag* bag, RmxBag* other);

RMX_API void rmx_bagClear(RmxBag* bag);
RMX_API size_t rmx_bagSize(RmxBag* bag);
RMX_API int rmx_bagContains(RmxBag* bag, const wchar_t* name);
RMX_API int rmx_bagIsBag(RmxBag* bag, const wchar_t* name);

/* Append an item. A sub-bag is shared, not copied. rmx_bagAddBOOL stores the number. */
RMX_API void rmx_bagAdd(RmxBag* bag, const wchar_t* name, const wchar_t* value);
RMX_API void rmx_bagAddBOOL(RmxBag* bag, const wchar_t* name, int value);
RMX_API void rmx_bagAddInt(RmxBag* bag, const wchar_t* name, int value);
RMX_API void rmx_bagAddInt64(RmxBag* bag, const wchar_t* name, int64_t value);
RMX_API void rmx_bagAddULong(RmxBag* bag, const wchar_t* name, unsigned long value);
RMX_API void rmx_bagAddBag(RmxBag* bag, const wchar_t* name, RmxBag* sub);

/* Replace the first item of that name, or append. rmx_bagSetBOOL stores "true" or "false". */
RMX_API void rmx_bagSet(RmxBag* bag, const wchar_t* name, const wchar_t* value);
RMX_API void rmx_bagSetBOOL(RmxBag* bag, const wchar_t* name, int value);
RMX_API void rmx_bagSetInt(RmxBag* bag, const wchar_t* name, int value);
RMX_API void rmx_bagSetInt64(RmxBag* bag, const wchar_t* name, int64_t value);
RMX_API void rmx_bagSetULong(RmxBag* bag, const wchar_t* name, unsigned long value);
RMX_API void rmx_bagSetBag(RmxBag* bag, const wchar_t* name, RmxBag* sub);

/* Read the first item of that name. A missing one gives an empty text, 0 or a new empty bag. A lent text is valid until
 * its item changes. */
RMX_API const wchar_t* rmx_bagGet(RmxBag* bag, const wchar_t* name);
RMX_API wchar_t* rmx_bagGetDUP(RmxBag* bag, const wchar_t* name);
RMX_API int rmx_bagGetBOOL(RmxBag* bag, const wchar_t* name);
RMX_API int rmx_bagGetInt(RmxBag* bag, const wchar_t* name);
RMX_API int64_t rmx_bagGetInt64(RmxBag* bag, const wchar_t* name);
RMX_API unsigned long rmx_bagGetULong(RmxBag* bag, const wchar_t* name);
RMX_API RmxBag* rmx_bagGetBag(RmxBag* bag, const wchar_t* name);

/* Walk the items of one name, from `start` 0. They give the next `start`, or 0 and a null output at the end. The output
 * is the caller's. */
RMX_API size_t rmx_bagGetNext(RmxBag* bag, const wchar_t* name, wchar_t** value, size_t start);
RMX_API size_t rmx_bagGetNextBag(RmxBag* bag, const wchar_t* name, RmxBag** sub, size_t start);

RMX_API void rmx_bagRemove(RmxBag* bag, const wchar_t* name);
RMX_API void rmx_bagRemoveAll(RmxBag* bag, const wchar_t* name);

/* By position. They throw for an index that is not below rmx_bagSize, and for the value of a sub-bag. */
RMX_API int rmx_bagIsBagIndex(RmxBag* bag, size_t index);
RMX_API const wchar_t* rmx_bagGetIndex(RmxBag* bag, size_t index);
RMX_API wchar_t* rmx_bagGetIndexDUP(RmxBag* bag, size_t index);
RMX_API const wchar_t* rmx_bagGetName(RmxBag* bag, size_t index);
RMX_API wchar_t* rmx_bagGetNameDUP(RmxBag* bag, size_t index);
RMX_API int rmx_bagGetBOOLIndex(RmxBag* bag, size_t index);
RMX_API int rmx_bagGetIntIndex(RmxBag* bag, size_t index);
RMX_API int64_t rmx_bagGetInt64Index(RmxBag* bag, size_t index);
RMX_API unsigned long rmx_bagGetULongIndex(RmxBag* bag, size_t index);
RMX_API RmxBag* rmx_bagGetBagIndex(RmxBag* bag, size_t index);
RMX_API void rmx_bagRemoveIndex(RmxBag* bag, size_t index);

/* A failure is a bag that holds only "ErrorCode" and "ErrorText". A text without a code reads as 0xFFFFFFFF. */
RMX_API void rmx_bagSetError(RmxBag* bag, unsigned long code, const wchar_t* text);
RMX_API void rmx_bagSetErrorText(RmxBag* bag, const wchar_t* text);
RMX_API unsigned long rmx_bagGetError(RmxBag* bag);
RMX_API wchar_t* rmx_bagGetErrorText(RmxBag* bag);
RMX_API wchar_t* rmx_bagFormatError(RmxBag* bag);

/* One line for each item; empty for a null bag. */
RMX_API wchar_t* rmx_bagFlatten(RmxBag* bag);

/* ---- Locks, which are recursive, and wait handles, which one wait resets ---- */

/* Null when memory is short. rmx_getWaitHandle throws when Windows refuses the event. */
RMX_API RmxLock* rmx_getLock(void);
RMX_API RmxWaitHandle* rmx_getWaitHandle(void);
RMX_API void rmx_releaseLock(RmxLock* lock);
RMX_API void rmx_releaseWaitHandle(RmxWaitHandle* handle);

/* Enter and leave an RmxLock, or wait for and signal an RmxWaitHandle. */
RMX_API void rmx_lock(void* lockOrWaitHandle);
RMX_API void rmx_unlock(void* lockOrWaitHandle);

RMX_API void rmx_waitSignal(RmxWaitHandle* handle);

/* True when `handle` was signalled within `ms`, or before `other`. */
RMX_API int rmx_wait(RmxWaitHandle* handle, unsigned long ms);
RMX_API int rmx_waitEx(RmxWaitHandle* handle, RmxWaitHandle* other);

/* ---- The library's heap, texts and the log ---- */

RMX_API void* rmx_malloc(size_t size);
RMX_API void* rmx_calloc(size_t count, size_t size);
RMX_API void* rmx_realloc(void* block, size_t size);
RMX_API void rmx_free(void* block);

/* Null for a null text, and when memory is short. */
RMX_API wchar_t* rmx_strdup(const wchar_t* text);

/* By code units; rmx_strcmp gives -1, 0 or 1. */
RMX_API int rmx_strcmp(const wchar_t* a, const wchar_t* b);
RMX_API int rmx_stricmp(const wchar_t* a, const wchar_t* b);

/* In the pattern a star stands for any run of characters and a question mark for one. */
RMX_API int rmx_wildMatch(const wchar_t* text, const wchar_t* pattern, int caseSensitive);

/* Levels run from 0, trace, to 5, fatal. In the format %s takes wide text; rmx_sysmsg_ext logs its text as it is. */
RMX_API void rmx_sysmsg(int level, const wchar_t* format, ...);
RMX_API void rmx_sysmsg_ext(int level, const wchar_t* text);

#ifdef __cplusplus
}
#endif
