// Turns an engine chunk into one forward-protocol message in PackedForward mode:
//   [tag, bin(entries), option]   with entries = [time, record] [time, record] ...
// The chunk holds exactly those entries, so the message is a head built here, the chunk's
// bytes and the option map, written together with one sendmsg.
// (CompressedPackedForward when compressing: the entries gzip-compressed and the option
// "compressed": "gzip"). The option map {"size": records, "chunk": id, ...} is sent
// when Send_options is on or an ack or compression needs it.
#pragma once

#include <zlib.h>

#include <string>

#include "engine/output_api.h"
#include "engine/plugins/out_forward/forward_config.h"
#include "engine/plugins/out_forward/forward_conn.h"
#include "engine/plugins/out_forward/msgpack_writer.h"

namespace fwd {

class MessageEncoder {
  public:
    MessageEncoder() = default;
    MessageEncoder(const MessageEncoder &) = delete;
    MessageEncoder &operator=(const MessageEncoder &) = delete;
    ~MessageEncoder();

    // Encodes `chunk`; `chunk_id` empty means no ack is asked. The entries are the
    // chunk's own bytes, referred to and not copied: the chunk must outlive the message.
    // Only with Time_as_Integer are they read one by one, converted and copied; False
    // then, with *error, when the chunk is not a sequence of [time, record] entries.
    bool encode(const engine::Chunk &chunk, const ForwardConfig &config,
                const std::string &chunk_id, std::string *error);
    // The message as consecutive byte ranges (head, entries, option map), valid until
    // the next encode.
    size_t slices(Slice out[3]) const;
    size_t records() const { return records_; }
    size_t bytes() const;

  private:
    bool convert_entries(const engine::Chunk &chunk, std::string *error);
    bool gzip_entries(int level, std::string *error);

    MsgpackWriter head_;                 // array header, tag, bin header
    MsgpackWriter entries_;              // the converted entries (Time_as_Integer)
    const char *entries_data_ = nullptr; // the entries sent: the chunk's or entries_
    size_t entries_size_ = 0;
    std::string compressed_;
    MsgpackWriter tail_; // the option map
    bool use_compressed_ = false;
    size_t records_ = 0;
    z_stream zs_{};
    bool zs_ready_ = false;
    int zs_level_ = 0;
};

} // namespace fwd
