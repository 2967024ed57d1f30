// Block magics: recognising, writing, copying and naming the "VEM" + letter headers.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "events/vem_data_page.h"

namespace {

// Builds a magic from four chars in byte order, so a test can set any exact pattern, NULs
// included.
vem_magic_value_t magic(char a, char b, char c, char d) {
    return vem_magic_value_t{{a, b, c, d}};
}

TEST(BlockType, FromTheLetterOnly) {
    // The index of each letter here picks the entry at the same index in types, so both lists must
    // stay in the same order.
    const std::string known = "BDEPSX";
    const vem_data_block_type_t types[] = {VEM_BLOB_BLOCK, VEM_COUNTERS_BLOCK, VEM_EVENTS_BLOCK,
                                           VEM_PAGE_BLOCK, VEM_SCHEMAS_BLOCK,  VEM_CNTX_BLOCK};
    // Tries all 256 values of the fourth byte after "VEM": only the six letters of known map to a
    // type, and every other value, lowercase letters included, must give VEM_UNKNOWN_BLOCK.
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        vem_magic_value_t m = magic('V', 'E', 'M', static_cast<char>(c));
        size_t at = c ? known.find(static_cast<char>(c)) : std::string::npos;
        EXPECT_EQ(vem_data_block_get_type(&m),
                  at == std::string::npos ? VEM_UNKNOWN_BLOCK : types[at]);
    }
    // The type comes from the fourth byte alone, so a magic whose first three bytes are not "VEM"
    // still reads as an events block.
    vem_magic_value_t abc = magic('A', 'B', 'C', 'E');
    EXPECT_EQ(vem_data_block_get_type(&abc), VEM_EVENTS_BLOCK);
}

TEST(BlockType, SetTypeWritesTheFullMagicOrNothing) {
    const std::pair<vem_data_block_type_t, char> letters[] = {
        {VEM_COUNTERS_BLOCK, 'D'}, {VEM_EVENTS_BLOCK, 'E'}, {VEM_SCHEMAS_BLOCK, 'S'},
        {VEM_BLOB_BLOCK, 'B'},     {VEM_PAGE_BLOCK, 'P'},   {VEM_CNTX_BLOCK, 'X'}};
    for (auto [type, letter] : letters) {
        // Starts from "abcd" so the memcmp shows that all four bytes were written, not just the
        // letter.
        vem_magic_value_t m = magic('a', 'b', 'c', 'd');
        vem_data_block_set_type(&m, type);
        const char want[4] = {'V', 'E', 'M', letter};
        EXPECT_EQ(0, memcmp(m.bytes, want, 4)) << letter;
        EXPECT_EQ(vem_data_block_get_type(&m), type);
    }
    // Values that name no block leave the magic exactly as it was rather than writing a partial
    // header.
    for (unsigned t : {4u, 7u, 1000u}) {
        vem_magic_value_t m = magic('a', 'b', 'c', 'd');
        vem_data_block_set_type(&m, static_cast<vem_data_block_type_t>(t));
        EXPECT_EQ(0, memcmp(m.bytes, "abcd", 4)) << t;
    }
}

TEST(BlockType, Names) {
    EXPECT_STREQ(vem_data_block_type_to_string(VEM_COUNTERS_BLOCK), "VEM_COUNTERS_BLOCK");
    EXPECT_STREQ(vem_data_block_type_to_string(VEM_EVENTS_BLOCK), "VEM_EVENTS_BLOCK");
    EXPECT_STREQ(vem_data_block_type_to_string(VEM_SCHEMAS_BLOCK), "VEM_SCHEMAS_BLOCK");
    EXPECT_STREQ(vem_data_block_type_to_string(VEM_BLOB_BLOCK), "VEM_BLOB_BLOCK");
    EXPECT_STREQ(vem_data_block_type_to_string(VEM_UNKNOWN_BLOCK), "Unknown block");
    EXPECT_STREQ(vem_data_block_type_to_string(VEM_PAGE_BLOCK), "VEM_PAGE_BLOCK");
    EXPECT_STREQ(vem_data_block_type_to_string(VEM_CNTX_BLOCK), "VEM_CNTX_BLOCK");
    // Out-of-range values, such as 7 or -1, fall back to the same name as VEM_UNKNOWN_BLOCK.
    EXPECT_STREQ(vem_data_block_type_to_string(static_cast<vem_data_block_type_t>(7)),
                 "Unknown block");
    EXPECT_STREQ(vem_data_block_type_to_string(static_cast<vem_data_block_type_t>(-1)),
                 "Unknown block");
}

TEST(Magic, FillCopyAndMatch) {
    vem_magic_value_t m;
    vem_magic_value_fill(&m, 'S');
    EXPECT_EQ(0, memcmp(m.bytes, "VEMS", 4));
    EXPECT_TRUE(vem_magic_value_match_type(&m, 'S'));
    EXPECT_FALSE(vem_magic_value_match_type(&m, 'E'));
    vem_magic_value_t vex = magic('V', 'E', 'X', 'S');
    // Matching a type also needs the "VEM" prefix: "VEXS" fails although its letter is 'S'.
    EXPECT_FALSE(vem_magic_value_match_type(&vex, 'S'));

    vem_magic_value_t lower;
    // The lowercase fill writes all four bytes in lowercase, and a type match for 'e' still fails
    // on it.
    vem_magic_value_fill_lower(&lower, 'E');
    EXPECT_EQ(0, memcmp(lower.bytes, "veme", 4));
    EXPECT_FALSE(vem_magic_value_match_type(&lower, 'e'));

    // Zeroed first so that a passing memcmp proves the copy wrote every byte.
    vem_magic_value_t copy = magic(0, 0, 0, 0);
    vem_magic_value_copy(&copy, &m);
    EXPECT_EQ(0, memcmp(copy.bytes, "VEMS", 4));

    vem_magic_value_t e1 = magic('V', 'E', 'M', 'E'), e2 = magic('V', 'E', 'M', 'E'),
                      s = magic('V', 'E', 'M', 'S');
    EXPECT_TRUE(vem_magic_value_match(&e1, &e2));
    EXPECT_FALSE(vem_magic_value_match(&e1, &s));
    // strncmp stops at a NUL both share: bytes 1 and 2 then do not count.
    vem_magic_value_t n1 = magic(0, 'a', 'b', 'E'), n2 = magic(0, 'x', 'y', 'E'),
                      n3 = magic(0, 'x', 'y', 'S');
    EXPECT_TRUE(vem_magic_value_match(&n1, &n2));
    EXPECT_FALSE(vem_magic_value_match(&n1, &n3));
}

} // namespace
