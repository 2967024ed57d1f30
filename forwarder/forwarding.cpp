// add_data and finalize: feeding a started context and tearing it down.
#include <unistd.h>

#include <cstring>

#include "forwarder_messages.h"
#include "postvane_internal.h"
#include "pv_engine.h"

extern "C" int add_data(raw_context_t *context, void *data, int size) {
    if (context == nullptr)
        return -1;
    if (size == 0)
        return 0;
    // The input reads the bytes at the address it is given; a null buffer must not reach it.
    if (data == nullptr)
        return -1;
    // A forked child has the context's memory but not its engine, whose threads stayed
    // in the creator; its request would never be served.
    pid_t creator = postvane::context_creator(context);
    if (creator != 0 && creator != getpid()) {
        postvane::print_out(postvane::msg::kAddDataAfterFork, static_cast<int>(getpid()),
                            static_cast<int>(creator));
        return -1;
    }
    raw_msgpack_answer_t reply;
    switch (postvane::doorbell_request(context, size, data, &reply)) {
    case postvane::Exchange::answered:
        // The answer's status: 0 taken, negative refused or rejected.
        return reply.status < 0 ? -1 : 0;
    case postvane::Exchange::not_served:
        postvane::print_out(postvane::msg::kInputNotServing, context->server_path);
        return -1;
    case postvane::Exchange::failed:
        break;
    }
    return -1;
}

extern "C" int finalize(raw_context_t *context) {
    if (context == nullptr)
        return -1;
    // Stop first: the input reads input_data and server_path until it has stopped.
    int code = flb_stop(context->engine);
    if (code != 0)
        postvane::print_out(postvane::msg::kWorkerStopCode, code);
    postvane::raw_context_free(context);
    return 0;
}
