// The structure check shared by both roads: it must accept every tree a
// boot loader, QEMU or dtc gives (in every format version the library
// reads), so that the RAM-start search finds what it found without it, and
// refuse every tree whose structure block does not lead to FDT_END.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "boot/mem_start.h"
#include "boot_fdt_structure.h"
#include "tests/dtb/blob.h"

namespace {

using namespace dtb_test;

constexpr uint32_t kDefault = 0x48000000;

bool Hostile(const std::string &stem)
{
    return stem.rfind("prop-len-wraps", 0) == 0 || stem.rfind("rsv-unended", 0) == 0;
}

// Every dtc-compiled fixture stem (the hostile binaries left out).
std::vector<std::string> FixtureStems()
{
    std::vector<std::string> stems;
    for (const auto &entry : std::filesystem::directory_iterator(ZORUN_DTB_FIXTURE_DIR)) {
        if (entry.path().extension() != ".dtb")
            continue;
        std::string stem = entry.path().stem().string();
        if (!Hostile(stem))
            stems.push_back(stem);
    }
    std::sort(stems.begin(), stems.end());
    return stems;
}

// Every fixture, in every format, at both distances from a multiple of 8.
TEST(FdtStructureCheck, AcceptsEveryFixtureInEveryVersion)
{
    std::vector<std::string> stems = FixtureStems();
    ASSERT_GE(stems.size(), 30u);
    for (const std::string &stem : stems)
        for (const char *dir : kVersionDirs) {
            std::vector<uint8_t> bytes = ReadFixture(dir + stem);
            ASSERT_GE(bytes.size(), 40u) << dir << stem << " missing";
            for (uintptr_t mod8 : {0u, 4u}) {
                PlacedBlob blob(bytes, mod8);
                EXPECT_TRUE(boot_fdt_structure_ok(blob.data())) << dir << stem << " at " << mod8;
                EXPECT_TRUE(blob.unchanged(bytes));
            }
        }
}

// The older formats lay the same tree out differently (values of 8 bytes
// or more padded to a multiple of 8 before version 16, no block size
// before 17); the library reads versions 2 and up, and the search must
// find the same start in each.
TEST(FdtStructureCheck, SameStartInEveryVersionTheLibraryReads)
{
    for (const std::string &stem : FixtureStems())
        for (uint32_t def : {kDefault, 0x08000000u}) {
            PlacedBlob v17(ReadFixture(stem), 0);
            uint32_t expected = boot_mem_start_from_dtb(def, v17.data());
            for (const char *dir : {"v16/", "v3/", "v2/"}) {
                PlacedBlob old(ReadFixture(dir + stem), 0);
                EXPECT_EQ(boot_mem_start_from_dtb(def, old.data()), expected)
                    << std::hex << dir << stem << " default 0x" << def;
            }
        }
}

// QEMU's own tree for virt, and QEMU's completion of a vexpress tree: the
// check passes them and the search finds their RAM (a default outside it).
TEST(FdtStructureCheck, AcceptsQemuTrees)
{
    struct Board {
        const char *name;
        uint32_t ram;
    } boards[] = {{"qemu/qemu_virt", 0x40000000},
                  {"qemu/qemu_vexpress_a9", 0x60000000},
                  {"qemu/qemu_vexpress_a15", 0x80000000}};
    for (const Board &b : boards) {
        std::vector<uint8_t> bytes = ReadFixture(b.name);
        ASSERT_GE(bytes.size(), 40u) << b.name << " missing";
        PlacedBlob blob(bytes, 0);
        EXPECT_TRUE(boot_fdt_structure_ok(blob.data())) << b.name;
        EXPECT_EQ(boot_mem_start_from_dtb(0x08000000, blob.data()), b.ram) << b.name;
    }
}

// A tree as a boot loader leaves it after editing it in place with the
// library: free space behind the blocks, reservation entries, a /chosen
// written into, a property and a node turned into FDT_NOP tags.
TEST(FdtStructureCheck, AcceptsTreeEditedInPlace)
{
    std::vector<uint8_t> source = ReadFixture("two_banks_low_first");
    ASSERT_GE(source.size(), 40u);
    PlacedBlob in(source, 0);
    std::vector<uint8_t> buffer(64 * 1024 + 8);
    PlacedBlob edited(buffer, 0);
    void *fdt = edited.data();
    ASSERT_EQ(fdt_open_into(in.data(), fdt, 64 * 1024), 0);
    ASSERT_EQ(fdt_add_mem_rsv(fdt, 0x60000000, 0x100000), 0);
    ASSERT_EQ(fdt_add_mem_rsv(fdt, 0x9ff00000, 0x100000), 0);
    int chosen = fdt_add_subnode(fdt, 0, "chosen");
    ASSERT_GE(chosen, 0);
    ASSERT_EQ(fdt_setprop_string(fdt, chosen, "bootargs", "console=ttyAMA0 root=/dev/vda"), 0);
    ASSERT_EQ(fdt_setprop_u32(fdt, chosen, "scratch", 1), 0);
    ASSERT_EQ(fdt_nop_property(fdt, chosen, "scratch"), 0);
    int gone = fdt_add_subnode(fdt, 0, "reserved");
    ASSERT_GE(gone, 0);
    ASSERT_EQ(fdt_setprop_u32(fdt, gone, "size", 0x1000), 0);
    ASSERT_EQ(fdt_nop_node(fdt, gone), 0);
    ASSERT_EQ(fdt_setprop_inplace_u32(fdt, 0, "#size-cells", 1), 0);
    ASSERT_EQ(fdt_totalsize(fdt), 64u * 1024);
    ASSERT_LT(fdt_size_dt_struct(fdt), 64u * 1024 - fdt_off_dt_struct(fdt));

    EXPECT_TRUE(boot_fdt_structure_ok(fdt));
    EXPECT_EQ(boot_mem_start_from_dtb(kDefault, fdt), 0x60400000u);
}

// Found by fuzzing: the library's header test passes a tree whose
// reservation list runs on through the structure and strings blocks to the
// end of the tree without an entry of size 0. The library then counts it
// as an error code, and its copy into a new buffer (the stub's) moves
// memory by a size made of that code: a negative one.
TEST(FdtStructureCheck, RefusesAReservationListThatDoesNotEnd)
{
    std::vector<uint8_t> bytes = ReadFixture("rsv-unended-1");
    ASSERT_GE(bytes.size(), 40u);
    PlacedBlob blob(bytes, 0);
    ASSERT_EQ(fdt_check_header(blob.data()), 0);
    ASSERT_EQ(fdt_num_mem_rsv(blob.data()), -FDT_ERR_TRUNCATED);
    EXPECT_FALSE(boot_fdt_structure_ok(blob.data()));
    EXPECT_TRUE(blob.unchanged(bytes));
}

// The reservation block may lie anywhere outside the other blocks: moved
// behind the strings block, in every format, the list is accepted, and
// refused once its last entry gets a size (the list then runs past the
// tree's end). Before version 17 the structure block is taken to end with
// its FDT_END tag, not with the tree.
TEST(FdtStructureCheck, ReservationsBehindTheStringsInEveryVersion)
{
    for (const char *dir : kVersionDirs) {
        SCOPED_TRACE(dir);
        std::vector<uint8_t> bytes = ReadFixture(std::string(dir) + "reservations");
        ASSERT_GE(bytes.size(), 40u);
        const uint32_t total = LoadBe32(bytes.data() + kHeaderTotalSize);
        const uint32_t list = LoadBe32(bytes.data() + kHeaderReservationsOffset);
        const uint32_t list_bytes = 3 * 16;  // two entries and the list's end
        ASSERT_EQ(LoadBe32(bytes.data() + list + list_bytes - 4), 0u);
        std::vector<uint8_t> moved(bytes.begin(), bytes.begin() + total);
        moved.insert(moved.end(), bytes.begin() + list, bytes.begin() + list + list_bytes);
        StoreBe32(moved.data() + kHeaderTotalSize, total + list_bytes);
        StoreBe32(moved.data() + kHeaderReservationsOffset, total);
        {
            PlacedBlob blob(moved, 0);
            EXPECT_TRUE(boot_fdt_structure_ok(blob.data()));
            EXPECT_EQ(fdt_num_mem_rsv(blob.data()), 2);
        }
        StoreBe32(moved.data() + total + list_bytes - 4, 1);
        PlacedBlob blob(moved, 0);
        EXPECT_FALSE(boot_fdt_structure_ok(blob.data()));
    }
}

// One change to a well-formed tree (bank_elsewhere, version 17) each.
enum class Edit {
    none,
    null,
    header_word,        // `value` written at header offset `at`
    first_tag,          // the first tag set to `value`
    end_tag,            // the FDT_END tag set to `value`
    cut_before_end,     // the block's size: it ends before FDT_END,
    cut_in_reg_header,  // inside the header of the memory node's "reg",
    cut_in_node_name,   // inside the memory node's name
    reg_length_to_end,  // "reg" reaches `value` bytes past the FDT_END tag's start
    reg_length,         // "reg" has the length `value`
    // The reservation block (one entry, the list's end, at 0x28 right
    // before the structure block):
    reservations_at_field,  // moved to the offset the header word at `at` holds
    list_end_word,          // the word at `at` in the list's last entry set to `value`
    // moved behind the strings block, into `at` bytes of zeros added to
    // the tree, its first size's low word `value`; the strings block grows
    // by `value` - 1 bytes when `value` is above 1 (into the reservations)
    reservations_appended,
    reservations_in_reg,  // "reg" zeroed and the block moved into it (a list that ends at once)
    reg_zeroed,           // "reg" zeroed alone
};

struct Refusal {
    const char *name;
    Edit edit;
    uint32_t at = 0;
    uint32_t value = 0;
    bool accepted = false;
};

void PrintTo(const Refusal &r, std::ostream *os)
{
    *os << r.name;
}

const Refusal kRefusals[] = {
    {"unchanged_is_accepted", Edit::none, 0, 0, true},
    {"null", Edit::null},
    {"bad_magic", Edit::header_word, kHeaderMagic, 0xd00dfeee},
    {"total_size_2gib", Edit::header_word, kHeaderTotalSize, 0x80000000},
    {"block_inside_header", Edit::header_word, kHeaderStructOffset, 0x20},
    {"block_beyond_total_size", Edit::header_word, kHeaderStructOffset, 0x10000},
    {"block_size_beyond_total_size", Edit::header_word, kHeaderStructSize, 0x10000},
    {"block_size_0", Edit::header_word, kHeaderStructSize, 0},
    {"block_cut_before_end", Edit::cut_before_end},
    {"block_cut_in_property_header", Edit::cut_in_reg_header},
    {"block_cut_in_node_name", Edit::cut_in_node_name},
    {"first_tag_unknown", Edit::first_tag, 0, 0x0000000f},
    {"first_tag_zero", Edit::first_tag, 0, 0},
    {"end_tag_turned_nop", Edit::end_tag, 0, kFdtNop},
    // "reg" stretched over the rest of the block: up to the FDT_END tag the
    // tree can still be walked; a byte more and the next step leaves the
    // block; further and the property's data do.
    {"reg_up_to_end_tag", Edit::reg_length_to_end, 0, 0, true},
    {"reg_one_byte_into_end_tag", Edit::reg_length_to_end, 0, 1},
    {"reg_over_end_tag", Edit::reg_length_to_end, 0, 4},
    {"reg_past_block", Edit::reg_length_to_end, 0, 5},
    // The step after the property is the property itself, or lies before it.
    {"reg_length_wraps_to_itself", Edit::reg_length, 0, uint32_t(-12)},
    {"reg_length_wraps_back", Edit::reg_length, 0, uint32_t(-40)},
    {"reg_length_2gib", Edit::reg_length, 0, 0x80000000},
    // The reservation list must end (an entry of size 0) inside the tree
    // and share no byte with the structure or strings block.
    {"reservations_inside_header", Edit::header_word, kHeaderReservationsOffset, 0x20},
    {"reservations_at_total_size", Edit::reservations_at_field, kHeaderTotalSize},
    {"reservations_at_struct_block", Edit::reservations_at_field, kHeaderStructOffset},
    {"reservations_at_strings_block", Edit::reservations_at_field, kHeaderStringsOffset},
    {"list_end_with_an_address", Edit::list_end_word, 4, 0x1000, true},
    {"list_end_size_low_word", Edit::list_end_word, 12, 1},
    {"list_end_size_high_word", Edit::list_end_word, 8, 1},
    {"reservations_behind_strings", Edit::reservations_appended, 16, 0, true},
    {"reservations_behind_strings_unended", Edit::reservations_appended, 16, 1},
    {"reservations_behind_strings_two_entries", Edit::reservations_appended, 32, 1, true},
    {"reservations_behind_strings_cut", Edit::reservations_appended, 8, 0},
    {"reservations_under_the_strings_block", Edit::reservations_appended, 32, 2},
    {"reg_zeroed_is_accepted", Edit::reg_zeroed, 0, 0, true},
    {"reservations_in_the_struct_block", Edit::reservations_in_reg},
};

class FdtStructureRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(FdtStructureRefusal, Judged)
{
    const Refusal &r = GetParam();
    std::vector<uint8_t> bytes = ReadFixture("bank_elsewhere");
    ASSERT_GE(bytes.size(), 40u);
    uint8_t *b = bytes.data();
    const uint32_t block = LoadBe32(b + kHeaderStructOffset);
    const uint32_t block_size = LoadBe32(b + kHeaderStructSize);
    const uint32_t end_tag = block + block_size - 4;
    ASSERT_EQ(LoadBe32(b + end_tag), kFdtEnd);
    // The value of "reg" starts with the bank's address; the memory node's
    // name is "memory@80100000".
    uint32_t reg = block;
    while (reg < end_tag && LoadBe32(b + reg) != 0x80100000)
        reg += 4;
    ASSERT_LT(reg, end_tag);
    ASSERT_EQ(LoadBe32(b + reg - 12), kFdtProp);
    ASSERT_EQ(LoadBe32(b + reg - 8), 8u);
    uint32_t node_name = block;
    while (node_name < end_tag && std::memcmp(b + node_name, "memory@", 7) != 0)
        node_name++;
    ASSERT_LT(node_name, end_tag);
    ASSERT_EQ(LoadBe32(b + node_name - 4), kFdtBeginNode);

    auto cut_at = [&](uint32_t where) { StoreBe32(b + kHeaderStructSize, where - block); };
    switch (r.edit) {
    case Edit::none:
    case Edit::null:
        break;
    case Edit::header_word:
        StoreBe32(b + r.at, r.value);
        break;
    case Edit::first_tag:
        StoreBe32(b + block, r.value);
        break;
    case Edit::end_tag:
        StoreBe32(b + end_tag, r.value);
        break;
    case Edit::cut_before_end:
        cut_at(end_tag);
        break;
    case Edit::cut_in_reg_header:
        cut_at(reg - 6);
        break;
    case Edit::cut_in_node_name:
        cut_at(node_name + 3);
        break;
    case Edit::reg_length_to_end:
        StoreBe32(b + reg - 8, end_tag - reg + r.value);
        break;
    case Edit::reg_length:
        StoreBe32(b + reg - 8, r.value);
        break;
    case Edit::reservations_at_field:
        StoreBe32(b + kHeaderReservationsOffset, LoadBe32(b + r.at));
        break;
    case Edit::list_end_word:
        ASSERT_EQ(LoadBe32(b + kHeaderReservationsOffset) + 16, block);
        StoreBe32(b + LoadBe32(b + kHeaderReservationsOffset) + r.at, r.value);
        break;
    case Edit::reservations_appended: {
        const uint32_t total = LoadBe32(b + kHeaderTotalSize);
        ASSERT_EQ(LoadBe32(b + kHeaderStringsOffset) + LoadBe32(b + kHeaderStringsSize), total);
        bytes.resize(total + r.at, 0);
        b = bytes.data();
        StoreBe32(b + kHeaderTotalSize, total + r.at);
        StoreBe32(b + kHeaderReservationsOffset, total);
        if (r.at >= 16)
            StoreBe32(b + total + 12, r.value);
        if (r.value > 1)
            StoreBe32(b + kHeaderStringsSize, LoadBe32(b + kHeaderStringsSize) + r.value - 1);
        break;
    }
    case Edit::reservations_in_reg:
        StoreBe32(b + kHeaderReservationsOffset, reg - 8);
        [[fallthrough]];
    case Edit::reg_zeroed:
        StoreBe32(b + reg, 0);
        StoreBe32(b + reg + 4, 0);
        break;
    }
    PlacedBlob blob(bytes, 0);
    EXPECT_EQ(boot_fdt_structure_ok(r.edit == Edit::null ? nullptr : blob.data()), r.accepted);
    EXPECT_TRUE(blob.unchanged(bytes));
}

INSTANTIATE_TEST_SUITE_P(Trees, FdtStructureRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &info) {
                             return info.param.name;
                         });

}  // namespace
