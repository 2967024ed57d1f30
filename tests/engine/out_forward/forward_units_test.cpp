// Pieces of the forward output that need no receiver: the bounded reply scan, the
// message encoding (golden bytes), the property rules and the digests.
#include <gtest/gtest.h>

#include <string>

#include "engine/plugins/out_forward/forward_config.h"
#include "engine/plugins/out_forward/forward_crypto.h"
#include "engine/plugins/out_forward/forward_encode.h"
#include "engine/plugins/out_forward/reply_scan.h"
#include "tests/engine/out_forward/forward_fixture.h"

namespace {

using fwd::ScanStatus;

// Formats the bytes of a std::string as text through fwd::hex, so a failing comparison of encoded
// messages shows readable digits.
std::string hex_of(const std::string &s) {
    return fwd::hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// Turns each pair of hex digits into one byte. The loop needs i + 1 < size, so an odd last digit
// is dropped, and a pair that is not hex makes std::stoi throw.
std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// One row of the reply-scan table. length_or_offset is checked against the scan's length for
// Complete and against error_at for Invalid, and is not checked for Incomplete.
struct ScanCase {
    const char *name;
    const char *hex;
    size_t limit; // 0: the bytes given
    ScanStatus status;
    size_t length_or_offset;
    const char *reason;
};

// Each row passes the same bytes both as the data and as the bound. The status depends on whether
// a value could still finish within the limit.
TEST(ReplyScan, MeasuresOrRejectsWithoutReadingPastTheBytes) {
    const ScanCase cases[] = {
        {"fixint", "05", 0, ScanStatus::Complete, 1, nullptr},
        {"ack map", "81a361636ba3616263", 0, ScanStatus::Complete, 9, nullptr},
        {"trailing bytes stay", "c0c0", 0, ScanStatus::Complete, 1, nullptr},
        {"eventtime", "d70000000001000000020a", 0, ScanStatus::Complete, 10, nullptr},
        {"str8 partial, more may come", "d90a6162", 100, ScanStatus::Incomplete, 0, nullptr},
        {"header cut, more may come", "cd00", 100, ScanStatus::Incomplete, 0, nullptr},
        {"array needs its elements", "93c0c0", 100, ScanStatus::Incomplete, 0, nullptr},
        {"0xc1", "91c1", 0, ScanStatus::Invalid, 1, "never-used byte 0xc1"},
        {"str32 of 4 GiB", "dbffffffff", 65536, ScanStatus::Invalid, 0,
         "declared length beyond the bytes allowed"},
        {"bin32 just over the limit", "c600000010", 20, ScanStatus::Invalid, 0,
         "declared length beyond the bytes allowed"},
        {"array32 count", "ddffffffff", 65536, ScanStatus::Invalid, 0,
         "declared element count beyond the bytes allowed"},
        {"map32 counts keys and values", "df00000008", 20, ScanStatus::Invalid, 0,
         "declared element count beyond the bytes allowed"},
        {"ext32 of 4 GiB", "c9ffffffff00", 65536, ScanStatus::Invalid, 0,
         "declared length beyond the bytes allowed"},
        {"truncated at the limit", "d90a6162", 0, ScanStatus::Invalid, 0,
         "declared length beyond the bytes allowed"},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = unhex(c.hex);
        // A limit of 0 becomes the byte count. "d90a6162" is 4 bytes that declare a longer string,
        // so under a limit of 100 more may still come (Incomplete), while under a limit of 4 it
        // never can (Invalid).
        auto r =
            fwd::scan_stream_object(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                    c.limit ? c.limit : bytes.size(), fwd::kMaxReplyDepth);
        // Status is checked for every row. The length, or the offset and reason, are checked only
        // for the status that carries them.
        EXPECT_EQ(r.status, c.status);
        if (c.status == ScanStatus::Complete) {
            EXPECT_EQ(r.length, c.length_or_offset);
        }
        if (c.status == ScanStatus::Invalid) {
            EXPECT_EQ(r.error_at, c.length_or_offset);
            EXPECT_STREQ(r.reason, c.reason);
        }
    }
}

// A chain of exactly kMaxReplyDepth one-element arrays ending in a nil must still scan Complete.
// One level more must fail with the depth reason, not as an incomplete or oversized value.
TEST(ReplyScan, NestingIsLimited) {
    std::string ok(fwd::kMaxReplyDepth, '\x91');
    ok.push_back('\xc0');
    auto r = fwd::scan_stream_object(reinterpret_cast<const uint8_t *>(ok.data()), ok.size(),
                                     ok.size(), fwd::kMaxReplyDepth);
    EXPECT_EQ(r.status, ScanStatus::Complete);
    // kMaxReplyDepth + 1 levels: just past the bound.
    std::string deep(fwd::kMaxReplyDepth + 1, '\x91');
    deep.push_back('\xc0');
    r = fwd::scan_stream_object(reinterpret_cast<const uint8_t *>(deep.data()), deep.size(),
                                deep.size(), fwd::kMaxReplyDepth);
    EXPECT_EQ(r.status, ScanStatus::Invalid);
    EXPECT_STREQ(r.reason, "nesting too deep");
}

// One record {"a": 1} at 0x65000000.000000007 under tag "t".
fwdtest::ChunkData one_record() {
    return fwdtest::make_chunk("t", {{{"a", 1}}}, 0x65000000, 7);
}

// Runs MessageEncoder and fails the test on an encode error. It then joins the slices in the order
// given, so the result can be compared byte for byte. An empty id means no chunk id is passed.
std::string encode(const fwdtest::ChunkData &chunk, fwd::ForwardConfig config,
                   const std::string &id = "") {
    fwd::MessageEncoder enc;
    std::string error;
    EXPECT_TRUE(enc.encode(chunk.view(), config, id, &error)) << error;
    // The encoder fills these and returns how many it used, so only the first n are appended.
    fwd::Slice s[3];
    size_t n = enc.slices(s);
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out.append(static_cast<const char *>(s[i].data), s[i].size);
    return out;
}

// Golden bytes for each option. Only the outer array size, the bin length and the trailing option
// map change between the variants.
TEST(ForwardEncode, PackedForwardGoldenBytes) {
    fwd::ForwardConfig c;
    const std::string entry_et = "92"
                                 "d700"
                                 "65000000"
                                 "00000007"
                                 "81a16101";
    // [tag, bin(entries)]
    EXPECT_EQ(hex_of(encode(one_record(), c)), "92a174c40f" + entry_et);
    // With options the outer array grows from two to three elements, and the map ends the message.
    c.send_options = true;
    EXPECT_EQ(hex_of(encode(one_record(), c)), "93a174c40f" + entry_et + "81a473697a6501");
    c.send_options = false;
    c.time_as_integer = true;
    // Integer time shrinks each entry. The event-time form takes 1 + 2 + 4 + 4 + 4 = 15 bytes,
    // while the integer form takes 6 + 4 = 10, so the declared bin length falls from 15 to 10.
    EXPECT_EQ(hex_of(encode(one_record(), c)), "92a174c40a"
                                               "92ce65000000"
                                               "81a16101");
    // An ack asks for the option map with the chunk id.
    EXPECT_EQ(hex_of(encode(one_record(), c, "abcd")), "93a174c40a"
                                                       "92ce65000000"
                                                       "81a16101"
                                                       "82a473697a6501a56368756e6ba461626364");
    c.tag = "over";
    // Only the leading 6 bytes are compared: the array header and the 4-character tag that the
    // config sets in place of the chunk's.
    EXPECT_EQ(hex_of(encode(one_record(), c)).substr(0, 12), "92a46f766572");
}

TEST(ForwardEncode, GzipEntriesCarryTheCompressedOption) {
    fwd::ForwardConfig c;
    c.compress_gzip = true;
    std::string msg = encode(fwdtest::numbered_chunk("z", 0, 100), c);
    // Gzip makes the message three elements even with send_options off, because the option map
    // must say the entries are compressed.
    EXPECT_EQ(hex_of(msg.substr(0, 3)), "93a17a");
    EXPECT_NE(msg.find("\xaa"
                       "compressed"
                       "\xa4"
                       "gzip"),
              std::string::npos);
    EXPECT_NE(msg.find("\x1f\x8b"), std::string::npos); // gzip magic at the start of the bin

    // Each level gives a valid gzip member of the same entries; 1 is not smaller than 9.
    c.send_options = false;
    // The uncompressed encoding gives the exact entries that each gzip member must inflate back
    // to.
    std::string plain = encode(fwdtest::numbered_chunk("z", 0, 100), fwd::ForwardConfig{});
    ASSERT_EQ(hex_of(plain.substr(0, 4)), "92a17ac5"); // [tag, bin 16(entries)]
    // Skips 6 bytes: 1 for the array header, 2 for the one-character tag and 3 for the bin16
    // header.
    std::string entries = plain.substr(6);
    size_t sizes[2] = {};
    // Both ends of the level range must give a gzip member that decodes to the same entries.
    for (int level : {1, 9}) {
        c.compress_level = level;
        std::string m = encode(fwdtest::numbered_chunk("z", 0, 100), c);
        size_t at = m.find("\x1f\x8b");
        ASSERT_NE(at, std::string::npos);
        // 64 spare bytes let a longer inflated output show up as a content mismatch rather than
        // only as a full buffer.
        std::string out(entries.size() + 64, '\0');
        z_stream zs{};
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
        ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
        zs.next_in = reinterpret_cast<Bytef *>(m.data() + at);
        // The input runs to the end of the message, past the option map. Inflate stops at the
        // member's end with Z_STREAM_END and ignores what follows.
        zs.avail_in = static_cast<uInt>(m.size() - at);
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
        out.resize(zs.total_out);
        inflateEnd(&zs);
        EXPECT_EQ(out, entries) << "level " << level;
        // Index 0 holds the level 1 size and index 1 the level 9 size.
        sizes[level == 9] = m.size();
    }
    EXPECT_GE(sizes[0], sizes[1]);
}

// Chunk bytes in the older [time, record] layout, one event with an integer time and one with a
// float. Both must come out as integer-time entries of 10 bytes each, which gives a bin of 20
// (0x14).
TEST(ForwardEncode, OlderEventLayoutAndOtherTimeForms) {
    fwd::ForwardConfig c;
    c.time_as_integer = true;
    // [time, record] with an integer time, then with a float time (fraction dropped).
    fwdtest::ChunkData chunk{"t",
                             unhex("92ce6500000081a16101"
                                   "92cb41d940000010000081a16102"),
                             2};
    std::string out = encode(chunk, c);
    EXPECT_EQ(hex_of(out), "92a174c414"
                           "92ce6500000081a16101"
                           "92ce6500000081a16102");
}

// The entries are sent as the chunk holds them; only the conversion to integer times
// reads them one by one, and refuses what it cannot convert.
TEST(ForwardEncode, MalformedChunksAreRefusedWithTheOffset) {
    const struct {
        const char *name;
        const char *hex;
        const char *error;
    } cases[] = {
        {"truncated", "92ce65", "event at byte 0 of the chunk: not a complete MessagePack object"},
        {"not an array of two", "93c0c0c0", "not an array of two elements"},
        {"time is a string", "92a17881a16101", "no valid time"},
        {"record is an array", "92ce650000009101", "the record is not a map"},
        {"second event bad", "92ce6500000081a16101c1", "event at byte 10 of the chunk"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        fwdtest::ChunkData chunk{"t", unhex(k.hex), 1};
        fwd::MessageEncoder enc;
        fwd::ForwardConfig c;
        c.time_as_integer = true;
        std::string error;
        // Encoding must report failure, not send the entries unchanged, when integer times are
        // asked for.
        EXPECT_FALSE(enc.encode(chunk.view(), c, "", &error));
        EXPECT_NE(error.find(k.error), std::string::npos) << error;
    }
    // Through the plugin: such a chunk is dropped (Error), not retried.
    fwdtest::Output out(
        std::vector<std::pair<std::string, std::string>>{{"Time_as_Integer", "on"}});
    ASSERT_EQ(out.init(), 0);
    fwdtest::StderrCapture err;
    EXPECT_EQ(out.flush(fwdtest::ChunkData{"t", unhex("92c1"), 1}), engine::FlushResult::Error);
    EXPECT_NE(err.text().find("cannot be sent"), std::string::npos);
}

// Each key is checked in the case given, which shows matching ignores case for keys ("port") and
// for the gzip value ("GZIP"). An empty Port is accepted and left to its default.
TEST(ForwardConfig, PropertyRules) {
    const struct {
        const char *key, *value;
        bool ok;
    } cases[] = {
        {"Port", "", true},
        {"Port", "24224", true},
        {"port", "1", true},
        {"Port", "65535", true},
        {"Port", "0", false},
        {"Port", "65536", false},
        {"Port", "abc", false},
        {"Port", "-1", false},
        {"Port", "+80", false},
        {"Port", "80 ", false},
        {"Compress", "gzip", true},
        {"Compress", "GZIP", true},
        {"Compress", "zstd", false},
        {"Ack_Timeout", "5", true},
        {"Ack_Timeout", "0", false},
        {"Connect_Timeout", "-3", false},
        {"Host", "anything", true},
        {"Compress_Level", "1", true},
        {"Compress_Level", "9", true},
        {"Compress_Level", "0", false},
        {"Compress_Level", "10", false},
        {"Compress_Level", "fast", false},
        {"Compress_Level", "", false},
        {"Max_Chunks_In_Flight", "1", true},
        {"Max_Chunks_In_Flight", "64", true},
        {"Max_Chunks_In_Flight", "0", false},
        {"Max_Chunks_In_Flight", "65", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A fresh instance for each row, so no earlier value affects the check. The capture takes
        // the rejection message the plugin writes.
        engine::OutputInstance ins(&out_forward_plugin, "forward.0");
        fwdtest::StderrCapture err;
        EXPECT_EQ(ins.set(c.key, c.value), c.ok);
    }
}

// Empty Host and Port are accepted by set and come out of load_forward_config as their defaults.
TEST(ForwardConfig, DefaultsAndEmptyValues) {
    engine::OutputInstance ins(&out_forward_plugin, "forward.0");
    ASSERT_TRUE(ins.set("Host", ""));
    ASSERT_TRUE(ins.set("Port", ""));
    fwd::ForwardConfig c;
    std::string error;
    ASSERT_TRUE(fwd::load_forward_config(ins, &c, &error)) << error;
    EXPECT_EQ(c.host, "127.0.0.1");
    EXPECT_EQ(c.port, "24224");
    EXPECT_EQ(c.ack_timeout_s, 30);
    EXPECT_EQ(c.connect_timeout_s, 10);
    EXPECT_EQ(c.compress_level, 6);
    EXPECT_EQ(c.max_chunks_in_flight, 4);
    EXPECT_TRUE(c.tls_verify);
    EXPECT_FALSE(c.tls || c.require_ack || c.compress_gzip || c.time_as_integer || c.send_options);
    // A sender name is filled in even though none was set.
    EXPECT_FALSE(c.self_hostname.empty());

    // One capture collects every message below, so each find searches all the text written so far.
    fwdtest::StderrCapture err;
    EXPECT_FALSE(ins.set("Port", "99999"));
    EXPECT_NE(err.text().find("invalid value 'Port' = '99999': a port is a number from 1 to 65535"),
              std::string::npos);
    EXPECT_FALSE(ins.set("Compress_Level", "0"));
    EXPECT_NE(
        err.text().find("output forward.0: invalid value 'Compress_Level' = '0': a gzip level "
                        "is a whole number from 1 to 9"),
        std::string::npos)
        << err.text();
    EXPECT_FALSE(ins.set("Max_Chunks_In_Flight", "0"));
    EXPECT_NE(err.text().find("output forward.0: invalid value 'Max_Chunks_In_Flight' = '0': "
                              "chunks in flight are a whole number from 1 to 64"),
              std::string::npos)
        << err.text();
}

// Only acks give chunks something to wait for: without them the engine hands one at a time.
TEST(ForwardConfig, ChunksInFlightOnlyWithAcks) {
    // The same Max_Chunks_In_Flight of 7 is honoured only with acks on. Without them max_in_flight
    // is forced to 1.
    for (bool acks : {false, true}) {
        fwdtest::Output out(
            {{"Require_ack_response", acks ? "on" : "off"}, {"Max_Chunks_In_Flight", "7"}});
        ASSERT_EQ(out.init(), 0);
        EXPECT_EQ(out.instance().max_in_flight, acks ? 7u : 1u);
    }
}

// A digest of two parts compared with a fixed hex value, and a base64 text.
TEST(ForwardCrypto, DigestAndIds) {
    EXPECT_EQ(fwd::sha512_hex({"a", "bc"}),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    // 5 bytes are two 3-byte groups with the last one short by a byte, so the result is 8
    // characters ending in one '='.
    EXPECT_EQ(fwd::base64(reinterpret_cast<const uint8_t *>("hello"), 5), "aGVsbG8=");
}

} // namespace
