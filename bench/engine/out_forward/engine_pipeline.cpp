/*
 * Builds the engine in a private temporary directory that holds the doorbell server path and a
 * bound client socket. The engine is created with the raw_msgpack input on that path and a forward
 * output configured from PipelineSetup, then started. Any failed step returns early with started_
 * false, and the destructor releases only what was made. add passes buffers through add_data with
 * this context; stop may come before the destructor, which calls it again.
 */
#include "bench/engine/out_forward/engine_pipeline.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fwdbench {

EnginePipeline::EnginePipeline(const PipelineSetup &setup) {
    char dir[] = "/tmp/fwd_run_XXXXXX";
    // These start at -1 so an early return leaves the destructor and output() able to tell what
    // was never made.
    context_.input_handle = context_.output_handle = context_.client_socket = -1;
    // If mkdtemp fails, dir_ stays empty and the destructor removes nothing.
    if (!mkdtemp(dir))
        return;
    dir_ = dir;
    snprintf(context_.server_path, sizeof context_.server_path, "%s/in.sock", dir);
    snprintf(context_.client_path, sizeof context_.client_path, "%s/client.sock", dir);
    context_.input_data.server_path = context_.server_path;

    context_.client_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    memcpy(me.sun_path, context_.client_path, strlen(context_.client_path) + 1); // short
    if (context_.client_socket < 0 ||
        bind(context_.client_socket, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0)
        return;

    flb_ctx_t *ctx = flb_create();
    context_.engine = ctx;
    // A null engine is already stored, so the destructor skips flb_destroy.
    if (!ctx)
        return;
    std::string port = std::to_string(setup.port), level = std::to_string(setup.gzip_level);
    std::string in_flight = std::to_string(setup.in_flight);
    flb_service_set(ctx, "Flush", setup.flush, "Grace", "5", "Log_Level", "warn", nullptr);
    context_.input_handle = flb_input(ctx, "raw_msgpack", &context_.input_data);
    int out = context_.output_handle = flb_output(ctx, "forward", nullptr);
    // Each step runs only if every earlier one succeeded, so the first failure leaves set false.
    bool set = context_.input_handle >= 0 && out >= 0 &&
               flb_output_set(ctx, out, "Send_options", "on", "Require_ack_response",
                              setup.acks ? "on" : "off", "Max_Chunks_In_Flight", in_flight.c_str(),
                              nullptr) == 0;
    if (set)
        set = setup.upstream.empty()
                  ? flb_output_set(ctx, out, "Host", setup.host.c_str(), "Port", port.c_str(),
                                   nullptr) == 0
                  : flb_output_set(ctx, out, "Upstream", setup.upstream.c_str(), nullptr) == 0;
    // For example, gzip_level 6 adds Compress gzip with Compress_Level "6".
    if (set && setup.gzip_level > 0)
        set = flb_output_set(ctx, out, "Compress", "gzip", "Compress_Level", level.c_str(),
                             nullptr) == 0;
    if (set && !setup.ack_timeout.empty())
        set = flb_output_set(ctx, out, "Ack_Timeout", setup.ack_timeout.c_str(), nullptr) == 0;
    started_ = set && flb_start(ctx) == 0;
}

void EnginePipeline::stop() {
    // stopped_ is set even when the engine never started, so flb_stop runs at most once.
    if (started_ && !stopped_)
        flb_stop(context_.engine);
    stopped_ = true;
}

EnginePipeline::~EnginePipeline() {
    // The engine stops and flushes before it is destroyed.
    stop();
    if (context_.engine)
        flb_destroy(context_.engine);
    if (context_.client_socket >= 0)
        close(context_.client_socket);
    if (!dir_.empty()) {
        // Both socket files are removed first, because rmdir only removes an empty directory.
        unlink(context_.client_path);
        unlink(context_.server_path);
        rmdir(dir_.c_str());
    }
}

bool EnginePipeline::add(const std::string &buffer) {
    // Success is add_data returning 0; the size is narrowed to int.
    return add_data(&context_, const_cast<char *>(buffer.data()),
                    static_cast<int>(buffer.size())) == 0;
}

} // namespace fwdbench
