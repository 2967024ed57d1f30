// An independent model of the host's dictionary rules, used to check the library's table
// bucket for bucket and to build tables by hand the way a host does.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/vem_dict.h"

namespace dictref {

// These are the two-bit codes held in the table's flags words: materialize writes them as they are
// and state_of reads them back.
enum State : int { kLive = 0, kDeleted = 1, kEmpty = 2 };

// Bytes are signed chars, sign-extended: 0xE9 adds -23.
inline uint32_t hash(const std::string &key) {
    // The empty key hashes to 0. Otherwise the first byte starts the sum, and each later byte is
    // added to h*31 with unsigned wraparound.
    if (key.empty())
        return 0;
    uint32_t h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(key[0])));
    for (size_t i = 1; i < key.size(); ++i)
        h = h * 31U + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(key[i])));
    return h;
}

// n is 0 or a power of two of at least 4, size counts live keys, and occupied counts live plus
// deleted buckets and is the figure compared with upper. keys and values keep stale contents in
// buckets that are not live.
struct Table {
    uint32_t n = 0, size = 0, occupied = 0, upper = 0;
    std::vector<int> state;
    std::vector<std::string> keys;
    std::vector<std::optional<std::string>> values;

    // Picks the smallest power of two, at least 4, that is not below the request, with a threshold
    // of nn*0.77 rounded (8 buckets give 6.66, so 6). It does nothing when the live keys already
    // reach that threshold.
    void resize(uint64_t requested) {
        uint32_t nn = 4;
        while (nn < requested)
            nn <<= 1;
        uint32_t up = static_cast<uint32_t>(nn * 0.77 + 0.5);
        if (size >= up)
            return;
        std::vector<int> fresh(nn, kEmpty);
        // old marks which original buckets still hold a key not yet moved; fresh records where
        // moved keys now sit.
        std::vector<int> old = state;
        if (nn > n) {
            keys.resize(nn);
            values.resize(nn);
        }
        const uint32_t mask = nn - 1;
        for (uint32_t j = 0; j < n; ++j) {
            if (old[j] != kLive)
                continue;
            std::string key = keys[j];
            std::optional<std::string> value = values[j];
            old[j] = kDeleted;
            // Keys move in place. If the probe lands on a bucket whose original key has not moved
            // yet, that key is swapped out and placed next, so no key is overwritten before it
            // moves.
            for (;;) {
                uint32_t i = hash(key) & mask;
                // Triangular probing visits home, home+1, home+3, home+6 and so on, which reaches
                // every bucket of a power-of-two table.
                for (uint32_t step = 1; fresh[i] != kEmpty; ++step)
                    i = (i + step) & mask;
                fresh[i] = kLive;
                if (i < n && old[i] == kLive) {
                    std::swap(key, keys[i]);
                    std::swap(value, values[i]);
                    old[i] = kDeleted;
                } else {
                    keys[i] = key;
                    values[i] = value;
                    break;
                }
            }
        }
        state = fresh;
        n = nn;
        // Rebuilding drops deleted buckets, so occupied falls to the live count.
        occupied = size;
        upper = up;
    }

    void insert(const std::string &key, std::optional<std::string> value) {
        // Before any lookup, a table at its threshold is rebuilt. Requesting n-1 when live keys
        // are under half the buckets keeps the same size; n+1 doubles it. On a first insertion n
        // is 0, so the request of 1 gives 4 buckets.
        if (occupied >= upper)
            resize(n > 2ULL * size ? n - 1ULL : n + 1ULL);
        const uint32_t mask = n - 1, home = hash(key) & mask;
        uint32_t x = home;
        if (state[home] != kEmpty) {
            // Remembers the latest deleted bucket on the probe path. A new key goes there rather
            // than into the empty bucket that ends the search, but only once the search has shown
            // the key is absent.
            int64_t candidate = -1;
            uint32_t i = home;
            for (uint32_t step = 1;; ++step) {
                if (state[i] == kEmpty) {
                    x = candidate >= 0 ? static_cast<uint32_t>(candidate) : i;
                    break;
                }
                if (state[i] == kDeleted)
                    candidate = i;
                else if (keys[i] == key) {
                    x = i;
                    break;
                }
                i = (i + step) & mask;
                // Back at home with no empty bucket found, the remembered deleted bucket is used.
                if (i == home) {
                    x = static_cast<uint32_t>(candidate);
                    break;
                }
            }
        }
        // An empty bucket adds to both counts, and a deleted one only to size, since occupied
        // already counts it. A live one is a replacement that changes neither.
        if (state[x] == kEmpty) {
            keys[x] = key;
            ++size;
            ++occupied;
        } else if (state[x] == kDeleted) {
            keys[x] = key;
            ++size;
        }
        state[x] = kLive;
        values[x] = std::move(value);
    }

    // What a host's single-key removal does: the bucket becomes deleted.
    void erase(const std::string &key) {
        // occupied is left alone, so erased buckets keep counting toward the threshold until a
        // rebuild.
        for (uint32_t i = 0; i < n; ++i)
            if (state[i] == kLive && keys[i] == key) {
                state[i] = kDeleted;
                --size;
                return;
            }
    }

    // A heap table laid out as the host lays it out; the library may extend and free it.
    // Keys and values of buckets that are not live hold a poison pointer: reading one
    // crashes.
    vem_dict_t materialize() const {
        // calloc leaves flags, keys and values null when n is 0, matching a library table with no
        // buckets yet.
        auto *t = static_cast<vem_dict_table_t *>(calloc(1, sizeof(vem_dict_table_t)));
        t->bucket_count = n;
        t->key_count = size;
        t->occupied_count = occupied;
        t->grow_threshold = upper;
        if (n) {
            // Sixteen two-bit states fit in each 32-bit word, so tables of 4 or 8 buckets still
            // take one whole word.
            size_t words = n < 16 ? 1 : n / 16;
            t->flags = static_cast<uint32_t *>(malloc(words * 4));
            memset(t->flags, 0xAA, words * 4);
            t->keys = static_cast<char **>(malloc(n * sizeof(char *)));
            t->values = static_cast<char **>(malloc(n * sizeof(char *)));
            for (uint32_t i = 0; i < n; ++i) {
                // Each bucket's two bits are cleared and then set to its state, so the fill
                // remains only in bits past the last bucket.
                t->flags[i / 16] &= ~(3U << (2 * (i % 16)));
                t->flags[i / 16] |= static_cast<uint32_t>(state[i]) << (2 * (i % 16));
                char *poison = reinterpret_cast<char *>(uintptr_t{8});
                t->keys[i] = state[i] == kLive ? strdup(keys[i].c_str()) : poison;
                t->values[i] = state[i] == kLive && values[i] ? strdup(values[i]->c_str())
                               : state[i] == kLive            ? nullptr
                                                              : poison;
            }
        }
        // The handle is a separately allocated cell that points at the table.
        auto *cell = static_cast<vem_dict_cell_t *>(malloc(sizeof(vem_dict_cell_t)));
        cell->table = t;
        return cell;
    }
};

inline int state_of(const vem_dict_table_t *t, uint32_t i) {
    // Bucket i sits in word i/16 at bit 2*(i%16); bucket 18, for example, is word 1, bits 4 and 5.
    return static_cast<int>((t->flags[i / 16] >> (2 * (i % 16))) & 3U);
}

} // namespace dictref
