/* A client in C. It reaches the greeter through the node manager in every way there is, and checks each answer. */
#include <relaymesh/rmx.h>

#include <stdio.h>
#include <stdlib.h>

static void require(int holds, const char* what) {
    if (holds) return;
    fprintf(stderr, "client: expected %s\n", what);
    exit(1);
}

/* A request with one item. The caller releases the answer. */
static RmxBag* ask(RmxChannel* channel, const wchar_t* queue, const wchar_t* hint, const wchar_t* name,
                   const wchar_t* value) {
    RmxBag* request = rmx_bagAlloc();
    RmxBag* response = rmx_bagAlloc();
    rmx_bagSet(request, name, value);
    require(rmx_sendMsg(queue, hint, request, response, channel) == RMX_OK, "the answer Ok");
    rmx_bagRelease(request);
    return response;
}

/* Whether the greeter answers `expected`, over a direct channel or not. If so the answer is shown. */
static int greets(RmxChannel* channel, const wchar_t* expected, int direct, const char* title) {
    RmxBag* answer = ask(channel, L"Greeter", L"Greet", L"name", L"Ada");
    const int right = rmx_strcmp(rmx_bagGet(answer, L"greeting"), expected) == 0 &&
                      rmx_strcmp(rmx_bagGet(answer, L"caller"), L"client") == 0 &&
                      rmx_bagGetBOOL(answer, L"direct") == direct;
    if (right) {
        printf("%-15s Greeter  -> \"%ls\" (%s)\n", title, rmx_bagGet(answer, L"greeting"),
               direct ? "straight from the service" : "relayed by the node manager");
    }
    rmx_bagRelease(answer);
    return right;
}

/* Whether the node manager knows the queue "Greeter" within `milliseconds`. */
static int greeterAnnounced(RmxChannel* channel, int milliseconds) {
    RmxBag* request = rmx_bagAlloc();
    rmx_bagSet(request, L"QueueName", L"Greeter");
    rmx_bagSetInt(request, L"Timeout", milliseconds);
    const int announced = rmx_sendMsg(L"System", L"IsWorkerInstalled", request, NULL, channel) == RMX_OK;
    rmx_bagRelease(request);
    return announced;
}

/* The greeter may still be starting; a user who forgot it hears so soon. */
static void awaitGreeter(RmxChannel* channel) {
    enum { kQuietWaitMs = 3000, kLongerWaitMs = 30000 };
    if (greeterAnnounced(channel, kQuietWaitMs)) return;
    fprintf(stderr, "client: waiting %d s for the service greeter.exe (queue Greeter) to start in this Wine prefix\n",
            kLongerWaitMs / 1000);
    require(greeterAnnounced(channel, kLongerWaitMs), "the service greeter.exe, and gave up waiting");
}

int main(void) {
    RmxChannel* memory = rmx_connect_qvnd_sharedmem();
    require(
        memory != NULL,
        "a node manager on shared memory: is qvnd.exe running in this Wine prefix? The log says why a connect failed");
    RmxBag* echo = ask(memory, L"NodeEcho", L"Echo", L"text", L"ping");
    require(rmx_strcmp(rmx_bagGet(echo, L"text"), L"ping") == 0, "an echo");
    printf("%-15s NodeEcho -> \"%ls\" (the node manager's own queue)\n", "shared memory", rmx_bagGet(echo, L"text"));
    rmx_bagRelease(echo);

    /* The same channel: the node manager sees two of its clients talk, and joins them. */
    awaitGreeter(memory);
    require(greets(memory, L"Hello, Ada", TRUE, "direct channel"), "a direct greeting");

    RmxChannel* tcp = rmx_connect_qvnd_socket(L"127.0.0.1", NULL);
    require(tcp != NULL, "a node manager on TCP, at the port of \"Remote Management Port\" (32111 when it is not set)");
    require(greets(tcp, L"Hello, Ada", FALSE, "TCP"), "a relayed greeting");

    /* Nobody answers a broadcast, and a request may overtake it. */
    rmx_broadcast(L"Clock", L"Evening", NULL, memory);
    for (int tries = 0; !greets(memory, L"Good evening, Ada", TRUE, "broadcast"); ++tries) {
        require(tries < 1000, "the greeter to hear that it is evening");
        Sleep(10);
    }

    rmx_close(tcp);
    rmx_close(memory);
    rmx_capi_exit();
    return 0;
}
