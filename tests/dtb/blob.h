// Device-tree blobs for the host tests: fixtures read from the build's
// fixture directory, big-endian words, and copies placed at a chosen
// distance from a multiple of 8.
#ifndef ZORUN_TESTS_DTB_BLOB_H
#define ZORUN_TESTS_DTB_BLOB_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dtb_test {

constexpr uint32_t kFdtMagic = 0xd00dfeed;
constexpr uint32_t kFdtBeginNode = 1, kFdtEndNode = 2, kFdtProp = 3, kFdtNop = 4, kFdtEnd = 9;
constexpr uint32_t kHeaderMagic = 0x00, kHeaderTotalSize = 0x04, kHeaderStructOffset = 0x08,
                   kHeaderStringsOffset = 0x0c, kHeaderReservationsOffset = 0x10,
                   kHeaderVersion = 0x14, kHeaderLastCompatibleVersion = 0x18,
                   kHeaderStringsSize = 0x20, kHeaderStructSize = 0x24;
// Larger totals are not taken for the size of memory to supply.
constexpr uint32_t kLargestFixture = 1 << 20;

inline uint32_t LoadBe32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void StoreBe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Where the build writes each fixture: the current format, then the older
// ones dtc writes (fixture_old_versions in CMakeLists.txt).
const char *const kVersionDirs[] = {"", "v16/", "v3/", "v2/", "v1/"};

// A fixture of the build's fixture directory ("stem" or "v3/stem"), empty
// when missing. A blob whose header claims more bytes than the file holds
// (a hostile input) is extended with zeros up to that size, as RAM beyond
// a tree holds something.
inline std::vector<uint8_t> ReadFixture(const std::string &name)
{
    std::ifstream in(std::string(ZORUN_DTB_FIXTURE_DIR) + "/" + name + ".dtb", std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() >= 8) {
        uint32_t total = LoadBe32(bytes.data() + kHeaderTotalSize);
        if (total > bytes.size() && total <= kLargestFixture)
            bytes.resize(total, 0);
    }
    return bytes;
}

// Bytes at a chosen distance from a multiple of 8.
class PlacedBlob {
public:
    PlacedBlob(const std::vector<uint8_t> &bytes, uintptr_t mod8)
        : storage_(bytes.size() + 16), size_(bytes.size())
    {
        uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
        data_ = storage_.data() + (((base + 7) & ~uintptr_t(7)) - base) + mod8;
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    uint8_t *data() { return data_; }
    bool unchanged(const std::vector<uint8_t> &bytes) const
    {
        return bytes.size() == size_ && std::memcmp(data_, bytes.data(), size_) == 0;
    }

private:
    std::vector<uint8_t> storage_;
    size_t size_;
    uint8_t *data_;
};

}  // namespace dtb_test

#endif
