// Drives the plug-in as a host does: dlopen, the API table, options dictionaries, pages
// of opaque events; a real UDP socket stands in for the collector.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/vem_exporter.h"
#include "support/vem_dict.h"
#include "tests/fixture/process_state.h"
#include "tools/testkit/exporter_host.h"
#include "tools/testkit/test_host.h"

namespace nftest {

using testhost::Bytes;

// The plug-in, opened by path like a host does. The test also links it, so the handle is
// the copy the test's own calls reach.
class Plugin {
  public:
    Plugin() {
        handle_ = dlopen(SENTREL_LIBRARY_PATH, RTLD_NOW);
        if (!handle_)
            return;
        auto get = reinterpret_cast<const vem_exporter_api_t *(*)()>(
            dlsym(handle_, "vem_exporter_get_api"));
        api_ = get ? get() : nullptr;
    }
    ~Plugin() {
        if (handle_)
            dlclose(handle_);
    }
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    const vem_exporter_api_t *api() const { return api_; }
    void *handle() const { return handle_; }

  private:
    void *handle_ = nullptr;
    const vem_exporter_api_t *api_ = nullptr;
};

inline std::map<std::string, std::string> dict_contents(vem_dict_t d) {
    std::map<std::string, std::string> out;
    vem_dict_enum(
        d,
        [](const char *k, const char *v, void *user) {
            (*static_cast<std::map<std::string, std::string> *>(user))[k] = v ? v : "<null>";
            return true;
        },
        &out);
    return out;
}

using testhost::open_descriptors;

// One exporter of the plug-in, destroyed with the fixture.
struct ExporterHandle {
    const vem_exporter_api_t *api = nullptr;
    void *exporter = nullptr;
    ~ExporterHandle() {
        if (exporter)
            api->destroy(exporter);
    }
};

// Builds data pages of NetFlow opaque events and feeds them to an exporter.
class EventFeeder {
  public:
    static constexpr uint16_t kTypeIndex = 1;

    explicit EventFeeder(const vem_exporter_api_t *api, void *exporter)
        : api_(api), exporter_(exporter) {}

    // One page with one events block of whole events; record_size fits the largest one.
    bool whole(const std::vector<std::pair<uint64_t, Bytes>> &events, const char *source = "src") {
        size_t record_size = VEM_OPAQUE_EVENT_HEADER_SIZE;
        for (auto &e : events)
            record_size = std::max(record_size, VEM_OPAQUE_EVENT_HEADER_SIZE + e.second.size());
        testhost::Page page(source, "tag");
        page.events(0, kTypeIndex, static_cast<uint8_t>(events.size()));
        for (auto &e : events) {
            testhost::OpaqueRecord r;
            r.app = testhost::netflow_app_id();
            r.value1 = e.first;
            r.data = e.second;
            page.record(r, record_size);
        }
        return feed(page, record_size);
    }
    bool whole(uint64_t value1, const Bytes &data) { return whole({{value1, data}}); }

    // An extended event: a start record in one page, then its payload in chunks of
    // chunk_size bytes, one chunk per page. False as soon as a page call returns false.
    bool extended(uint64_t value1, const Bytes &payload, size_t chunk_size, uint32_t id = 1) {
        size_t record_size = VEM_OPAQUE_EVENT_HEADER_SIZE + std::max<size_t>(chunk_size, 16);
        {
            testhost::Page page("src", "ext");
            page.events(0, kTypeIndex, 1);
            testhost::OpaqueRecord start;
            start.type = VEM_OPAQUE_EVENT_EXTENDED;
            start.app = testhost::netflow_app_id();
            start.id = id;
            start.offset = static_cast<uint32_t>(payload.size());
            start.value1 = value1;
            start.data = testhost::meta({"k=v"});
            page.record(start, record_size);
            if (!feed(page, record_size))
                return false;
        }
        for (size_t at = 0; at < payload.size(); at += chunk_size) {
            testhost::Page page("src", "ext");
            page.events(0, kTypeIndex, 1);
            testhost::OpaqueRecord chunk;
            chunk.type = VEM_OPAQUE_EVENT_CHUNK;
            chunk.app = testhost::netflow_app_id();
            chunk.id = id;
            chunk.offset = static_cast<uint32_t>(at);
            chunk.data.assign(payload.begin() + at,
                              payload.begin() + std::min(payload.size(), at + chunk_size));
            page.record(chunk, record_size);
            if (!feed(page, record_size))
                return false;
        }
        return true;
    }

  private:
    bool feed(testhost::Page &page, size_t record_size) {
        testhost::Types types;
        types.define_opaque(0, kTypeIndex, record_size);
        auto lookup = types.lookup();
        return api_->process_data_page(exporter_, page.finish(), &lookup);
    }

    const vem_exporter_api_t *api_;
    void *exporter_;
};

} // namespace nftest
