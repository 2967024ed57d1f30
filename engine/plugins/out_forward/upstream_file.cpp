/*
 * Reads an upstream file within a size bound, parses it into an Upstream of nodes, and turns one
 * node into a complete ForwardConfig. Parser is fed one line at a time through line() and then
 * finish(). It keeps the open section, the keys already set in it and whether [UPSTREAM] was seen;
 * opening a section or finishing first closes the previous section and checks its mandatory keys.
 * A node's host, port and connection keys are checked on a scratch config while parsing, then
 * node_config applies them again to a copy of the output's settings. Every fault is held as a line
 * and reason, and fault() turns it into one message with the path.
 */
#include "engine/plugins/out_forward/upstream_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/core/secret_keys.h"
#include "engine/plugins/out_forward/forward_messages.h"

namespace fwd {
namespace {

using engine::format_text;

// What a [NODE] may set besides name, host, port, weight and standby: the output's
// connection keys. The output's other keys (Tag, Require_ack_response, ...) stay the
// output's, so they are unknown here.
constexpr const char *kNodeConnectionKeys[] = {
    "Shared_Key", "Self_Hostname", "Username",     "Password",     "tls",
    "tls.verify", "tls.ca_file",   "tls.crt_file", "tls.key_file", "tls.vhost",
};

// A linear, case-insensitive scan of the ten keys, so "SHARED_KEY" and "shared_key" both match.
bool is_connection_key(const std::string &key) {
    for (const char *k : kNodeConnectionKeys)
        if (strcasecmp(k, key.c_str()) == 0)
            return true;
    return false;
}

// Only spaces and tabs are stripped; an all-blank view gives an empty one. For example, "  a b\t"
// becomes "a b".
std::string_view trim(std::string_view s) {
    size_t from = s.find_first_not_of(" \t");
    if (from == std::string_view::npos)
        return {};
    size_t to = s.find_last_not_of(" \t");
    return s.substr(from, to - from + 1);
}

// Refuses the empty string and anything with a sign or a space, so "-1" and "+5" fail here before
// parse_int sees them.
bool all_digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// One pass over the file's lines. Every method returns false once a fault is found;
// line and reason then tell it.
class Parser {
  public:
    // The parser fills *out in place and does not own it; the Upstream must outlive the parser.
    explicit Parser(Upstream *out) : out_(out) {}

    // 0 when the fault concerns the file as a whole, as in finish().
    int fault_line = 0;
    std::string fault_reason;

    // The NUL check runs on the raw line, and one trailing '\r' is dropped so CRLF files parse. A
    // '#' after leading blanks still makes a comment line. The key runs to the first blank and the
    // value is the trimmed rest, so "port  24224  " gives key "port" and value "24224"; a lone key
    // gives an empty value, which key_value refuses.
    bool line(int number, std::string_view raw) {
        if (raw.find('\0') != std::string_view::npos)
            return fail(number, FWD_MSG_UP_NUL);
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        std::string_view text = trim(raw);
        if (text.empty() || text.front() == '#')
            return true;
        if (text.front() == '[') {
            // The bracket contents are trimmed before matching, so "[ NODE ]" opens a node; "[]"
            // reaches open_section with an empty name and is refused there as unknown.
            if (text.size() < 2 || text.back() != ']')
                return fail(number, FWD_MSG_UP_BAD_SECTION);
            return open_section(number, trim(text.substr(1, text.size() - 2)));
        }
        size_t gap = text.find_first_of(" \t");
        std::string key(text.substr(0, gap));
        std::string value(gap == std::string_view::npos ? std::string_view()
                                                        : trim(text.substr(gap)));
        return key_value(number, key, value);
    }

    // After the last line: the open section complete, an [UPSTREAM] and a node seen.
    bool finish() {
        if (!close_section())
            return false;
        if (!have_upstream_)
            return fail(0, FWD_MSG_UP_NO_UPSTREAM);
        if (out_->nodes.empty())
            return fail(0, FWD_MSG_UP_NO_NODE);
        return true;
    }

  private:
    enum class Section { None, Upstream, Node };

    // Always returns false, so callers can write "return fail(...)".
    bool fail(int number, std::string reason) {
        fault_line = number;
        fault_reason = std::move(reason);
        return false;
    }

    // Case-insensitive, so "Name" after "name" counts as a repeat.
    bool seen(const char *key) const {
        for (const std::string &k : seen_)
            if (strcasecmp(k.c_str(), key) == 0)
                return true;
        return false;
    }

    // The previous section is closed before the new one is examined, so its faults come first. The
    // exact length plus strncasecmp keeps "NODES" from matching "NODE". A node is appended when
    // its section opens so key_value can write into nodes.back(); with 64 nodes held, the next
    // [NODE] is refused before anything is appended.
    bool open_section(int number, std::string_view name) {
        if (!close_section())
            return false;
        if (name.size() == 8 && strncasecmp(name.data(), "UPSTREAM", 8) == 0) {
            if (have_upstream_)
                return fail(number, FWD_MSG_UP_SECOND_UPSTREAM);
            have_upstream_ = true;
            section_ = Section::Upstream;
        } else if (name.size() == 4 && strncasecmp(name.data(), "NODE", 4) == 0) {
            if (out_->nodes.size() == kMaxUpstreamNodes)
                return fail(number, FWD_MSG_UP_TOO_MANY);
            out_->nodes.emplace_back();
            out_->nodes.back().line = number;
            section_ = Section::Node;
        } else {
            return fail(number, format_text(FWD_MSG_UP_UNKNOWN_SECTION, std::string(name).c_str()));
        }
        // Kept for close_section, which reports missing keys at the header line.
        section_line_ = number;
        // Keys may repeat across sections, only not within one.
        seen_.clear();
        return true;
    }

    // The section just ended must have its mandatory keys; a node's name must be new.
    bool close_section() {
        // With no section open (an empty file, or the first header), nothing is checked. The
        // duplicate-name check compares case-sensitively against every earlier node, and the
        // message gives both lines.
        if (section_ == Section::Upstream && !seen("name"))
            return fail(section_line_, FWD_MSG_UP_NO_NAME);
        if (section_ != Section::Node)
            return true;
        for (const char *key : {"name", "host", "port"})
            if (!seen(key))
                return fail(section_line_, format_text(FWD_MSG_UP_NODE_LACKS, key));
        const UpstreamNode &node = out_->nodes.back();
        for (size_t i = 0; i + 1 < out_->nodes.size(); ++i)
            if (out_->nodes[i].name == node.name)
                return fail(node.line, format_text(FWD_MSG_UP_SAME_NAME, node.name.c_str(),
                                                   out_->nodes[i].line));
        return true;
    }

    bool key_value(int number, const std::string &key, const std::string &value) {
        // The checks run in order: inside a section, a value present, then not a repeat. The key
        // is recorded as written before its value is checked, and in [UPSTREAM] only "name" is
        // accepted.
        if (section_ == Section::None)
            return fail(number, format_text(FWD_MSG_UP_OUTSIDE, key.c_str()));
        if (value.empty())
            return fail(number, format_text(FWD_MSG_UP_NO_VALUE, key.c_str()));
        if (seen(key.c_str()))
            return fail(number, format_text(FWD_MSG_UP_REPEATED, key.c_str()));
        seen_.push_back(key);
        if (section_ == Section::Upstream) {
            if (strcasecmp(key.c_str(), "name") != 0)
                return fail(number, format_text(FWD_MSG_UP_UNKNOWN_KEY, key.c_str()));
            out_->name = value;
            return true;
        }
        return node_key(number, key, value, &out_->nodes.back());
    }

    // name, weight and standby are handled here. weight must be digits in 1..kMaxNodeWeight, so
    // "0" and "101" are refused. host, port and connection keys are checked by the output's
    // property table on a throwaway config, which is discarded; the node keeps the text and the
    // key's spelling for node_config to apply later.
    bool node_key(int number, const std::string &key, const std::string &value,
                  UpstreamNode *node) {
        const char *k = key.c_str();
        if (strcasecmp(k, "name") == 0) {
            node->name = value;
            return true;
        }
        if (strcasecmp(k, "weight") == 0) {
            long long w = 0;
            if (!all_digits(value) || !engine::parse_int(value.c_str(), &w) || w < 1 ||
                w > kMaxNodeWeight)
                return fail(number, FWD_MSG_UP_BAD_WEIGHT);
            node->weight = w;
            return true;
        }
        if (strcasecmp(k, "standby") == 0) {
            if (!engine::parse_bool(value.c_str(), &node->standby))
                return fail(number, FWD_MSG_UP_BAD_STANDBY);
            return true;
        }
        const bool host = strcasecmp(k, "host") == 0;
        const bool port = strcasecmp(k, "port") == 0;
        if (!host && !port && !is_connection_key(key))
            return fail(number, format_text(FWD_MSG_UP_UNKNOWN_KEY, k));
        // The output's own table checks the value, so a node's value is refused for the
        // same reason the output's would be.
        ForwardConfig scratch;
        engine::PropertyTable table = {kForwardProperties, &scratch};
        engine::Refusal refusal;
        if (!engine::set_property(&table, 1, k, value.c_str(), &refusal))
            return fail(number, format_text(FWD_MSG_UP_REFUSED, refusal.why, k,
                                            engine::shown_value(k, value.c_str()), refusal.colon(),
                                            refusal.because()));
        if (host)
            node->host = value;
        else if (port)
            node->port = value;
        else
            node->keys.emplace_back(key, value);
        return true;
    }

    Upstream *out_;
    Section section_ = Section::None;
    int section_line_ = 0;
    std::vector<std::string> seen_; // the keys of the open section, as written
    bool have_upstream_ = false;
};

// Joins the path, the line (0 for file-wide faults) and the reason into the message that
// parse_upstream and node_config report.
std::string fault(const std::string &path, int line, const std::string &reason) {
    return format_text(FWD_MSG_UPSTREAM_FAULT, path.c_str(), line, reason.c_str());
}

// The file's bytes, at most kMaxUpstreamFileBytes; the reason when it cannot be read.
// O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below anyway).
bool read_bounded(const std::string &path, std::string *out, std::string *reason) {
    // open() failures give strerror's reason. The closer releases fd on every return and also when
    // an exception such as bad_alloc unwinds the stack.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *reason = format_text(FWD_MSG_UP_UNREADABLE, strerror(errno));
        return false;
    }
    // Closed on every way out, running out of memory included.
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });
    struct stat st;
    // Refuses FIFOs, directories and devices, whose sizes or reads cannot be bounded like a
    // file's.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = format_text(FWD_MSG_UP_UNREADABLE, "not a regular file");
        return false;
    }
    // One byte more than allowed tells a file that is too large, whatever its size said.
    out->assign(kMaxUpstreamFileBytes + 1, '\0');
    size_t done = 0;
    // Reads until EOF or until the buffer is full, and retries EINTR. A file of exactly 1048576
    // bytes stops on the read that returns 0 and passes; a larger one fills all 1048577 bytes and
    // is refused below.
    while (done < out->size()) {
        ssize_t n = read(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = format_text(FWD_MSG_UP_UNREADABLE, strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done > kMaxUpstreamFileBytes) {
        *reason = FWD_MSG_UP_TOO_LARGE;
        return false;
    }
    out->resize(done);
    return true;
}

} // namespace

// Parses into a local Upstream, so *out is untouched on failure. Lines are split on '\n' and
// numbered from 1. A last line without a newline is still parsed, a trailing newline adds no empty
// line, and parsing stops at the first fault.
bool parse_upstream(std::string_view text, const std::string &path, Upstream *out,
                    std::string *error) {
    Upstream parsed;
    Parser parser(&parsed);
    // Some editors begin a UTF-8 file with a byte order mark.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom)
        text.remove_prefix(kBom.size());
    int number = 0;
    bool ok = true;
    while (ok && !text.empty()) {
        size_t end = text.find('\n');
        ok = parser.line(++number, text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (ok)
        ok = parser.finish();
    if (!ok) {
        *error = fault(path, parser.fault_line, parser.fault_reason);
        return false;
    }
    *out = std::move(parsed);
    return true;
}

bool load_upstream(const std::string &path, Upstream *out, std::string *error) {
    std::string text, reason;
    if (!read_bounded(path, &text, &reason)) {
        *error = fault(path, 0, reason);
        return false;
    }
    return parse_upstream(text, path, out, error);
}

// Copies base, then sets Host, Port and the node's keys in file order through the property table,
// so a node's value overrides the output's. Keys are checked against the connection list again, so
// an UpstreamNode built elsewhere cannot set other keys. *out is written only on success.
bool node_config(const ForwardConfig &base, const UpstreamNode &node, ForwardConfig *out,
                 std::string *error) {
    ForwardConfig c = base;
    engine::PropertyTable table = {kForwardProperties, &c};
    engine::Refusal refusal;
    auto apply = [&](const char *key, const std::string &value) {
        if (engine::set_property(&table, 1, key, value.c_str(), &refusal))
            return true;
        *error = fault(base.upstream, node.line,
                       format_text(FWD_MSG_UP_REFUSED, refusal.why, key,
                                   engine::shown_value(key, value.c_str()), refusal.colon(),
                                   refusal.because()));
        return false;
    };
    if (!apply("Host", node.host) || !apply("Port", node.port))
        return false;
    for (const auto &[key, value] : node.keys) {
        if (!is_connection_key(key)) {
            *error =
                fault(base.upstream, node.line, format_text(FWD_MSG_UP_UNKNOWN_KEY, key.c_str()));
            return false;
        }
        if (!apply(key.c_str(), value))
            return false;
    }
    // Checked after the overrides, on the merged values: a node that sets only tls.crt_file fails
    // when base has no key file, and it passes when base supplies one.
    if (c.tls_crt_file.empty() != c.tls_key_file.empty()) {
        *error = fault(base.upstream, node.line, FWD_MSG_CRT_WITHOUT_KEY);
        return false;
    }
    *out = std::move(c);
    return true;
}

} // namespace fwd
