// An engine with the "raw_msgpack" input and the "forward" output, fed with libpostvane's
// add_data. init() fixes Flush at 0.1 s, so the engine is built here through the engine
// interface with the settings under test, and the context handed to add_data holds this
// engine's doorbell paths and a client socket bound at its path, as init() makes it.
#pragma once

#include <string>

#include "engine/include/pv_engine.h"
#include "forwarder/postvane.h"

namespace fwdbench {

struct PipelineSetup {
    std::string host; // one receiver at host:port ...
    int port = 0;
    std::string upstream; // ... or, when set, the nodes of this Upstream file
    bool acks = false;    // Require_ack_response
    int in_flight = 1;    // Max_Chunks_In_Flight
    const char *flush = "0.1";
    int gzip_level = 0;      // 0: no compression, else Compress gzip at this level
    std::string ack_timeout; // Ack_Timeout in seconds; empty: the output's default
};

class EnginePipeline {
  public:
    explicit EnginePipeline(const PipelineSetup &setup);
    ~EnginePipeline();
    EnginePipeline(const EnginePipeline &) = delete;
    EnginePipeline &operator=(const EnginePipeline &) = delete;

    bool ok() const { return started_; }
    // Hands one buffer to the input; waits while the input holds it back for room.
    bool add(const std::string &buffer);
    // Stops the engine (it flushes what it holds); its counters stay readable until the
    // pipeline goes.
    void stop();
    flb_ctx_t *engine() const { return context_.engine; }
    int output() const { return context_.output_handle; }

  private:
    raw_context_t context_{};
    std::string dir_;
    bool started_ = false, stopped_ = false;
};

} // namespace fwdbench
