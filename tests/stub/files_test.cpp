// Files named in the load options and the initial RAM disk, against the
// fake firmware's volumes, device-path text and LoadFile2 handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_path.h"
#include "device_path_text.h"
#include "file_system.h"
#include "load_file2.h"
#include "stub/files.h"
#include "stub/memory.h"
#include "stub/options.h"
#include "services_test.h"
#include "tcg2.h"

namespace {

using fakefw::DevicePath;
using fakefw::Service;
using servicetest::concat;
using servicetest::pattern;

// Runs the stub's two loading routines, stub_load_option_files and stub_find_and_load_initrd, and
// compares status, bytes, console text and firmware call counts with what a case expects.
// LoadOptionFiles gives the image's own device a volume and wraps the call; DevicePathNames adds a
// second volume reached through device-path text, and InitrdTest adds the configuration table that
// a loaded RAM disk leaves behind. Many cases snapshot fw.holdings(), call the stub, give back
// what a success left and compare again, so a leaked block shows as a difference. Call counts,
// opened names and read requests add up over a test, so faults are aimed at the current count plus
// an offset and loops compare differences.
constexpr uint32_t untouched = 0xdeadbeef;
const std::u16string initrd_prefix = u"initrd=";

// The pointer borrows the string's buffer, so the string must outlive the call that reads it. The
// length travels separately, in bytes.
const CHAR16 *units(const std::u16string &s) { return reinterpret_cast<const CHAR16 *>(s.c_str()); }

/* A hardware node that stands for a volume's device. */
DevicePath disk_node(uint8_t id) { return fakefw::path_node(1, 4, {id, 0, 0, 0}); }

// Fixture for calls that read files from the image's own volume. The two result fields are shared
// by load(), loaded() and give_back(), so a test must read or free one result before it loads the
// next.
class LoadOptionFiles : public servicetest::ServiceTest {
 protected:
  // The stub finds the image's volume through DeviceHandle, so the volume has to exist before its
  // handle can be stored here.
  LoadOptionFiles() : image_volume(fw) { fw.loaded_image()->DeviceHandle = image_volume.handle(); }
  void TearDown() override {
    EXPECT_EQ(image_volume.open_handles(), 0u) << "a file or volume left open";
  }

  // Both limits default to the top of the 32-bit range, which leaves placement free for tests that
  // do not care about it. With nul_terminated false the options end at their last unit, which
  // shows whether the stub stops at the size it was given.
  EFI_STATUS load(const std::u16string &options, bool nul_terminated = true,
                  uint32_t soft = 0xffffffff, uint32_t hard = 0xffffffff,
                  const std::u16string &prefix = initrd_prefix) {
    fw.set_load_options(options, nul_terminated);
    // The sentinel tells three outcomes apart: a success stores the block, EFI_NOT_READY stores
    // zeros, and a failure must leave 0xdeadbeef in both fields.
    address = untouched;
    size = untouched;
    // The prefix length is in bytes, not units: "initrd=" has 7 units and passes 14, "dtb=" has 4
    // and passes 8.
    return stub_load_option_files(fw.loaded_image(), units(prefix),
                                  static_cast<uint32_t>(prefix.size() * 2), soft, hard, &address,
                                  &size);
  }
  // Meaningful only after a success, because address and size otherwise hold zeros or the
  // sentinel.
  std::vector<uint8_t> loaded() const { return bytes_at(address, size); }
  /* Gives the block back as the caller would, and checks that nothing else
   * is held. */
  void give_back(const fakefw::Holdings &before) {
    // The size comes first and the address second. After EFI_NOT_READY both are 0, and the call
    // must then leave the holdings as they were.
    stub_free_pages(size, address);
    EXPECT_EQ(fw.holdings(), before);
  }
  // A running total since the firmware was made, so page_allocations() + 1 is the number of the
  // next request and + 2 the one after it.
  unsigned page_allocations() const { return fw.calls(Service::AllocatePages); }

  fakefw::FileSystem image_volume;
  uint32_t address = untouched;
  uint32_t size = untouched;
};

// Which names the load options give, how they are cut and cleaned, and the
// files' bytes in one block in the order named.
TEST_F(LoadOptionFiles, NameRules) {
  // 255 units is the longest name taken whole; the last rows of the table put text directly behind
  // it.
  const std::u16string long_name(255, u'x');
  // Lengths and pattern seeds differ from file to file, so a wrong file, a wrong order or a
  // missing piece changes the result. c serves two names because those rows already tell them
  // apart by the name opened.
  const std::vector<uint8_t> a = pattern(100, 1), b = pattern(5000, 2), c = pattern(3, 3),
                             tab = pattern(7, 4), cr = pattern(9, 5), x = pattern(11, 6);
  image_volume.add_file(u"a", a);
  image_volume.add_file(u"b", b);
  image_volume.add_file(u"dir\\file.img", c);
  image_volume.add_file(u"f", c);
  // The names with a tab and a carriage return exist as files of their own. Were either character
  // to end a name, "a" would be opened instead and its 100 bytes returned.
  image_volume.add_file(u"a\tb", tab);
  image_volume.add_file(u"a\rb", cr);
  image_volume.add_file(long_name, x);
  // An empty file opens normally but adds no bytes, which separates "nothing was named" from "what
  // was named held nothing"; both end in EFI_NOT_READY.
  image_volume.add_file(u"e", {});

  struct Row {
    const char *what;
    std::u16string options;
    bool nul_terminated;
    // Names as the volume receives them, after leading separators are dropped and slashes turned
    // into backslashes: "/\//dir/file.img" arrives as "dir\file.img".
    std::vector<std::u16string> opened;
    EFI_STATUS status;
    std::vector<uint8_t> bytes;
  };
  // The NUL row gives its length, 17 = 8 + 1 + 8 units, because a string built from the bare
  // literal would stop at the embedded NUL. In the cut rows no separator follows the 255 units:
  // with "initrd=b" right behind them the search resumes at that "i" and still finds b, and with
  // "yinitrd=a" it steps over the y. The two rows ending in "initrd=" differ only in the
  // terminator: without one nothing is opened, with one an empty name is.
  const std::vector<Row> rows = {
      {"two items in order", u"initrd=a initrd=b", true, {u"a", u"b"}, EFI_SUCCESS, concat({a, b})},
      {"order as named", u"initrd=b initrd=a", true, {u"b", u"a"}, EFI_SUCCESS, concat({b, a})},
      {"leading separator, slashes", u"initrd=\\dir/file.img", true, {u"dir\\file.img"},
       EFI_SUCCESS, c},
      {"several leading separators", u"initrd=/\\//dir/file.img", true, {u"dir\\file.img"},
       EFI_SUCCESS, c},
      {"inside a longer word", u"xinitrd=f", true, {u"f"}, EFI_SUCCESS, c},
      {"no prefix", u"root=/dev/sda initrd", true, {}, EFI_NOT_READY, {}},
      {"prefix at the very end", u"quiet initrd=", false, {}, EFI_NOT_READY, {}},
      {"prefix followed by NUL: an empty name", u"initrd=", true, {u""}, EFI_NOT_READY, {}},
      {"tab does not end a name", u"initrd=a\tb", true, {u"a\tb"}, EFI_SUCCESS, tab},
      {"carriage return does not end a name", u"initrd=a\rb", false, {u"a\rb"}, EFI_SUCCESS,
       cr},
      {"line feed ends a name", u"initrd=a\ninitrd=b", true, {u"a", u"b"}, EFI_SUCCESS,
       concat({a, b})},
      {"NUL ends a name", std::u16string(u"initrd=a\0initrd=b", 17), true, {u"a", u"b"},
       EFI_SUCCESS, concat({a, b})},
      {"empty files add nothing", u"initrd=e initrd=a initrd=e", true, {u"e", u"a", u"e"},
       EFI_SUCCESS, a},
      {"only empty files", u"initrd=e initrd=e", true, {u"e", u"e"}, EFI_NOT_READY, {}},
      {"255 units fit", u"initrd=" + long_name + u" initrd=a", true, {long_name, u"a"},
       EFI_SUCCESS, concat({x, a})},
      {"a longer name is cut after 255 units and the search goes on behind the cut",
       u"initrd=" + long_name + u"initrd=b" + std::u16string(37, u' '), true, {long_name, u"b"},
       EFI_SUCCESS, concat({x, b})},
      {"the remaining text after a cut is searched, not skipped",
       u"initrd=" + long_name + u"yinitrd=a", false, {long_name, u"a"}, EFI_SUCCESS,
       concat({x, a})},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const fakefw::Holdings before = fw.holdings();
    // The volume's list of opened names keeps growing from row to row, so the names of this row
    // are the ones behind the length noted here.
    const size_t opened_before = image_volume.opened().size();
    EXPECT_EQ(load(row.options, row.nul_terminated), row.status);
    const std::vector<std::u16string> opened(image_volume.opened().begin() + opened_before,
                                             image_volume.opened().end());
    EXPECT_EQ(opened, row.opened);
    if (row.status == EFI_SUCCESS) {
      EXPECT_EQ(size, row.bytes.size());
      EXPECT_EQ(loaded(), row.bytes);
      // The block comes from whole pages, so it starts on a 4096-byte boundary even when it holds
      // 3 bytes.
      EXPECT_EQ(address % 4096, 0u);
    } else {
      // Nothing loaded is an answer, not a failure: the results are set to 0 here, whereas the
      // Failures test expects them left alone.
      EXPECT_EQ(address, 0u);
      EXPECT_EQ(size, 0u);
    }
    give_back(before);
  }
  EXPECT_EQ(console(), "");
}

TEST_F(LoadOptionFiles, OtherPrefixAndOddOptionSize) {
  image_volume.add_file(u"board.dtb", pattern(64, 9));
  // The options also hold an "initrd=" item for a file that does not exist. Success shows that
  // only the given prefix is matched.
  EXPECT_EQ(load(u"initrd=x dtb=board.dtb", true, 0xffffffff, 0xffffffff, u"dtb="), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(64, 9));
  stub_free_pages(size, address);

  // A stray byte at the end of the options is not a unit.
  fw.set_load_options(u"dtb=board.dtbX", false);
  // The 14 units take 28 bytes. One byte less leaves 27, that is 13 whole units, and the half of X
  // is dropped, so the name is "board.dtb". A size rounded up would give "board.dtbX", which is
  // not on the volume.
  fw.loaded_image()->LoadOptionsSize -= 1;
  const std::u16string prefix = u"dtb=";
  ASSERT_EQ(stub_load_option_files(fw.loaded_image(), units(prefix), 8, 0xffffffff, 0xffffffff,
                                   &address, &size),
            EFI_SUCCESS);
  EXPECT_EQ(image_volume.opened().back(), u"board.dtb");
  EXPECT_EQ(loaded(), pattern(64, 9));
  stub_free_pages(size, address);
}

// Null options name no file, whatever size the loaded image gives with
// them: nothing is read at address 0, and nothing is asked of the firmware.
TEST_F(LoadOptionFiles, NullOptionsNameNoFiles) {
  for (const std::u16string &prefix : {initrd_prefix, std::u16string(u"dtb=")}) {
    // The sizes are even and not zero, so rounding down to whole units cannot turn them into 0 and
    // hide the case. 2 bytes is shorter than either prefix, 40 is longer than both, and 0xfffffffe
    // is the largest even 32-bit size.
    for (uint32_t bytes : {2u, 40u, 0xfffffffeu}) {
      SCOPED_TRACE(fakefw::to_utf8(prefix) + " " + std::to_string(bytes));
      fw.set_load_options(u"", false);
      // Set after set_load_options, which gives the image a size of its own.
      fw.loaded_image()->LoadOptionsSize = bytes;
      address = untouched;
      size = untouched;
      // The length of the log is compared instead of a single counter, so a call to any logged
      // service would be noticed.
      const size_t calls = fw.call_log().size();
      EXPECT_EQ(stub_load_option_files(fw.loaded_image(), units(prefix),
                                       static_cast<uint32_t>(prefix.size() * 2), ~0u, ~0u,
                                       &address, &size),
                EFI_NOT_READY);
      EXPECT_EQ(address, 0u);
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(fw.call_log().size(), calls);
    }
  }
}

TEST_F(LoadOptionFiles, NullResultPointersDoNothing) {
  fw.set_load_options(u"initrd=a");
  const std::u16string prefix = initrd_prefix;
  uint32_t value = 0;
  // 14 is the byte length of the 7-unit prefix. The options do name a file, so the empty call log
  // at the end shows that the pointers are checked before any work starts.
  EXPECT_EQ(stub_load_option_files(fw.loaded_image(), units(prefix), 14, ~0u, ~0u, nullptr,
                                   &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(stub_load_option_files(fw.loaded_image(), units(prefix), 14, ~0u, ~0u, &value,
                                   nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.call_log().empty());
}

// Every failure: its message, its status, the results left alone, and the
// block of the files before it given back.
TEST_F(LoadOptionFiles, Failures) {
  // 6000 bytes take two pages and the 3000 of b bring the total to 9000, which takes three.
  // Loading b therefore needs a second AllocatePages call, and at that moment a's block is held
  // and has to be given back.
  image_volume.add_file(u"a", pattern(6000, 1));
  image_volume.add_file(u"b", pattern(3000, 2));

  struct Row {
    const char *what;
    // Runs just before the load, so the call numbers it computes start from the counts that
    // earlier rows left.
    std::function<void()> arrange;
    std::u16string options;
    EFI_STATUS status;
    std::string message;
  };
  // With "initrd=a initrd=b" each file brings one Open, one GetInfo and one OpenVolume, so "calls
  // so far plus 2" lands on b while a is already in memory. The row that removes the file system
  // names only a, since no volume can be reached at all.
  const std::vector<Row> rows = {
      {"the file cannot be opened", [] {}, u"initrd=a initrd=dir/nope", EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: dir\\nope\n"},
      {"Open fails",
       [&] { fw.fail(Service::FileOpen, fw.calls(Service::FileOpen) + 2, EFI_DEVICE_ERROR); },
       u"initrd=a initrd=b", EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to open file: b\n"},
      {"GetInfo fails",
       [&] {
         fw.fail(Service::FileGetInfo, fw.calls(Service::FileGetInfo) + 2, EFI_DEVICE_ERROR);
       },
       u"initrd=a initrd=b", EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\n"},
      {"no pages below the limit",
       [&] { fw.fail(Service::AllocatePages, page_allocations() + 2, EFI_OUT_OF_RESOURCES); },
       u"initrd=a initrd=b", EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for files\n"},
      {"Read fails",
       [&] { fw.fail(Service::FileRead, fw.calls(Service::FileRead) + 2, EFI_DEVICE_ERROR); },
       u"initrd=a initrd=b", EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\n"},
      {"Read fails after a short read",
       [&] {
         // The second Read from here is b's first. It is cut to 1000 of 3000 bytes, so the stub
         // must ask for the other 2000, and that follow-up request is the one that fails.
         const unsigned next = fw.calls(Service::FileRead) + 2;
         image_volume.short_read(next, 1000);
         fw.fail(Service::FileRead, next + 1, EFI_DEVICE_ERROR);
       },
       u"initrd=a initrd=b", EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\n"},
      {"the file ends before its size: no request is repeated",
       [&] { image_volume.report_size(u"b", 4000); }, u"initrd=a initrd=b", EFI_LOAD_ERROR,
       "EFI stub: ERROR: Failed to read file\n"},
      {"the image's device has no file system",
       [&] { fw.remove_protocol(image_volume.handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID); },
       u"initrd=a", EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to handle fs_proto\n"},
      {"the image's volume does not open",
       [&] {
         fw.fail(Service::OpenVolume, fw.calls(Service::OpenVolume) + 2, EFI_ACCESS_DENIED);
       },
       u"initrd=a initrd=b", EFI_ACCESS_DENIED, "EFI stub: ERROR: Failed to open volume\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Undoes what an earlier row may have left: the size of 4000 reported for b, and the
    // file-system protocol taken off the handle. Both must be restored before the snapshot and
    // before arrange, or one row's fault would leak into the next.
    image_volume.report_size(u"b", 3000);
    fw.install_protocol(image_volume.handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                        image_volume.protocol());
    const fakefw::Holdings before = fw.holdings();
    fw.clear_console();
    row.arrange();
    EXPECT_EQ(load(row.options), row.status);
    // The sentinel must survive: a caller sees no half-finished result, even though a's block had
    // already been allocated in the rows that fail on b.
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(fw.holdings(), before);
    EXPECT_EQ(image_volume.open_handles(), 0u);
    EXPECT_EQ(console(), row.message);
  }
}

// One Read per file for all its bytes, straight into its place; repeated
// only for what a short read left.
TEST_F(LoadOptionFiles, OneReadPerFileUnlessShort) {
  image_volume.add_file(u"a", pattern(2500, 1));
  image_volume.add_file(u"b", pattern(10, 2));
  ASSERT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
  // Both files fit in one page and are still read one by one, with the full size of each as the
  // request.
  EXPECT_EQ(image_volume.read_requests(), (std::vector<uint32_t>{2500, 10}));
  stub_free_pages(size, address);

  // From here a Read returns at most 1000 bytes. The 2500 of a take three requests, for 2500, then
  // the 1500 left, then the 500 left; b's 10 bytes fit in one.
  image_volume.limit_reads(1000);
  ASSERT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
  // The list still starts with the two requests of the first load.
  EXPECT_EQ(image_volume.read_requests(),
            (std::vector<uint32_t>{2500, 10, 2500, 1500, 500, 10}));
  EXPECT_EQ(loaded(), concat({pattern(2500, 1), pattern(10, 2)}));
  stub_free_pages(size, address);
}

// The block is taken again only when the page count of the total grows;
// the bytes so far move to the new block and the old one is given back.
TEST_F(LoadOptionFiles, BlockGrowsOnlyWithItsPageCount) {
  struct Row {
    std::vector<uint32_t> sizes;
    unsigned allocations;
  };
  // In the last row 5000 bytes take 2 pages, 25000 take 7 and 25001 still fit in those 7, so three
  // files cost two allocations. In the third row the total goes 4096, 4096, 8192, which is one
  // page, the same page, then two.
  const std::vector<Row> rows = {
      {{100, 200, 3796}, 1},     // 4096 in all: one page throughout
      {{100, 200, 3797}, 2},     // the last byte needs a second page
      {{4096, 0, 4096}, 2},      // an empty file costs nothing
      {{5000, 20000, 1}, 2},
  };
  for (const Row &row : rows) {
    std::u16string options;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < row.sizes.size(); i++) {
      const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      // The names f0, f1 and f2 are used again in each row, so a row puts its own files in place
      // of the earlier ones. The index seeds the pattern, which makes a swapped or badly moved
      // piece visible.
      image_volume.add_file(name, pattern(row.sizes[i], static_cast<uint8_t>(i)));
      options += u"initrd=" + name + u" ";
      expected = concat({expected, pattern(row.sizes[i], static_cast<uint8_t>(i))});
    }
    SCOPED_TRACE(fakefw::to_utf8(options));
    const fakefw::Holdings before = fw.holdings();
    const unsigned allocations = page_allocations();
    const unsigned frees = fw.calls(Service::FreePages);
    ASSERT_EQ(load(options), EFI_SUCCESS);
    EXPECT_EQ(page_allocations() - allocations, row.allocations);
    // Each block but the last is replaced by a larger one, so there is one free fewer than there
    // are allocations. The last block is freed by give_back, after this count.
    EXPECT_EQ(fw.calls(Service::FreePages) - frees, row.allocations - 1);
    EXPECT_EQ(loaded(), expected);
    give_back(before);
  }
}

// Where the block may lie: below the soft limit first when it is the lower
// one, below the hard limit when the soft one cannot be met or is higher.
TEST_F(LoadOptionFiles, Limits) {
  image_volume.add_file(u"a", pattern(8192, 1));
  const uint32_t base = fw.arena_base();
  // Limits are the last address the block may touch, hence the - 1: 8 MiB and 32 MiB above the
  // start of the arena.
  const uint32_t low = base + (8u << 20) - 1, high = base + (32u << 20) - 1;

  // The soft limit is above the hard one here, so it cannot help and the hard limit is used at
  // once, in a single request.
  ASSERT_EQ(load(u"initrd=a", true, 0xffffffff, high), EFI_SUCCESS);
  EXPECT_EQ(page_allocations(), 1u);
  // The file fills exactly two pages, so address + 8192 - 1 is the last byte of the block.
  EXPECT_LE(address + 8192 - 1, high);
  stub_free_pages(size, address);

  ASSERT_EQ(load(u"initrd=a", true, low, high), EFI_SUCCESS);
  EXPECT_LE(address + 8192 - 1, low);
  stub_free_pages(size, address);

  // The soft limit refused for want of room: the hard limit is tried.
  fw.fail(Service::AllocatePages, page_allocations() + 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(load(u"initrd=a", true, low, high), EFI_SUCCESS);
  stub_free_pages(size, address);

  // Refused for another reason: no second try.
  fw.fail(Service::AllocatePages, page_allocations() + 1, EFI_NOT_FOUND);
  EXPECT_EQ(load(u"initrd=a", true, low, high), EFI_NOT_FOUND);

  std::vector<uint64_t> maxima;
  for (const fakefw::Call &c : fw.call_log()) {
    if (c.service == Service::AllocatePages) {
      // The fourth argument of AllocatePages is the address, which on the way in carries the
      // highest one allowed.
      maxima.push_back(c.args[3]);
    }
  }
  // One request for the first load, one for the second, two for the load that retried, and one for
  // the load that did not.
  EXPECT_EQ(maxima, (std::vector<uint64_t>{high, low, low, high, low}));
}

// Files whose sizes together pass 4 GiB have no place: refused, not wrapped.
TEST_F(LoadOptionFiles, SizesThatPassFourGibAreRefused) {
  image_volume.add_file(u"a", pattern(100, 1));
  image_volume.add_file(u"huge", pattern(10, 2));
  // Added to a's 100 bytes, 0xffffffff makes 0x100000063, which in 32 bits would wrap to 99, less
  // than is already loaded. The other two sizes do not fit in 32 bits themselves: cut down they
  // would read as 0, an empty file, and as 16.
  for (uint64_t reported : {uint64_t{0xffffffff}, uint64_t{0x100000000}, uint64_t{0x100000010}}) {
    SCOPED_TRACE(reported);
    image_volume.report_size(u"huge", reported);
    fw.clear_console();
    const fakefw::Holdings before = fw.holdings();
    const unsigned reads = fw.calls(Service::FileRead);
    EXPECT_EQ(load(u"initrd=a initrd=huge"), EFI_OUT_OF_RESOURCES);
    // The refusal has to come before any byte of the second file is requested, since there is no
    // block to put it in.
    EXPECT_EQ(fw.calls(Service::FileRead) - reads, 1u);  // only a's
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for files\n");
    EXPECT_EQ(fw.holdings(), before);
  }
}

// Fixture with a second volume that can be reached only by a device path. The text converter turns
// a name into a path, and the part of the path behind disk_node(2) names the file on that volume.
class DevicePathNames : public LoadOptionFiles {
 protected:
  DevicePathNames() : text(fw), other_volume(fw) {
    fw.install_device_path(other_volume.handle(), fakefw::device_path({disk_node(2)}));
    other_volume.add_file(u"dir\\f", pattern(300, 7));
    image_volume.add_file(u"a", pattern(50, 1));
  }
  void TearDown() override {
    // An override replaces the base version, so it is called here to keep the check on
    // image_volume's handles.
    LoadOptionFiles::TearDown();
    EXPECT_EQ(other_volume.open_handles(), 0u);
  }
  /* The text of a name that leads to the other volume with these nodes. */
  void map(const std::u16string &name, std::initializer_list<DevicePath> after_disk) {
    // For "disk2:f" the result is the disk node, a file node and the end node. The disk node must
    // equal the one installed on other_volume, because that match is what leads to the volume.
    DevicePath path = disk_node(2);
    for (const DevicePath &node : after_disk) {
      path.insert(path.end(), node.begin(), node.end());
    }
    const DevicePath end = fakefw::end_node();
    path.insert(path.end(), end.begin(), end.end());
    text.map(name, path);
  }

  fakefw::DevicePathFromText text;
  fakefw::FileSystem other_volume;
};

TEST_F(DevicePathNames, TextNamesAnotherVolume) {
  map(u"disk2:f", {fakefw::file_path_node(u"\\dir/f")});
  const fakefw::Holdings before = fw.holdings();
  ASSERT_EQ(load(u"initrd=a initrd=disk2:f"), EFI_SUCCESS);
  // 50 bytes from one volume and 300 from the other end up in one block, so the choice of volume
  // is made for each name and not once for the call.
  EXPECT_EQ(loaded(), concat({pattern(50, 1), pattern(300, 7)}));
  // The node's path text is the name, slashes made backslashes.
  EXPECT_EQ(other_volume.opened(), (std::vector<std::u16string>{u"\\dir\\f"}));
  // "a" converted too, to a plain file node that no volume's path starts.
  EXPECT_EQ(text.converted(), (std::vector<std::u16string>{u"a", u"disk2:f"}));
  EXPECT_EQ(image_volume.opened(), (std::vector<std::u16string>{u"a"}));
  // Located once and kept; each converted path given back.
  EXPECT_EQ(fw.calls(Service::LocateProtocol), 1u);
  // The stub keeps the located protocol in this global. It is compared with the interface that the
  // converter's own handle returns, fetched here by a direct HandleProtocol call.
  EXPECT_EQ(stub_devpath_from_text,
            reinterpret_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(
                [&] {
                  void *p = nullptr;
                  fw.boot_services()->HandleProtocol(
                      text.handle(), &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &p);
                  return p;
                }()));
  give_back(before);
  EXPECT_EQ(console(), "");
}

// What the text's path leaves after the volume's device must be a file node.
TEST_F(DevicePathNames, UnexpectedNodeAbortsTheWholeCall) {
  // One path continues with a vendor node, type (4, 3), and the other stops right behind the disk,
  // so the node found there is the end node, (7f, ff). Neither can give a file name.
  map(u"disk2:vendor", {fakefw::vendor_media_node(EFI_GLOBAL_VARIABLE_GUID)});
  map(u"disk2", {});
  for (const char16_t *name : {u"disk2:vendor", u"disk2"}) {
    SCOPED_TRACE(fakefw::to_utf8(name));
    const fakefw::Holdings before = fw.holdings();
    fw.clear_console();
    // The image's volume may be opened for "a" only. A second name there would mean that the bad
    // path had been treated as a reason to fall back.
    const size_t image_opens = image_volume.opened().size();
    EXPECT_EQ(load(u"initrd=a initrd=" + std::u16string(name)), EFI_LOAD_ERROR);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(fw.holdings(), before);  // a's block and the converted path given back
    EXPECT_EQ(image_volume.opened().size(), image_opens + 1);  // no image-volume try
    EXPECT_EQ(console(), std::u16string(name) == u"disk2"
                             ? "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\n"
                             : "EFI stub: WARNING: Unexpected device path node type: (4, 3)\n");
  }
}

// When the text leads to no volume, the name is opened on the image's own.
TEST_F(DevicePathNames, FallsBackToTheImageVolume) {
  struct Row {
    const char *what;
    std::function<void()> arrange;
    std::u16string name;
    std::u16string opened; /* on the image's volume */
    std::string message;
  };
  // Both spellings that a fall-back can end up with exist on the image's volume, and with the same
  // bytes. A row is therefore decided by the name opened, not by the contents.
  image_volume.add_file(u"dir\\f", pattern(20, 3));
  image_volume.add_file(u"disk2:f", pattern(20, 3));
  map(u"disk2:f", {fakefw::file_path_node(u"\\dir\\f")});
  // The rows differ in how far the path was followed. If it fails before the other volume is asked
  // to open, the name is still the one from the options, "disk2:f". In the last two rows the
  // node's text has already replaced it, so the image's volume is asked for "\dir\f", and the
  // error message is printed although the load succeeds.
  const std::vector<Row> rows = {
      {"conversion gives no path", [&] { text.map_to_nothing(u"dir/f"); }, u"dir/f", u"dir\\f",
       ""},
      {"no file-system device on the path", [] {}, u"x/dir/f", u"x\\dir\\f", ""},
      {"the device's file system cannot be had",
       [&] { fw.fail(Service::HandleProtocol, fw.calls(Service::HandleProtocol) + 1,
                     EFI_DEVICE_ERROR); },
       u"disk2:f", u"disk2:f", ""},
      {"LocateDevicePath fails",
       [&] { fw.fail_next(Service::LocateDevicePath, EFI_OUT_OF_RESOURCES); }, u"disk2:f",
       u"disk2:f", ""},
      {"the volume it names reports EFI_NOT_FOUND: the node's text is kept",
       [&] { fw.fail(Service::OpenVolume, fw.calls(Service::OpenVolume) + 1, EFI_NOT_FOUND); },
       u"disk2:f", u"\\dir\\f", "EFI stub: ERROR: Failed to open volume\n"},
      {"... or EFI_UNSUPPORTED",
       [&] { fw.fail(Service::OpenVolume, fw.calls(Service::OpenVolume) + 1, EFI_UNSUPPORTED); },
       u"disk2:f", u"\\dir\\f", "EFI stub: ERROR: Failed to open volume\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    fw.clear_console();
    const fakefw::Holdings before = fw.holdings();
    // Faults are set after the snapshot and just before the load, so "calls so far plus 1" is the
    // first such call the stub makes.
    row.arrange();
    image_volume.add_file(u"x\\dir\\f", pattern(20, 3));
    ASSERT_EQ(load(u"initrd=" + row.name), EFI_SUCCESS);
    EXPECT_EQ(image_volume.opened().back(), row.opened);
    EXPECT_EQ(loaded(), pattern(20, 3));
    EXPECT_EQ(console(), row.message);
    give_back(before);
  }
}

TEST_F(DevicePathNames, OtherVolumeFailureIsFinal) {
  map(u"disk2:f", {fakefw::file_path_node(u"\\dir\\f")});
  const fakefw::Holdings before = fw.holdings();
  // EFI_DEVICE_ERROR stands against the EFI_NOT_FOUND and EFI_UNSUPPORTED of the fall-back rows.
  // The count of one OpenVolume below shows that the image's volume was not tried afterwards.
  fw.fail(Service::OpenVolume, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(load(u"initrd=disk2:f"), EFI_DEVICE_ERROR);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to open volume\n");
  EXPECT_EQ(fw.calls(Service::OpenVolume), 1u);
  EXPECT_EQ(fw.holdings(), before);
}

// A protocol that is not there is looked for again at the next name.
TEST(DevicePathText, MissingProtocolIsLookedForAgain) {
  // A firmware of its own without the text converter, instead of the DevicePathNames fixture,
  // which installs one.
  stubtest::StubFirmware own(servicetest::small_firmware());
  fakefw::Firmware &fw = own.fw;
  fakefw::FileSystem volume(fw);
  fw.loaded_image()->DeviceHandle = volume.handle();
  volume.add_file(u"a", pattern(10, 1));
  fw.set_load_options(u"initrd=a initrd=a");
  uint32_t address = 0, size = 0;
  const std::u16string prefix = initrd_prefix;
  ASSERT_EQ(stub_load_option_files(fw.loaded_image(), units(prefix), 14, ~0u, ~0u, &address,
                                   &size),
            EFI_SUCCESS);
  EXPECT_EQ(size, 20u);
  // One search for each of the two names. A failed search is not remembered, and both files still
  // load from the image's volume under their plain names.
  EXPECT_EQ(fw.calls(Service::LocateProtocol), 2u);
  EXPECT_EQ(stub_devpath_from_text, nullptr);
  stub_free_pages(size, address);
}

// The name a media file-path node gives always ends inside the name buffer.
TEST_F(DevicePathNames, NodeTextIsCutInsideTheBuffer) {
  const std::u16string long_text(300, u'n');
  // The file is stored under the 255-unit form of the 300-unit text, so it is found only if the
  // text is cut at exactly that length.
  other_volume.add_file(std::u16string(255, u'n'), pattern(5, 5));
  other_volume.add_file(u"ab", pattern(6, 6));
  other_volume.add_file(u"xyz", pattern(7, 7));
  map(u"long", {fakefw::file_path_node(long_text)});
  // A node whose text has no NUL: the name ends with the node.
  map(u"bare", {fakefw::path_node(EFI_MEDIA_DEVICE_PATH, EFI_MEDIA_FILEPATH_DP, {'a', 0, 'b', 0})});
  // A node that claims a length shorter than its header: an empty name.
  DevicePath short_node = {EFI_MEDIA_DEVICE_PATH, EFI_MEDIA_FILEPATH_DP, 2, 0};
  map(u"short", {short_node, fakefw::end_node()});
  struct Row {
    std::u16string name;
    std::u16string opened;
    EFI_STATUS status;
  };
  // "xyz" is on both volumes, so success alone would not show which one was used; the opened list
  // of the expected volume decides. The empty name opens but yields no bytes, hence EFI_NOT_READY
  // and not an error.
  const std::vector<Row> rows = {
      {u"xyz", u"xyz", EFI_SUCCESS},  // converted to a file node of itself: image volume
      {u"long", std::u16string(255, u'n'), EFI_SUCCESS},
      {u"bare", u"ab", EFI_SUCCESS},
      {u"short", u"", EFI_NOT_READY},
  };
  image_volume.add_file(u"xyz", pattern(7, 7));
  for (const Row &row : rows) {
    SCOPED_TRACE(fakefw::to_utf8(row.name));
    const fakefw::Holdings before = fw.holdings();
    EXPECT_EQ(load(u"initrd=" + row.name), row.status);
    const fakefw::FileSystem &volume = row.name == u"xyz" ? image_volume : other_volume;
    EXPECT_EQ(volume.opened().back(), row.opened);
    give_back(before);
  }
}

// Fixture for the whole RAM-disk step. A success leaves three things behind, namely the pages, a
// pool record and a table entry that points to the record, and they have to be taken down
// together.
class InitrdTest : public LoadOptionFiles {
 protected:
  // This helper takes the hard limit first, but the stub takes the soft one first; the call below
  // swaps them. The record is cleared beforehand so that a pointer from an earlier load cannot
  // pass for a new one.
  EFI_STATUS find(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t hard = 0xffffffff,
                  uint32_t soft = 0xffffffff) {
    record = nullptr;
    return stub_find_and_load_initrd(image, soft, hard, &record);
  }
  EFI_STATUS find_with(const std::u16string &options) {
    fw.set_load_options(options);
    return find(fw.loaded_image());
  }
  const stub_initrd_table *table() const {
    return static_cast<const stub_initrd_table *>(fw.find_table(STUB_INITRD_TABLE_GUID));
  }
  DevicePath initrd_path() const {
    // 24 bytes: a vendor node of 20, made of a 4-byte header and a 16-byte GUID, and an end node
    // of 4.
    return DevicePath(stub_initrd_device_path, stub_initrd_device_path + 24);
  }
  /* Frees what a successful load left, so that holdings compare. */
  void release() {
    // Works only when the recorded size is the size the pages were taken for. Tests where
    // LoadFile2 reports 0 bytes free the pages themselves.
    if (const stub_initrd_table *t = table()) {
      stub_free_pages(t->size, t->base);
      void *r = const_cast<stub_initrd_table *>(t);
      // The table entry is withdrawn before the record is freed, so the firmware is not left with
      // a pointer to freed memory. The pages go first because their address is read from the
      // record.
      fw.install_table(STUB_INITRD_TABLE_GUID, nullptr);
      fw.boot_services()->FreePool(r);
    }
  }
  stub_initrd_table *record = nullptr;
};

TEST_F(InitrdTest, DevicePathBytes) {
  const DevicePath expected = fakefw::device_path({fakefw::vendor_media_node(STUB_INITRD_TABLE_GUID)});
  EXPECT_EQ(initrd_path(), expected);
  // The first comparison builds its path with the same helpers that other tests use; this literal
  // also holds if a helper and the stub were wrong in the same way.
  EXPECT_EQ(initrd_path(),
            (DevicePath{0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                        0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00}));
}

TEST_F(InitrdTest, FromLoadOptionFiles) {
  image_volume.add_file(u"a", pattern(3000, 1));
  image_volume.add_file(u"b", pattern(2000, 2));
  // The slash before b is a leading separator and is dropped. 3000 and 2000 bytes give one RAM
  // disk of 5000.
  ASSERT_EQ(find_with(u"initrd=a initrd=/b"), EFI_SUCCESS);
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(record, table());
  EXPECT_EQ(table()->size, 5000u);
  EXPECT_EQ(bytes_at(table()->base, 5000), concat({pattern(3000, 1), pattern(2000, 2)}));
  const fakefw::Holdings held = fw.holdings();
  // The record is the one pool block left, and its 8 bytes hold the base and the size.
  ASSERT_EQ(held.pool.size(), 1u);
  EXPECT_EQ(held.pool[0].size, 8u);
  EXPECT_EQ(held.pool[0].type, EfiLoaderData);
  EXPECT_EQ(console(), "EFI stub: Loaded initrd from command line option\n");
  // The device route is tried first even when files are named; it finds nothing here and the files
  // follow.
  EXPECT_EQ(fw.calls(Service::LocateDevicePath), 1u);  // the LoadFile2 route's
}

TEST_F(InitrdTest, NoRamDisk) {
  const fakefw::Holdings before = fw.holdings();
  EXPECT_EQ(find_with(u"root=/dev/vda"), EFI_SUCCESS);
  // A null image has no load options to search, and like options without "initrd=" this counts as
  // having no RAM disk, not as an error.
  EXPECT_EQ(find(nullptr), EFI_SUCCESS);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(fw.holdings(), before);
  EXPECT_EQ(console(), "");
}

TEST_F(InitrdTest, FromLoadFile2) {
  fakefw::LoadFile2 device(fw, pattern(5000, 9), initrd_path());
  image_volume.add_file(u"a", pattern(10, 1));
  // 16 MiB above the arena's start, as the last address allowed; used by the second load below.
  const uint32_t hard = fw.arena_base() + (16u << 20) - 1;
  ASSERT_EQ(find_with(u"initrd=a"), EFI_SUCCESS);
  EXPECT_EQ(table()->size, 5000u);
  EXPECT_EQ(bytes_at(table()->base, 5000), pattern(5000, 9));
  // The size probe, then the load, both with the path LocateDevicePath left
  // (the end node) and no boot policy.
  ASSERT_EQ(device.requests().size(), 2u);
  // The first request passes no buffer and asks only for the size. The second repeats the 5000 it
  // learned, now with pages to fill.
  EXPECT_EQ(device.requests()[0].size, 0u);
  EXPECT_FALSE(device.requests()[0].with_buffer);
  EXPECT_EQ(device.requests()[1].size, 5000u);
  EXPECT_EQ(device.requests()[1].remaining_path, fakefw::end_node());
  EXPECT_TRUE(image_volume.opened().empty());  // the files are not read
  EXPECT_EQ(console(), "EFI stub: Loaded initrd from ZORUN_EFI_INITRD_MEDIA_GUID device path\n");
  release();

  // Its pages lie below the hard limit.
  ASSERT_EQ(find(fw.loaded_image(), hard), EFI_SUCCESS);
  EXPECT_LE(table()->base + 5000 - 1, hard);
  release();
}

TEST_F(InitrdTest, NoInitrdSuppressesBothRoutes) {
  fakefw::LoadFile2 device(fw, pattern(5000, 9), initrd_path());
  image_volume.add_file(u"a", pattern(10, 1));
  // The flag is set by hand because this step does not read the word "noinitrd" from the options
  // itself. An empty call log means that not even the device path was looked up.
  stub_opt_noinitrd = 1;
  EXPECT_EQ(find_with(u"noinitrd initrd=a"), EFI_SUCCESS);
  EXPECT_TRUE(fw.call_log().empty());
  EXPECT_EQ(table(), nullptr);
}

TEST_F(InitrdTest, LoadFile2SizeReportedZeroIsInstalled) {
  fakefw::LoadFile2 device(fw, pattern(5000, 9), initrd_path());
  // The probe still answers 5000, and only the load that follows reports 0. The record takes the
  // reported size, so it no longer tells how many pages are held.
  device.report_size(0);
  const fakefw::Holdings before = fw.holdings();
  ASSERT_EQ(find(fw.loaded_image()), EFI_SUCCESS);
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(table()->size, 0u);
  EXPECT_EQ(console(), "EFI stub: Loaded initrd from ZORUN_EFI_INITRD_MEDIA_GUID device path\n");
  // The pages were taken for the probed size; whoever frees them needs it.
  EXPECT_EQ(fw.pages_held(), 2u);
  stub_free_pages(5000, table()->base);
  fw.install_table(STUB_INITRD_TABLE_GUID, nullptr);
  fw.boot_services()->FreePool(record);
  EXPECT_EQ(fw.holdings(), before);
}

// A RAM disk that came through LoadFile2 is measured into PCR 9 when it
// has bytes; one from the "initrd=" files never is. A failed measurement
// is reported and the RAM disk still goes to the kernel.
TEST_F(InitrdTest, MeasuredOnlyFromLoadFile2AndOnlyWithBytes) {
  fakefw::Tcg2 tpm;
  fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
  image_volume.add_file(u"a", pattern(3000, 1));
  const std::string loaded_device =
      "EFI stub: Loaded initrd from ZORUN_EFI_INITRD_MEDIA_GUID device path\n";
  const std::string measured = "EFI stub: Measured initrd data into PCR 9\n";
  struct Row {
    const char *what;
    bool load_file2;
    std::function<void(fakefw::LoadFile2 *)> arrange;
    uint32_t size;
    bool measured;
    std::string messages;
  };
  // Expected texts are joined in the order the stub prints them: the load is reported first and
  // the measurement second. The zero-byte row has no second line, and the refused one has a
  // warning in its place while the call still returns EFI_SUCCESS.
  const std::vector<Row> rows = {
      {"LoadFile2", true, [](fakefw::LoadFile2 *) {}, 5000, true, loaded_device + measured},
      {"LoadFile2 reporting 0 bytes", true, [](fakefw::LoadFile2 *d) { d->report_size(0); }, 0,
       false, loaded_device},
      {"LoadFile2, the measurement refused", true,
       [&](fakefw::LoadFile2 *) { fw.fail_next(Service::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR); },
       5000, false,
       loaded_device + "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\n"},
      {"initrd= files", false, [](fakefw::LoadFile2 *) {}, 3000, false,
       "EFI stub: Loaded initrd from command line option\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<fakefw::LoadFile2> device;
    if (row.load_file2) {
      device = std::make_unique<fakefw::LoadFile2>(fw, pattern(5000, 9), initrd_path());
    }
    row.arrange(device.get());
    fw.clear_console();
    const fakefw::Holdings before = fw.holdings();
    // The list of measurements grows over the rows, so the difference is what this row added.
    const size_t extends = tpm.extends().size();
    ASSERT_EQ(find_with(u"initrd=a"), EFI_SUCCESS);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->size, row.size);
    EXPECT_EQ(console(), row.messages);
    ASSERT_EQ(tpm.extends().size() - extends, row.measured ? 1u : 0u);
    if (row.measured) {
      const fakefw::Extend &e = tpm.extends().back();
      EXPECT_EQ(e.data, table()->base);
      EXPECT_EQ(e.length, 5000u);
      EXPECT_EQ(e.data_bytes, pattern(5000, 9));
      // PCR 9 (at 10), EV_EVENT_TAG, the RAM disk's tag and description.
      ASSERT_EQ(e.event.size(), 39u);
      EXPECT_EQ(e.event[10], 9);
      EXPECT_EQ(e.event[14], EV_EVENT_TAG);
      EXPECT_EQ(std::string(e.event.begin() + 26, e.event.end()),
                std::string("Zorun initrd", 13));
    }
    if (device) {
      // The pages were taken for the probed size.
      stub_free_pages(5000, table()->base);
      void *r = record;
      fw.install_table(STUB_INITRD_TABLE_GUID, nullptr);
      fw.boot_services()->FreePool(r);
    } else {
      release();
    }
    EXPECT_EQ(fw.holdings(), before) << "the event freed";
    if (device) {
      // The protocol has to be gone before the next row, or the row that expects the files would
      // find this device first.
      fw.remove_protocol(device->handle(), EFI_LOAD_FILE2_PROTOCOL_GUID);
    }
  }
}

// Every failing return of the RAM-disk step: its messages, its status,
// whether the files were tried, and that nothing stays held. Each row has
// a firmware of its own, so that the faults' call numbers stay simple.
TEST(InitrdFailures, Table) {
  struct Row {
    const char *what;
    bool load_file2;
    std::function<void(fakefw::Firmware &, fakefw::LoadFile2 *)> arrange;
    std::u16string options;
    EFI_STATUS status;
    std::string message;
    bool files_tried;
  };
  using FW = fakefw::Firmware;
  using LF = fakefw::LoadFile2;
  const std::string loaded_files = "EFI stub: Loaded initrd from command line option\n";
  const std::string loaded_device =
      "EFI stub: Loaded initrd from ZORUN_EFI_INITRD_MEDIA_GUID device path\n";
  const std::string load_error = "EFI stub: ERROR: Failed to load initrd: 0x80000001\n";
  // On the device route any failure but EFI_NOT_FOUND is final, so those rows expect the files
  // untouched although "initrd=a" names one. A probe that succeeds and one that fails both become
  // EFI_LOAD_ERROR, as does a failed load. LoadFile call 2 is the real load, since call 1 is the
  // probe. The number in the message is the returned status, for example 0x80000009 for
  // EFI_OUT_OF_RESOURCES. In the last rows loading has already been reported, and the record or
  // the table then fails.
  const std::vector<Row> rows = {
      {"size probe answers EFI_SUCCESS: no fall-back", true,
       [](FW &, LF *d) { d->answer_probe(EFI_SUCCESS); }, u"initrd=a", EFI_LOAD_ERROR,
       load_error, false},
      {"size probe fails", true, [](FW &, LF *d) { d->answer_probe(EFI_DEVICE_ERROR); },
       u"initrd=a", EFI_LOAD_ERROR, load_error, false},
      {"the load fails: pages given back", true,
       [](FW &fw, LF *) { fw.fail(Service::LoadFile, 2, EFI_DEVICE_ERROR); }, u"initrd=a",
       EFI_LOAD_ERROR, load_error, false},
      {"LoadFile2 pages refused otherwise than EFI_NOT_FOUND", true,
       [](FW &fw, LF *) { fw.fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES); },
       u"initrd=a", EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to load initrd: 0x80000009\n", false},
      {"LocateDevicePath fails otherwise than EFI_NOT_FOUND", true,
       [](FW &fw, LF *) { fw.fail(Service::LocateDevicePath, 1, EFI_DEVICE_ERROR); },
       u"initrd=a", EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to load initrd: 0x80000007\n",
       false},
      {"HandleProtocol fails otherwise than EFI_NOT_FOUND", true,
       [](FW &fw, LF *) { fw.fail(Service::HandleProtocol, 1, EFI_ACCESS_DENIED); },
       u"initrd=a", EFI_ACCESS_DENIED, "EFI stub: ERROR: Failed to load initrd: 0x8000000f\n",
       false},
      {"the files fail", false, [](FW &, LF *) {}, u"initrd=a initrd=missing", EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: missing\n"
       "EFI stub: ERROR: Failed to load initrd: 0x8000000e\n",
       true},
      {"the record cannot be had (files)", false,
       [](FW &fw, LF *) { fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
       u"initrd=a", EFI_OUT_OF_RESOURCES,
       loaded_files + "EFI stub: ERROR: Failed to load initrd: 0x80000009\n", true},
      {"the table cannot be installed (files)", false,
       [](FW &fw, LF *) { fw.fail(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES); },
       u"initrd=a", EFI_OUT_OF_RESOURCES,
       loaded_files + "EFI stub: ERROR: Failed to load initrd: 0x80000009\n", true},
      {"the record cannot be had (LoadFile2)", true,
       [](FW &fw, LF *) { fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); }, u"",
       EFI_OUT_OF_RESOURCES,
       loaded_device + "EFI stub: ERROR: Failed to load initrd: 0x80000009\n", false},
      {"the table cannot be installed (LoadFile2, reported size 0)", true,
       [](FW &fw, LF *d) {
         // The pages were taken for 5000 bytes but the size at hand is now 0. The holdings match
         // afterwards only if the clean-up frees by the probed size.
         d->report_size(0);
         fw.fail(Service::InstallConfigurationTable, 1, EFI_INVALID_PARAMETER);
       },
       u"", EFI_INVALID_PARAMETER,
       loaded_device + "EFI stub: ERROR: Failed to load initrd: 0x80000002\n", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    stubtest::StubFirmware own(servicetest::small_firmware());
    fakefw::Firmware &fw = own.fw;
    fakefw::FileSystem volume(fw);
    volume.add_file(u"a", pattern(3000, 1));
    fw.loaded_image()->DeviceHandle = volume.handle();
    fw.set_load_options(row.options);
    const DevicePath path(stub_initrd_device_path, stub_initrd_device_path + 24);
    std::unique_ptr<fakefw::LoadFile2> device;
    if (row.load_file2) {
      device = std::make_unique<fakefw::LoadFile2>(fw, pattern(5000, 9), path);
    }
    // Taken after the volume and the device exist, so that whatever they hold is part of the
    // baseline.
    const fakefw::Holdings before = fw.holdings();
    row.arrange(fw, device.get());
    stub_initrd_table *record = nullptr;
    EXPECT_EQ(stub_find_and_load_initrd(fw.loaded_image(), ~0u, ~0u, &record), row.status);
    // No failing row may hand out a record, not even those where it was allocated before the table
    // could not be installed.
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(fw.holdings(), before);
    // The raw console text is compared here, not the fixture's console(), so the expected line
    // ends are converted first.
    EXPECT_EQ(fakefw::to_utf8(fw.console_text()), servicetest::crlf(row.message));
    EXPECT_EQ(!volume.opened().empty(), row.files_tried);
    EXPECT_EQ(volume.open_handles(), 0u);
    EXPECT_TRUE(fw.misuse().empty());
  }
}

// EFI_NOT_FOUND anywhere on the LoadFile2 route leads to the files.
TEST_F(InitrdTest, NotFoundOnTheDeviceRouteFallsBack) {
  image_volume.add_file(u"a", pattern(3000, 1));
  struct Row {
    const char *what;
    Service service;
    unsigned nth;
  };
  // Each service is one step of the device route: finding the path, getting the protocol, taking
  // the pages. Refusing pages with EFI_NOT_FOUND leads on to the files, while EFI_OUT_OF_RESOURCES
  // at the same step is final in the failure table.
  for (const Row &row : {Row{"device path", Service::LocateDevicePath, 1},
                         Row{"protocol", Service::HandleProtocol, 1},
                         Row{"pages", Service::AllocatePages, 1}}) {
    SCOPED_TRACE(row.what);
    fakefw::LoadFile2 device(fw, pattern(5000, 9), initrd_path());
    // Only this one call fails. The files need HandleProtocol and AllocatePages again right
    // afterwards, and those calls must work.
    fw.fail(row.service, fw.calls(row.service) + row.nth, EFI_NOT_FOUND);
    fw.clear_console();
    ASSERT_EQ(find_with(u"initrd=a"), EFI_SUCCESS);
    // 3000 is the size of a; the device would have given 5000.
    EXPECT_EQ(table()->size, 3000u);
    EXPECT_EQ(console(), "EFI stub: Loaded initrd from command line option\n");
    // The files' record holds the size the pages were taken for, so the plain release is enough.
    release();
    fw.remove_protocol(device.handle(), EFI_LOAD_FILE2_PROTOCOL_GUID);
  }
}

// The image's device without a file system: reported, and the boot goes on
// without a RAM disk when the firmware says EFI_UNSUPPORTED.
TEST_F(InitrdTest, ImageDeviceWithoutFileSystem) {
  fw.remove_protocol(image_volume.handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  // Loading the files alone returns EFI_UNSUPPORTED in this situation; the RAM-disk step turns
  // that into success with no table. The message about the missing file system stays, but no
  // "Failed to load initrd" line follows it.
  EXPECT_EQ(find_with(u"initrd=a"), EFI_SUCCESS);
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\n");
}

}  // namespace
