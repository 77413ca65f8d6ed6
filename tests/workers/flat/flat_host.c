/* A host written in C. It runs the scenario that its argument names, and prints the first check that fails. */
#include <relaymesh/rmx.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CHECK(holds) ((holds) ? (void)0 : (printf("line %d: %s\n", __LINE__, #holds), exit(1)))
#define DEADLINE_MS 30000

static DWORD mainThread;
static RmxWaitHandle* pollable;
static RmxWaitHandle* reached;

static int is(const wchar_t* text, const wchar_t* expected) {
    return rmx_strcmp(text, expected) == 0;
}

static int wasAndFreed(wchar_t* text, const wchar_t* expected) {
    const int same = text && is(text, expected);
    rmx_free(text);
    return same;
}

static void bags(void) {
    RmxBag *bag = rmx_bagAlloc(), *sub = rmx_bagAlloc(), *found;
    wchar_t* value;
    size_t next;

    rmx_bagAddBOOL(bag, L"x", 5);
    rmx_bagSetBOOL(bag, L"y", 5);
    rmx_bagAddULong(bag, L"X", 4000000000ul);
    rmx_bagAddBag(bag, L"sub", sub);
    rmx_bagSetInt64(sub, L"n", -5000000000);
    CHECK(is(rmx_bagGet(bag, L"X"), L"5") && is(rmx_bagGetIndex(bag, 1), L"true") && rmx_bagGetBOOL(bag, L"x"));
    CHECK(rmx_bagGetULongIndex(bag, 2) == 4000000000ul && rmx_bagIsBagIndex(bag, 3));
    CHECK(is(rmx_bagGet(bag, L"sub"), L"") && wasAndFreed(rmx_bagGetDUP(bag, L"missing"), L""));

    CHECK((next = rmx_bagGetNext(bag, L"x", &value, 0)) == 1 && wasAndFreed(value, L"5"));
    CHECK((next = rmx_bagGetNext(bag, L"x", &value, next)) == 3 && wasAndFreed(value, L"4000000000"));
    CHECK(rmx_bagGetNext(bag, L"x", &value, next) == 0 && value == NULL);

    CHECK(rmx_bagGetNextBag(bag, L"sub", &found, 0) == 4 && rmx_bagGetInt64(found, L"n") == -5000000000);
    rmx_bagRelease(found);
    found = rmx_bagGetBag(bag, L"y");
    rmx_bagAdd(found, L"not", L"connected");
    CHECK(is(rmx_bagGet(bag, L"y"), L"true"));

    rmx_bagRemoveAll(bag, L"x");
    CHECK(rmx_bagSize(bag) == 2);
    rmx_bagSetErrorText(bag, L"no");
    CHECK(rmx_bagGetError(bag) == 0xFFFFFFFF && wasAndFreed(rmx_bagGetErrorText(bag), L"no"));
    CHECK(wasAndFreed(rmx_bagFlatten(NULL), L"") && rmx_strcmp(L"\xE9", L"z") == 1);
    CHECK(rmx_wildMatch(L"Relay", L"r*y", 0) && !rmx_wildMatch(L"Relay", L"r*y", 1));
    rmx_bagRelease(found);
    rmx_bagRelease(sub);
    rmx_bagRelease(bag);
}

/* Sends a fragment and answers with the request's attachment; "Fail" fails, and "Hold" waits to be aborted. */
static int serve(RmxItem* item, const wchar_t* hint, RmxBag* request, const void* data, size_t size, RmxBag* response,
                 void** responseData, size_t* responseSize) {
    if (is(hint, L"Hold")) return rmx_msgMarkPending(item);
    CHECK(rmx_msgParameterBag(item) == request && !rmx_bagContains(request, L"__ispoll__"));
    rmx_msgSendResponseFragment(item, NULL, "part", 4, 1);
    rmx_bagSet(response, L"by", rmx_msgServiceName(item));
    rmx_bagSetBOOL(response, L"onMain", GetCurrentThreadId() == mainThread);
    *responseData = memcpy(rmx_malloc(size + 1), size ? data : "", size);
    *responseSize = size;
    return !is(hint, L"Fail");
}

static void aborted(RmxItem* item) {
    CHECK(rmx_msgIsAborted(item));
    rmx_msgUnmarkPending(item);
    rmx_waitSignal(reached);
}

static void heard(RmxItem* item, const wchar_t* eventClass, const wchar_t* eventName, RmxBag* bag) {
    CHECK(item && bag && is(eventClass, L"Class") && is(eventName, L"Name"));
    rmx_waitSignal(reached);
}

typedef struct {
    int fragments, finals, result, servedOnMain, calledElsewhere;
} Tally;

static void onFragment(void* context, RmxBag* bag, void* data, size_t size, int* take) {
    Tally* tally = context;
    CHECK(bag && size == 4 && memcmp(data, "part", 4) == 0 && tally->finals == 0);
    *take = 1;
    rmx_free(data);
    ++tally->fragments;
    tally->calledElsewhere |= GetCurrentThreadId() != mainThread;
}

static void onFinal(void* context, int result, RmxBag* bag, void* data, size_t size, int* take) {
    Tally* tally = context;
    CHECK(*take == 0 && (data == NULL) == (size == 0));
    tally->result = result;
    tally->servedOnMain = rmx_bagGetBOOL(bag, L"onMain");
    tally->calledElsewhere |= GetCurrentThreadId() != mainThread;
    ++tally->finals;
}

static void requests(void) {
    RmxBag* response = rmx_bagAlloc();
    Tally tally = {0};
    void* bytes = NULL;
    size_t size = 0;

    rmx_capi_init_ex(NULL, 4, L"flat", 0);
    CHECK(rmx_addWorker(0, L"Pooled", L"", serve, heard, aborted) && rmx_addWorker(0, L"Deaf", L"", NULL, NULL, NULL));
    CHECK(!rmx_addWorker(0, L"pooled", L"", serve, NULL, NULL) && !rmx_addWorker(0, NULL, L"", serve, NULL, NULL));

    CHECK(rmx_sendMsgEx(L"Pooled", L"Echo", NULL, response, NULL, onFragment, &tally, 0, NULL, "bytes", 5, 1, &bytes,
                        &size, NULL) == RMX_OK);
    CHECK(size == 5 && memcmp(bytes, "bytes", 5) == 0 && tally.fragments == 1);
    CHECK(is(rmx_bagGet(response, L"by"), L"Pooled"));
    rmx_free(bytes);
    CHECK(rmx_sendMsgEx(L"Pooled", L"Fail", NULL, NULL, NULL, NULL, NULL, 0, NULL, "x", 1, 0, &bytes, &size, NULL) ==
          RMX_ERROR);
    CHECK(bytes == NULL && size == 0);

    CHECK(rmx_sendMsg(L"Deaf", L"Echo", NULL, NULL, NULL) == RMX_ERROR);
    CHECK(rmx_sendMsg(L"Nobody", L"Echo", NULL, response, NULL) == RMX_NO_QUEUE_HANDLER);
    CHECK(rmx_bagSize(response) == 1 && is(rmx_bagGet(response, L"ErrorText"), L"NoQueueHandler"));

    rmx_broadcast(L"Class", L"Name", NULL, NULL);
    CHECK(rmx_wait(reached, DEADLINE_MS));
    rmx_bagRelease(response);
    rmx_capi_exit();
}

static void notified(const wchar_t* name) {
    CHECK(*name);
    rmx_waitSignal(pollable);
}

/* Polls only when it has been told to, so a lost notification fails. */
static Tally askAndPoll(const wchar_t* queue, RmxBag* request, RmxChannel* channel) {
    Tally tally = {0};
    rmx_sendAsyncMsg(queue, L"Echo", request, channel, onFinal, onFragment, &tally, "b", 1, 1, NULL, 1);
    while (tally.finals == 0) {
        CHECK(rmx_wait(pollable, DEADLINE_MS));
        while (rmx_workerPoll(NULL)) continue;
    }
    CHECK(tally.result == RMX_OK && !tally.calledElsewhere && !rmx_bagContains(request, L"__ispoll__"));
    return tally;
}

static void polling(void) {
    RmxBag* request = rmx_bagAlloc();
    for (int run = 0; run < 3; ++run) {
        rmx_capi_init();
        rmx_workerPollNotif(notified);
        CHECK(rmx_addWorker(RMX_WORKER_SERIAL, L"Serial", L"", serve, NULL, NULL));
        CHECK(!askAndPoll(L"Serial", request, NULL).servedOnMain);

        for (int again = 0; again < 2; ++again) {
            CHECK(rmx_addWorker(RMX_WORKER_POLLED, L"Polled", L"", serve, NULL, aborted));
            const Tally tally = askAndPoll(L"Polled", request, NULL);
            CHECK(tally.servedOnMain && tally.fragments == 1);

            Tally held = {0};
            rmx_sendAsyncMsg(L"Polled", L"Hold", NULL, NULL, onFinal, NULL, &held, NULL, 0, 0, NULL, 1);
            CHECK(!rmx_workerPoll(L"Serial") && rmx_workerPoll(L"POLLED") && !rmx_workerPoll(L"Polled"));
            rmx_removeWorker(L"Polled");
            CHECK(rmx_wait(reached, 0) && held.finals == 0 && rmx_workerPoll(L"Polled") && held.finals == 1);
            CHECK(!rmx_workerPoll(NULL));
        }
        CHECK(rmx_addWorker(RMX_WORKER_POLLED, L"Polled", L"left to the exit", serve, NULL, NULL));
        rmx_capi_exit();
    }
    rmx_bagRelease(request);
}

static void channels(void) {
    RmxBag* request = rmx_bagAlloc();
    RmxChannel* const both[] = {rmx_connect_qvnd_sharedmem(), rmx_connect_qvnd_socket(L"127.0.0.1", NULL)};
    rmx_workerPollNotif(notified);
    for (int i = 0; i < 2; ++i) {
        CHECK(both[i] != NULL);
        askAndPoll(L"NodeEcho", request, both[i]);
        rmx_close(both[i]);
    }
    CHECK(rmx_connect_qvcl_sharedmem() == NULL);
    CHECK(rmx_connect_qvnd_socket_as_user(L"127.0.0.1", L"lab", L"ann", L"wrong") == NULL);
    RmxChannel* const asUser = rmx_connect_qvnd_socket_as_user(L"127.0.0.1", L"lab", L"ann", L"right");
    CHECK(asUser != NULL);
    rmx_close(asUser);
    rmx_bagRelease(request);
    rmx_capi_exit();
}

int main(int argc, char** argv) {
    static const struct {
        const char* name;
        void (*run)(void);
    } scenarios[] = {{"bags", bags}, {"requests", requests}, {"polling", polling}, {"channels", channels}};

    mainThread = GetCurrentThreadId();
    pollable = rmx_getWaitHandle();
    reached = rmx_getWaitHandle();
    for (size_t i = 0; argc == 2 && i < sizeof scenarios / sizeof *scenarios; ++i) {
        if (strcmp(argv[1], scenarios[i].name) != 0) continue;
        scenarios[i].run();
        puts("passed");
    }
    return 0;
}
