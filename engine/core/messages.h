// Every log text of the engine core, in one place. Callers and tests depend on these exact
// texts: change a word only together with everything that reads it. They are macros so that
// the compiler checks each format against its arguments.
//
// Lines of an instance are written with plg_log, which puts "<kind> <name>: " in front;
// the texts below that start with a call's name or "service" are written with log.
#pragma once

// A property refused: why ("unknown property", "invalid value"), key, value, then ": " and
// the rule's reason when it gave one (else two empty strings).
#define PV_MSG_PROPERTY_REFUSED "%s '%s' = '%s'%s%s"
#define PV_MSG_SERVICE_PROPERTY_REFUSED "service: " PV_MSG_PROPERTY_REFUSED
#define PV_MSG_WHY_UNKNOWN "unknown property"
#define PV_MSG_WHY_INVALID "invalid value"

// Engine (engine.cpp).
#define PV_MSG_SET_AFTER_START "%s: property '%s' = '%s' refused: the engine was already started"
#define PV_MSG_INPUT_AFTER_START "flb_input: input '%s' refused: the engine was already started"
#define PV_MSG_UNKNOWN_INPUT "flb_input: unknown input plugin '%s'"
#define PV_MSG_INPUT_NOT_CREATED "flb_input: input '%s' could not be created"
#define PV_MSG_NO_INPUT_HANDLE "flb_input_set: no input with handle %d (property '%s' = '%s')"
#define PV_MSG_OUTPUT_AFTER_START "flb_output: output '%s' refused: the engine was already started"
#define PV_MSG_UNKNOWN_OUTPUT "flb_output: unknown output plugin '%s'"
#define PV_MSG_NO_OUTPUT_HANDLE "flb_output_set: no output with handle %d (property '%s' = '%s')"
#define PV_MSG_ALREADY_STARTED "flb_start: the engine was already started"
#define PV_MSG_INPUT_NOT_STARTED "flb_start: input %s could not start"
#define PV_MSG_GRACE_DROPPED                                                                       \
    "stop: %zu records were not delivered within the Grace of %llds and are dropped"
#define PV_MSG_GRACE_KEPT                                                                          \
    "stop: %zu records were not delivered within the Grace of %llds and stay on disk for the "     \
    "next run"
#define PV_MSG_NO_ROUTE "no output matches tag '%s': %zu records dropped"
#define PV_MSG_EPOLL_FAILED "event loop: epoll_wait failed (errno %d)"
#define PV_MSG_LOOP_OUT_OF_MEMORY "event loop: out of memory, the event is left for a later turn"

// Output runner (output_runner.cpp), written with plg_log.
#define PV_MSG_NO_ABORT_FD "cannot create its abort descriptor"
#define PV_MSG_INIT_FAILED "initialisation failed"
#define PV_MSG_CHUNK_DROPPED "chunk of tag '%s' with %zu records dropped: %s"
#define PV_MSG_DROP_REFUSED "the output refused it"
#define PV_MSG_DROP_RETRIES "no success after %d retries"
#define PV_MSG_DROP_TOTAL_LIMIT "storage.total_limit_size of %llu bytes reached"
#define PV_MSG_RETRY "chunk of tag '%s' failed, retry %d in %llds"
#define PV_MSG_DROP_NO_MEMORY "out of memory"
#define PV_MSG_INIT_OUT_OF_MEMORY "out of memory during initialisation"
#define PV_MSG_FLUSH_OUT_OF_MEMORY "out of memory while writing chunks: they are tried again"

// Any instance (plugin_instance.cpp): identical error or warning lines after the first
// within kRepeatPeriodSeconds, counted and written once as this line (count, period, the
// line's text).
#define PV_MSG_MORE_LIKE_THIS "%zu more like this in the last %d s: %s"

// Library interface (lib_api.cpp).
#define PV_MSG_NO_VALUE "%s: property '%s' has no value"
#define PV_MSG_FAILURE "%s: %s"
#define PV_MSG_UNEXPECTED "%s: unexpected failure"
#define PV_MSG_NO_LOOP_FDS "flb_create: cannot create the event loop descriptors"
