// RAM start from the boot loader's device tree, run over dtc-compiled
// trees with the real libfdt. Every row gives the start the kernel's RAM
// must be taken from (the kernel then goes 0x8000 above it).
#include "boot/mem_start.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "boot_fdt_structure.h"
#include "tests/dtb/blob.h"

namespace {

using namespace dtb_test;

// The running image's 128 MiB boundary on most rows: RAM of a virt-like
// board at 0x40000000, the image loaded somewhere above 0x48000000.
constexpr uint32_t kDefault = 0x48000000;

enum class Tree {
    fixture,           // the compiled fixture, at a multiple of 8
    fixture_unaligned, // the compiled fixture, at an address 4 mod 8
    null,
    tag_list,          // an ATAG list, as an older boot loader passes
};

// One big-endian word of the blob overwritten, to make a malformed tree:
// at an offset into the header or the structure block, or relative to the
// first occurrence of a marker word in the structure block (a property's
// length lies 8 bytes before its value).
enum class PatchAt { nothing, header, struct_block, marker };

struct Case {
    const char *name;
    const char *fixture;
    uint32_t default_start;
    uint32_t expected;
    Tree tree = Tree::fixture;
    PatchAt patch_at = PatchAt::nothing;
    int32_t patch_offset = 0;
    uint32_t patch_value = 0;
    uint32_t marker = 0;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

Case Malformed(const char *name, PatchAt at, uint32_t offset, uint32_t value)
{
    // Untouched, this tree gives 0x80200000.
    Case c{name, "bank_elsewhere", kDefault, kDefault};
    c.patch_at = at;
    c.patch_offset = offset;
    c.patch_value = value;
    return c;
}

// The length field of the property whose value starts with `marker` set to
// -2: the property's end wraps around to lie inside the tree, and the
// library would step back from it. The whole tree is then unusable, also
// when the property is one the search would skip or do without.
constexpr uint32_t kWrappingLength = 0xfffffffe;
constexpr int32_t kLengthBeforeValue = -8;

Case WrappingLength(const char *name, const char *fixture, uint32_t marker, uint32_t expected)
{
    Case c{name, fixture, kDefault, expected};
    c.patch_at = PatchAt::marker;
    c.patch_offset = kLengthBeforeValue;
    c.patch_value = kWrappingLength;
    c.marker = marker;
    return c;
}

Case Placed(const char *name, Tree tree)
{
    Case c{name, "bank_elsewhere", kDefault, kDefault};
    c.tree = tree;
    return c;
}

const Case kCases[] = {
    // Without a usable range: a bank holding the default keeps it.
    {"bank_holds_default", "bank_holds_default", kDefault, kDefault},
    {"bank_starts_at_default", "bank_holds_default", 0x40000000, 0x40000000},
    {"default_at_bank_end_is_outside", "bank_holds_default", 0x60000000, 0x40000000},
    {"bank_above_default_gives_own_start", "bank_above_default", kDefault, 0x48200000},
    {"bank_elsewhere_raised_to_2mib", "bank_elsewhere", kDefault, 0x80200000},
    {"bank_at_zero", "bank_at_zero", kDefault, 0},
    {"two_banks_low_first", "two_banks_low_first", kDefault, 0x60400000},
    {"two_banks_high_first", "two_banks_high_first", kDefault, 0x60400000},
    {"two_entries_high_first", "two_entries_high_first", kDefault, 0x60400000},
    {"bank_size_zero_skipped", "bank_size_zero", kDefault, 0x90000000},
    {"only_memory_device_type", "not_memory_nodes", kDefault, 0x90000000},
    {"memory_node_at_depth", "nested_memory", kDefault, 0x90200000},
    {"root_node_is_memory", "root_is_memory", kDefault, 0x90200000},
    {"no_memory_node", "no_memory", kDefault, kDefault},
    {"start_highest_raisable", "start_highest_raisable", kDefault, 0xffe00000},
    {"start_above_highest_raisable", "start_above_raisable", kDefault, kDefault},

    // A usable range in /chosen.
    {"range_inside_bank_holding_default", "range_inside_bank", kDefault, 0x50200000},
    {"range_covers_bank_start", "range_covers_bank_start", kDefault, 0x80200000},
    {"range_overlaps_no_bank", "range_overlaps_none", 0x08000000, 0x08000000},
    {"range_size_zero", "range_size_zero", kDefault, kDefault},
    {"range_shorter_than_entry_ignored", "range_too_short", kDefault, 0x80200000},

    // Two address and size cells.
    {"cells2_range_above_4g", "cells2_range_above_4g", kDefault, kDefault},
    {"cells2_range_in_bank_crossing_4g", "cells2_range_in_bank_crossing_4g", kDefault, 0xf0200000},
    {"cells2_bank_above_4g_ignored", "cells2_bank_above_4g", kDefault, 0x80200000},
    {"cells2_bank_crossing_4g_holds_default", "cells2_bank_crossing_4g", 0xf8000000, 0xf8000000},
    {"cells2_size_high_word", "cells2_size_high_word", 0xf8000000, 0xf8000000},

    // Which property gives a node's banks.
    {"usable_memory_over_reg", "usable_memory_over_reg", kDefault, 0x80200000},
    {"usable_memory_all_sizes_zero", "usable_memory_sizes_zero", kDefault, 0x90000000},
    {"usable_memory_shorter_than_entry", "usable_memory_short", kDefault, 0x90000000},
    {"reg_shorter_than_entry", "reg_shorter_than_entry", kDefault, 0x90000000},
    {"trailing_partial_entry_ignored", "trailing_partial_entry", kDefault, 0x90000000},

    // Root cell counts.
    {"root_cells_missing", "root_cells_missing", kDefault, 0x80200000},
    {"address_cells_short", "address_cells_short", kDefault, 0x80200000},
    {"size_cells_short", "size_cells_short", kDefault, 0x80200000},
    {"size_cells_3", "size_cells_3", kDefault, kDefault},
    {"address_cells_3", "address_cells_3", kDefault, kDefault},
    {"address_cells_0", "address_cells_0", kDefault, kDefault},
    {"size_cells_0", "size_cells_0", kDefault, kDefault},
    {"both_cells_0", "both_cells_0", kDefault, kDefault},

    // Not a usable tree at all.
    Malformed("bad_magic", PatchAt::header, kHeaderMagic, 0xd00dfeee),
    Malformed("version_too_old", PatchAt::header, kHeaderVersion, 1),
    Malformed("incompatible_version", PatchAt::header, kHeaderLastCompatibleVersion, 0x20),
    Malformed("totalsize_truncated", PatchAt::header, kHeaderTotalSize, 0x40),
    Malformed("struct_block_outside_tree", PatchAt::header, kHeaderStructOffset, 0x7ffffff0),
    Malformed("no_nodes", PatchAt::struct_block, 0, kFdtEnd),
    Malformed("bad_first_tag", PatchAt::struct_block, 0, 0x0000000f),
    // The reservation list's only entry (at 0x28, the list's end) given a
    // size: the list runs on into the structure block.
    Malformed("reservation_list_unended", PatchAt::header, 0x28 + 12, 1),
    {"reservations_listed", "reservations", kDefault, 0x80000000},
    // Without the wrapping property each of these trees gives a start of
    // its own (0x90000000, 0x90000000, 0x50200000).
    WrappingLength("reg_length_wraps", "length_wraps", 0x40000000, kDefault),
    WrappingLength("usable_memory_length_wraps", "usable_memory_length_wraps", 0x40000000,
                   kDefault),
    WrappingLength("range_length_wraps", "range_inside_bank", 0x50100000, kDefault),
    // Found by fuzzing: the root's first property has the length
    // 0xfffffff0, the header version 0 (values of 8 bytes or more then
    // start at a multiple of 8), and the library's walk comes back to that
    // property for ever.
    {"hostile_prop_len_wraps_1", "prop-len-wraps-1", kDefault, kDefault},
    {"hostile_prop_len_wraps_2", "prop-len-wraps-2", kDefault, kDefault},
    {"hostile_prop_len_wraps_2_default_0", "prop-len-wraps-2", 0, 0},
    {"hostile_prop_len_wraps_1_unaligned", "prop-len-wraps-1", kDefault, kDefault,
     Tree::fixture_unaligned},
    {"hostile_prop_len_wraps_2_unaligned", "prop-len-wraps-2", kDefault, kDefault,
     Tree::fixture_unaligned},
    Placed("unaligned_tree", Tree::fixture_unaligned),
    Placed("null_tree", Tree::null),
    Placed("tag_list", Tree::tag_list),
};

class MemStartFromDtb : public testing::TestWithParam<Case> {};

TEST_P(MemStartFromDtb, GivesExpectedStartAndLeavesTreeAlone)
{
    const Case &c = GetParam();
    std::vector<uint8_t> bytes;
    if (c.tree == Tree::tag_list) {
        // ATAG_CORE, ATAG_MEM (256 MiB at 0x80000000), ATAG_NONE.
        const uint32_t tags[] = {5, 0x54410001, 0, 4096, 0, 4, 0x54410002, 0x10000000, 0x80000000, 0, 0};
        bytes.resize(sizeof tags);
        std::memcpy(bytes.data(), tags, sizeof tags);
    } else if (c.tree != Tree::null) {
        bytes = ReadFixture(c.fixture);
        ASSERT_GE(bytes.size(), 40u) << "fixture " << c.fixture << " missing";
        ASSERT_EQ(LoadBe32(bytes.data()), 0xd00dfeedu);
        ASSERT_EQ(LoadBe32(bytes.data() + LoadBe32(bytes.data() + kHeaderStructOffset)), kFdtBeginNode);
    }
    if (c.patch_at != PatchAt::nothing) {
        uint32_t base = 0;
        uint32_t struct_block = LoadBe32(bytes.data() + kHeaderStructOffset);
        if (c.patch_at == PatchAt::struct_block)
            base = struct_block;
        if (c.patch_at == PatchAt::marker) {
            base = struct_block;
            while (base + 4 <= bytes.size() && LoadBe32(bytes.data() + base) != c.marker)
                base += 4;
            ASSERT_LE(base + 4, bytes.size()) << "marker not found";
        }
        StoreBe32(bytes.data() + base + c.patch_offset, c.patch_value);
    }

    PlacedBlob blob(bytes, c.tree == Tree::fixture_unaligned ? 4 : 0);
    const void *tree = c.tree == Tree::null ? nullptr : blob.data();
    EXPECT_EQ(boot_mem_start_from_dtb(c.default_start, tree), c.expected)
        << std::hex << "default 0x" << c.default_start << ", expected 0x" << c.expected;
    EXPECT_TRUE(blob.unchanged(bytes)) << "the tree was written";
}

INSTANTIATE_TEST_SUITE_P(Trees, MemStartFromDtb, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// Where the length field of the root's property "wrap" (8 bytes of value)
// lies in the blob, or 0; and where that property's value would start
// without the padding of old versions, relative to the structure block.
struct WrapField {
    uint32_t length_at = 0;
    uint32_t value_in_block = 0;
};

WrapField FindWrapLength(const std::vector<uint8_t> &b)
{
    const uint32_t strings = LoadBe32(b.data() + 12);
    const uint32_t block = LoadBe32(b.data() + kHeaderStructOffset);
    const char name[] = "wrap";
    uint32_t name_offset = 0;
    for (uint32_t i = strings; i + sizeof name <= b.size(); i++)
        if (std::memcmp(b.data() + i, name, sizeof name) == 0) {
            name_offset = i - strings;
            break;
        }
    for (uint32_t at = block; at + 12 <= b.size(); at += 4)
        if (LoadBe32(b.data() + at) == kFdtProp && LoadBe32(b.data() + at + 4) == 8 &&
            LoadBe32(b.data() + at + 8) == name_offset)
            return {at + 4, at + 12 - block};
    return {};
}

// Lengths whose end wraps around 2^32, with the property's value at both
// distances from a multiple of 8 and in every format dtc writes (before
// version 16 a value of 8 bytes or more is padded to a multiple of 8, so
// more lengths bring the library's step back to the property itself), the
// tree at both distances from a multiple of 8: always the default. The
// same trees unpatched give their bank.
TEST(MemStartFromDtbWrappingLengths, GiveTheDefault)
{
    const char *const fixtures[] = {"wrap_value_4mod8", "wrap_value_0mod8"};
    for (const char *fixture : fixtures) {
        for (const char *version : kVersionDirs) {
            std::string name = std::string(version) + fixture;
            std::vector<uint8_t> bytes = ReadFixture(name);
            ASSERT_GE(bytes.size(), 40u) << name << " missing";
            WrapField field = FindWrapLength(bytes);
            ASSERT_NE(field.length_at, 0u) << name;
            ASSERT_EQ(field.value_in_block % 8, std::string(fixture) == "wrap_value_4mod8" ? 4u : 0u)
                << name;
            // Version 1 trees are refused by the library's header test.
            bool readable = std::string(version) != "v1/";
            {
                PlacedBlob blob(bytes, 0);
                EXPECT_TRUE(boot_fdt_structure_ok(blob.data())) << name;
                EXPECT_EQ(boot_mem_start_from_dtb(kDefault, blob.data()),
                          readable ? 0x90000000u : kDefault)
                    << name << " unpatched";
            }
            for (uint64_t length = 0xffffffe0; length <= 0xffffffff; length++) {
                std::vector<uint8_t> patched = bytes;
                StoreBe32(patched.data() + field.length_at, uint32_t(length));
                for (uintptr_t mod8 : {0u, 4u}) {
                    PlacedBlob blob(patched, mod8);
                    EXPECT_FALSE(boot_fdt_structure_ok(blob.data()));
                    EXPECT_EQ(boot_mem_start_from_dtb(kDefault, blob.data()), kDefault)
                        << std::hex << name << " length 0x" << length << " at " << mod8
                        << " mod 8";
                    EXPECT_TRUE(blob.unchanged(patched)) << "the tree was written";
                }
            }
        }
    }
}

}  // namespace
