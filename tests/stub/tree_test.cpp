// The kernel's device tree, the exit from boot services, the runtime map
// and the hand-over, against the fake firmware and the real libfdt.
//
// The Secure Boot state, the "dtb=" files, the PCI shutdown and the exit
// processor state are other concerns' operations: this test program links
// with --wrap for them (tree_doubles below), so each case chooses what they
// answer and sees when they are called.
#include <gtest/gtest.h>

#include <libfdt.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakefw.h"
#include "cpu.h"
#include "file_system.h"
#include "handover.h"
#include "stub/cpu_state.h"
#include "stub/exit.h"
#include "stub/log.h"
#include "stub/memory.h"
#include "stub/options.h"
#include "stub/secure_boot.h"
#include "stub/system_table.h"
#include "stub/tree.h"
#include "stub_fixture.h"

using fakefw::Firmware;
using fakefw::Handover;
using fakefw::Holdings;
using fakefw::Service;

// ------------------------------------------------------------ test doubles

namespace {

struct Doubles {
  bool real = true;  // forward to the stub's own operations
  stub_secure_boot_state secure_boot = stub_sb_disabled;
  EFI_STATUS files_status = EFI_NOT_READY;
  std::vector<uint8_t> file;      // loaded into fresh pages on EFI_SUCCESS
  uint32_t reported_size = 0;     // the size reported; 0: the file's
  unsigned files_calls = 0;
  std::vector<uint16_t> prefix;
  uint32_t soft_limit = 0, hard_limit = 0;
  uint32_t file_pages_address = 0;
  unsigned pci_calls = 0;
  size_t pci_call_log_position = 0;  // the fake's call log length at the call
  unsigned exit_state_calls = 0;
  unsigned virtual_map_calls_at_exit_state = 0;
};
Doubles doubles;

}  // namespace

extern "C" {
stub_secure_boot_state __real_stub_read_secure_boot_state(void);
EFI_STATUS __real_stub_load_option_files(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *, uint32_t,
                                         uint32_t, uint32_t, uint32_t *, uint32_t *);
void __real_stub_quiesce_pci_dma(void);
void __real_stub_record_exit_cpu_state(void);

stub_secure_boot_state __wrap_stub_read_secure_boot_state(void) {
  return doubles.real ? __real_stub_read_secure_boot_state() : doubles.secure_boot;
}

EFI_STATUS __wrap_stub_load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *prefix,
                                         uint32_t prefix_bytes, uint32_t soft, uint32_t hard,
                                         uint32_t *address, uint32_t *size) {
  if (doubles.real) {
    return __real_stub_load_option_files(image, prefix, prefix_bytes, soft, hard, address, size);
  }
  doubles.files_calls++;
  doubles.prefix.assign(prefix, prefix + prefix_bytes / 2);
  doubles.soft_limit = soft;
  doubles.hard_limit = hard;
  if (doubles.files_status == EFI_NOT_READY) {
    *address = 0;
    *size = 0;
  }
  if (doubles.files_status != EFI_SUCCESS) {
    return doubles.files_status;
  }
  // Pages as the real operation takes them: the stub gives them back.
  uint32_t block = 0;
  EXPECT_EQ(stub_alloc_pages_below(doubles.file.size(), &block, hard), EFI_SUCCESS);
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(block)), doubles.file.data(),
              doubles.file.size());
  doubles.file_pages_address = block;
  *address = block;
  *size = doubles.reported_size ? doubles.reported_size : doubles.file.size();
  return EFI_SUCCESS;
}

void __wrap_stub_quiesce_pci_dma(void) {
  doubles.pci_calls++;
  doubles.pci_call_log_position = Firmware::current().call_log().size();
  __real_stub_quiesce_pci_dma();
}

void __wrap_stub_record_exit_cpu_state(void) {
  doubles.exit_state_calls++;
  doubles.virtual_map_calls_at_exit_state = Firmware::current().calls(Service::SetVirtualAddressMap);
  __real_stub_record_exit_cpu_state();
}
}

namespace {

constexpr uint32_t kernel_address = 0x40208000;  // handed through untouched
constexpr uint32_t mib = 1u << 20;
constexpr uint64_t all_ones = ~0ull;

// --------------------------------------------------------------- trees

// A tree built with the host's libfdt: nodes, properties and reservations.
class TreeBuilder {
 public:
  explicit TreeBuilder(uint32_t capacity = 64 * 1024) : blob_(capacity) {
    EXPECT_EQ(fdt_create_empty_tree(blob_.data(), capacity), 0);
  }
  TreeBuilder &node(const char *parent, const char *name) {
    EXPECT_GE(fdt_add_subnode(blob_.data(), offset(parent), name), 0) << name;
    return *this;
  }
  TreeBuilder &prop(const char *path, const char *name, const std::string &text) {
    EXPECT_EQ(fdt_setprop(blob_.data(), offset(path), name, text.c_str(), text.size() + 1), 0);
    return *this;
  }
  TreeBuilder &prop(const char *path, const char *name, const std::vector<uint8_t> &bytes) {
    EXPECT_EQ(fdt_setprop(blob_.data(), offset(path), name, bytes.data(), bytes.size()), 0);
    return *this;
  }
  TreeBuilder &u32(const char *path, const char *name, uint32_t value) {
    EXPECT_EQ(fdt_setprop_u32(blob_.data(), offset(path), name, value), 0);
    return *this;
  }
  TreeBuilder &u64(const char *path, const char *name, uint64_t value) {
    EXPECT_EQ(fdt_setprop_u64(blob_.data(), offset(path), name, value), 0);
    return *this;
  }
  TreeBuilder &reserve(uint64_t address, uint64_t size) {
    EXPECT_EQ(fdt_add_mem_rsv(blob_.data(), address, size), 0);
    return *this;
  }
  std::vector<uint8_t> packed() {
    EXPECT_EQ(fdt_pack(blob_.data()), 0);
    return std::vector<uint8_t>(blob_.begin(), blob_.begin() + fdt_totalsize(blob_.data()));
  }

 private:
  int offset(const char *path) {
    const int at = fdt_path_offset(blob_.data(), path);
    EXPECT_GE(at, 0) << path;
    return at;
  }
  std::vector<uint8_t> blob_;
};

// A firmware-like tree: a few nodes, reservations and its own /chosen.
std::vector<uint8_t> firmware_tree() {
  return TreeBuilder()
      .u32("/", "#address-cells", 2)
      .u32("/", "#size-cells", 2)
      .prop("/", "compatible", std::string("test,board"))
      .node("/", "memory@40000000")
      .prop("/memory@40000000", "device_type", std::string("memory"))
      .node("/", "pl011@9000000")
      .node("/", "chosen")
      .prop("/chosen", "stdout-path", std::string("/pl011@9000000"))
      .prop("/chosen", "bootargs", std::string("from the firmware"))
      .reserve(0x48000000, 0x100000)
      .reserve(0x4f000000, 0x1000)
      .reserve(0x40000000, 0x8000)
      .packed();
}

const void *at(uint32_t address) { return reinterpret_cast<const void *>(address); }

int chosen_of(const void *tree) { return fdt_path_offset(tree, "/chosen"); }

int prop_length(const void *tree, const char *name) {
  int length = -1;
  return fdt_getprop(tree, chosen_of(tree), name, &length) ? length : -1;
}

uint32_t chosen_u32(const void *tree, const char *name) {
  int length = 0;
  const void *p = fdt_getprop(tree, chosen_of(tree), name, &length);
  EXPECT_EQ(length, 4) << name;
  return p && length == 4 ? fdt32_to_cpu(*static_cast<const fdt32_t *>(p)) : 0;
}

uint64_t chosen_u64(const void *tree, const char *name) {
  int length = 0;
  const void *p = fdt_getprop(tree, chosen_of(tree), name, &length);
  EXPECT_EQ(length, 8) << name;
  uint64_t v = 0;
  if (p && length == 8) {
    std::memcpy(&v, p, 8);
  }
  return fdt64_to_cpu(v);
}

std::string chosen_text(const void *tree, const char *name) {
  int length = 0;
  const char *p = static_cast<const char *>(fdt_getprop(tree, chosen_of(tree), name, &length));
  return p ? std::string(p, strnlen(p, length)) : std::string("<absent>");
}

// The names of the properties of /chosen, in the order they were written:
// libfdt puts each new property at the front of its node, so that is the
// reverse of the tree's order. A property that was replaced keeps its
// place.
std::vector<std::string> chosen_names(const void *tree) {
  std::vector<std::string> names;
  int p;
  fdt_for_each_property_offset(p, tree, chosen_of(tree)) {
    const char *name = nullptr;
    fdt_getprop_by_offset(tree, p, &name, nullptr);
    names.insert(names.begin(), name);
  }
  return names;
}

// Every node, indented by depth, in the tree's order (libfdt puts a new
// subnode before its siblings).
std::vector<std::string> node_names(const void *tree) {
  std::vector<std::string> names;
  int depth = 0;
  for (int n = fdt_next_node(tree, -1, &depth); n >= 0; n = fdt_next_node(tree, n, &depth)) {
    names.push_back(std::string(depth - 1, ' ') + fdt_get_name(tree, n, nullptr));
  }
  return names;
}

const std::vector<std::string> five_properties = {
    "zorun,uefi-system-table", "zorun,uefi-mmap-start", "zorun,uefi-mmap-size",
    "zorun,uefi-mmap-desc-size", "zorun,uefi-mmap-desc-ver"};

std::vector<std::string> with_bootargs(std::vector<std::string> names) {
  names.insert(names.begin(), "bootargs");
  return names;
}

// ------------------------------------------------------------ the fixture

struct Outcome {
  bool handed_over = false;
  Handover handover{};
  EFI_STATUS status = EFI_SUCCESS;
};

fakefw::Options fixture_options() {
  fakefw::Options o;
  o.arena_bytes = 64 * mib;
  return o;
}

class TreeAndExit : public ::testing::Test, public stubtest::StubFirmware {
 protected:
  TreeAndExit() : StubFirmware(fixture_options()) {}

  void SetUp() override {
    doubles = Doubles{};
    doubles.real = false;
    // The processor-state table, as the preparation left it.
    cpu_table = {0x113, 0x10c5187d, 0xdeadbeef, 0xdeadbeef};
    stub_cpu_state = &cpu_table;
    // Runtime regions of code, data and MMIO, as edk2 on virt has them
    // (outside the arena: nothing reads them).
    rt_code = fw.add_region_at(EfiRuntimeServicesCode, 0x7fe00000, 64, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    rt_data = fw.add_region_at(EfiRuntimeServicesData, 0x7ff40000, 48, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    rt_mmio = fw.add_region_at(EfiMemoryMappedIO, 0x04000000, 0x4000, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
    fw.add_region_at(EfiReservedMemoryType, 0x7ff80000, 16, 0, 0x1234000);
  }
  void TearDown() override { doubles = Doubles{}; }

  Outcome run(const char *command_line = "console=ttyAMA0 root=/dev/vda") {
    Outcome o;
    o.handed_over = fakefw::run_to_handover(
        [&] {
          return stub_tree_build_and_exit(fw.image_handle(), fw.loaded_image(), kernel_address,
                                          command_line);
        },
        &o.handover, &o.status);
    return o;
  }

  std::string console() const { return fakefw::to_utf8(fw.console_text()); }

  // The leveled messages printed, in order, without the printer's prefix.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string text = console();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string line = text.substr(pos, end - pos);
      const size_t cr = line.find("\r\n");
      if (cr != std::string::npos) {
        line.erase(cr, 1);
      }
      const std::string prefix = "EFI stub: ";
      if (line.compare(0, prefix.size(), prefix) == 0) {
        line = line.substr(prefix.size());
      }
      out.push_back(line);
      pos = end;
    }
    return out;
  }

  stub_memory_map *memory_map_table() const {
    return static_cast<stub_memory_map *>(fw.find_table(STUB_MEMORY_MAP_TABLE_GUID));
  }

  // The descriptors of a stub_memory_map, by physical start.
  static const EFI_MEMORY_DESCRIPTOR *find(const stub_memory_map *map, uint64_t start) {
    for (uint32_t off = 0; off < map->map_size; off += map->desc_size) {
      const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(map->descriptors + off);
      if (d->PhysicalStart == start) {
        return d;
      }
    }
    return nullptr;
  }

  void install_firmware_tree(std::vector<uint8_t> tree) {
    fw_tree = std::move(tree);
    fw.install_table(EFI_DTB_TABLE_GUID, fw_tree.data());
  }

  stub_cpu_state_table cpu_table{};
  uint64_t rt_code = 0, rt_data = 0, rt_mmio = 0;
  std::vector<uint8_t> fw_tree;
};

// ------------------------------------------------------- successful boots

TEST_F(TreeAndExit, GeneratedTreeDescribesTheBootAndHandsOver) {
  const Outcome o = run();
  ASSERT_TRUE(o.handed_over) << console();
  EXPECT_TRUE(o.handover.boot_services_exited);
  EXPECT_EQ(o.handover.kernel_address, kernel_address);

  // The tree: at the start of a 2 MiB loader-data block below 4 GiB,
  // packed, handed over with its own size.
  const void *tree = at(o.handover.tree);
  ASSERT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(o.handover.tree_size, fdt_totalsize(tree));
  EXPECT_LT(o.handover.tree_size, 4096u);
  EXPECT_EQ(o.handover.tree % 4096, 0u);
  bool block_found = false;
  for (const fakefw::PageBlock &b : fw.holdings().pages) {
    block_found |= b.start == o.handover.tree && b.pages == 512 && b.type == EfiLoaderData;
  }
  EXPECT_TRUE(block_found) << fw.holdings();

  // An empty root with two cell counts and /chosen, nothing else.
  EXPECT_EQ(node_names(tree), (std::vector<std::string>{"", " chosen"}));
  const int root = fdt_path_offset(tree, "/");
  int length = 0;
  const auto *cells = static_cast<const fdt32_t *>(fdt_getprop(tree, root, "#address-cells", &length));
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(fdt32_to_cpu(*cells), 2u);
  cells = static_cast<const fdt32_t *>(fdt_getprop(tree, root, "#size-cells", &length));
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(fdt32_to_cpu(*cells), 2u);
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);

  // /chosen in the documented order, the memory map written in place.
  EXPECT_EQ(chosen_names(tree), with_bootargs(five_properties));
  EXPECT_EQ(chosen_text(tree, "bootargs"), "console=ttyAMA0 root=/dev/vda");
  EXPECT_EQ(prop_length(tree, "bootargs"), 30);
  EXPECT_EQ(chosen_u64(tree, "zorun,uefi-system-table"), reinterpret_cast<uintptr_t>(fw.system_table()));
  stub_memory_map *map = memory_map_table();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(chosen_u64(tree, "zorun,uefi-mmap-start"), reinterpret_cast<uintptr_t>(map->descriptors));
  EXPECT_EQ(chosen_u32(tree, "zorun,uefi-mmap-size"), map->map_size);
  EXPECT_EQ(chosen_u32(tree, "zorun,uefi-mmap-desc-size"), 48u);
  EXPECT_EQ(chosen_u32(tree, "zorun,uefi-mmap-desc-ver"), 1u);
  EXPECT_EQ(map->map_size, fw.map().size() * 48);
  EXPECT_EQ(map->map_key, fw.map_key());

  EXPECT_EQ(messages(), (std::vector<std::string>{"Generating empty DTB\n",
                                                  "Exiting boot services...\n"}));

  // The firmware got the runtime regions' virtual map once, after the
  // exit; the exit state was recorded after it.
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  const fakefw::VirtualMapCall &vm = fw.virtual_map_calls()[0];
  EXPECT_EQ(vm.descriptor_size, 48u);
  EXPECT_EQ(vm.descriptor_version, 1u);
  EXPECT_EQ(vm.map_size, 3u * 48);
  EXPECT_EQ(doubles.exit_state_calls, 1u);
  EXPECT_EQ(doubles.virtual_map_calls_at_exit_state, 1u);
  EXPECT_EQ(cpu_table.exit_cpsr, fakefw::cpu().cpsr);
  EXPECT_EQ(cpu_table.exit_control, fakefw::cpu().sctlr);
  // What was passed is what the final map says.
  for (uint32_t off = 0; off < vm.map_size; off += 48) {
    EFI_MEMORY_DESCRIPTOR copy;
    std::memcpy(&copy, vm.descriptors.data() + off, sizeof copy);
    const EFI_MEMORY_DESCRIPTOR *d = find(map, copy.PhysicalStart);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->VirtualStart, copy.VirtualStart);
    EXPECT_GE(copy.VirtualStart, STUB_RUNTIME_VIRTUAL_BASE);
  }
  // Map order: flash MMIO is listed last, after code and data.
  EXPECT_EQ(find(map, rt_code)->VirtualStart, 0x20000000u);
  EXPECT_EQ(find(map, rt_data)->VirtualStart, 0x20040000u);
  EXPECT_EQ(find(map, rt_mmio)->VirtualStart, 0x20200000u);
  EXPECT_EQ(find(map, 0x7ff80000)->VirtualStart, 0x1234000u);  // not a runtime region

  // What stays for the kernel: the tree's block, the runtime buffer and
  // the installed map; nothing was given back once boot services ended.
  EXPECT_EQ(fw.calls(Service::FreePages), 0u);
  EXPECT_EQ(fw.calls(Service::FreePool), 0u);
  bool runtime_buffer = false, map_record = false;
  for (const fakefw::PoolBlock &b : fw.holdings().pool) {
    runtime_buffer |= b.type == EfiLoaderData;
    map_record |= b.address == reinterpret_cast<uintptr_t>(map) && b.type == EfiACPIReclaimMemory;
  }
  EXPECT_TRUE(runtime_buffer);
  EXPECT_TRUE(map_record);
  EXPECT_EQ(doubles.files_calls, 1u);
  EXPECT_EQ(doubles.prefix, (std::vector<uint16_t>{'d', 't', 'b', '='}));
  EXPECT_EQ(doubles.soft_limit, 0xffffffffu);
  EXPECT_EQ(doubles.hard_limit, 0xffffffffu);
  EXPECT_EQ(doubles.pci_calls, 0u);
}

TEST_F(TreeAndExit, FirmwareTreeKeepsItsNodesAndLosesItsReservations) {
  install_firmware_tree(firmware_tree());
  const std::vector<uint8_t> before = fw_tree;
  const Outcome o = run("quiet=no");
  ASSERT_TRUE(o.handed_over) << console();
  const void *tree = at(o.handover.tree);
  EXPECT_NE(tree, static_cast<const void *>(fw_tree.data()));
  EXPECT_EQ(node_names(tree), (std::vector<std::string>{"", " chosen", " pl011@9000000",
                                                        " memory@40000000"}));
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_EQ(fdt_getprop(tree, fdt_path_offset(tree, "/"), "compatible", nullptr) != nullptr, true);
  // The firmware's own /chosen properties stay; "bootargs" takes the new
  // command line in place.
  EXPECT_EQ(chosen_names(tree), (std::vector<std::string>{"stdout-path", "bootargs",
                                                          "zorun,uefi-system-table",
                                                          "zorun,uefi-mmap-start",
                                                          "zorun,uefi-mmap-size",
                                                          "zorun,uefi-mmap-desc-size",
                                                          "zorun,uefi-mmap-desc-ver"}));
  EXPECT_EQ(chosen_text(tree, "bootargs"), "quiet=no");
  EXPECT_EQ(chosen_text(tree, "stdout-path"), "/pl011@9000000");
  EXPECT_EQ(o.handover.tree_size, fdt_totalsize(tree));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Using DTB from configuration table\n",
                                                  "Exiting boot services...\n"}));
  EXPECT_EQ(fw_tree, before);  // the firmware's copy is left as it was
}

TEST_F(TreeAndExit, EmptyCommandLineKeepsTheLoadedBootargs) {
  install_firmware_tree(firmware_tree());
  const Outcome o = run("");
  ASSERT_TRUE(o.handed_over);
  EXPECT_EQ(chosen_text(at(o.handover.tree), "bootargs"), "from the firmware");
}

TEST_F(TreeAndExit, EmptyCommandLineWritesNoBootargs) {
  const Outcome o = run("");
  ASSERT_TRUE(o.handed_over);
  EXPECT_EQ(chosen_names(at(o.handover.tree)), five_properties);
}

TEST_F(TreeAndExit, NullCommandLineWritesNoBootargs) {
  const Outcome o = run(nullptr);
  ASSERT_TRUE(o.handed_over);
  EXPECT_EQ(chosen_names(at(o.handover.tree)), five_properties);
}

TEST_F(TreeAndExit, TreeFromDtbFile) {
  doubles.file = TreeBuilder().node("/", "from-file").reserve(0x1000, 0x1000).packed();
  doubles.files_status = EFI_SUCCESS;
  install_firmware_tree(firmware_tree());  // the file wins
  const Outcome o = run("dtb=board.dtb");
  ASSERT_TRUE(o.handed_over) << console();
  const void *tree = at(o.handover.tree);
  EXPECT_EQ(node_names(tree), (std::vector<std::string>{"", " chosen", " from-file"}));
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Using DTB from command line\n",
                                                  "Exiting boot services...\n"}));
  // The file's pages stay allocated on success.
  bool file_pages = false;
  for (const fakefw::PageBlock &b : fw.holdings().pages) {
    // Blocks that touch are listed merged.
    file_pages |= b.start <= doubles.file_pages_address &&
                  doubles.file_pages_address < b.start + b.pages * 4096;
  }
  EXPECT_TRUE(file_pages);
}

// Secure Boot on, or not determinable: no file is read; a "dtb=" anywhere
// in the command line is reported.
struct SecureBootCase {
  stub_secure_boot_state state;
  const char *command_line;
  bool reported;
};

class SecureBootCases : public TreeAndExit,
                        public ::testing::WithParamInterface<SecureBootCase> {};

TEST_P(SecureBootCases, NoFileIsRead) {
  const SecureBootCase &c = GetParam();
  doubles.secure_boot = c.state;
  doubles.files_status = EFI_SUCCESS;  // would load, if asked
  doubles.file = TreeBuilder().packed();
  install_firmware_tree(firmware_tree());
  const Outcome o = run(c.command_line);
  ASSERT_TRUE(o.handed_over);
  EXPECT_EQ(doubles.files_calls, 0u);
  std::vector<std::string> expected = {"Using DTB from configuration table\n",
                                       "Exiting boot services...\n"};
  if (c.reported) {
    expected.insert(expected.begin(), "ERROR: Ignoring DTB from command line.\n");
  }
  EXPECT_EQ(messages(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, SecureBootCases,
    ::testing::Values(SecureBootCase{stub_sb_enabled, "dtb=board.dtb", true},
                      SecureBootCase{stub_sb_enabled, "root=/dev/vda xdtb=y", true},
                      SecureBootCase{stub_sb_undetermined, "dtb=board.dtb", true},
                      SecureBootCase{stub_sb_enabled, "root=/dev/vda", false},
                      SecureBootCase{stub_sb_undetermined, "", false}));

// A tree whose header libfdt accepts, with the root's first property's
// length field set to `length`.
std::vector<uint8_t> tree_with_property_length(uint32_t length) {
  std::vector<uint8_t> tree = TreeBuilder().u32("/", "a", 1).node("/", "n").packed();
  const int property = fdt_first_property_offset(tree.data(), 0);
  EXPECT_GE(property, 0);
  const uint32_t length_at = fdt_off_dt_struct(tree.data()) + property + 4;
  const fdt32_t be = cpu_to_fdt32(length);
  std::memcpy(&tree[length_at], &be, 4);
  EXPECT_EQ(fdt_check_header(tree.data()), 0);
  return tree;
}

// A tree whose reservation list does not end inside it: the block moved
// behind the strings, into 16 bytes of all-ones (an entry with a size, and
// no room for the entry that would end the list). libfdt's header test
// passes it; its copy into the 2 MiB block would count the list as an
// error code and move memory by a size made of it, a negative one.
std::vector<uint8_t> tree_with_unended_reservations() {
  std::vector<uint8_t> tree = firmware_tree();
  const uint32_t total = tree.size();
  tree.resize(total + 16, 0xff);
  fdt_set_off_mem_rsvmap(tree.data(), total);
  fdt_set_totalsize(tree.data(), total + 16);
  EXPECT_EQ(fdt_check_header(tree.data()), 0);
  EXPECT_EQ(fdt_num_mem_rsv(tree.data()), -FDT_ERR_TRUNCATED);
  return tree;
}

// A firmware tree the stub cannot use is reported as one with a bad
// header, and a generated tree goes to the kernel; the firmware's copy is
// left as it was. A property length that wraps libfdt's step to the next
// tag sends every walk of that node round for ever: such a tree is refused
// before libfdt walks it.
struct BadFirmwareTree {
  const char *name;
  std::vector<uint8_t> (*tree)();
};

class BadFirmwareTrees : public TreeAndExit,
                         public ::testing::WithParamInterface<BadFirmwareTree> {};

TEST_P(BadFirmwareTrees, GiveAGeneratedTree) {
  install_firmware_tree(GetParam().tree());
  const std::vector<uint8_t> before = fw_tree;
  const Outcome o = run();
  ASSERT_TRUE(o.handed_over);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n",
                "Generating empty DTB\n", "Exiting boot services...\n"}));
  EXPECT_EQ(node_names(at(o.handover.tree)), (std::vector<std::string>{"", " chosen"}));
  EXPECT_EQ(fw_tree, before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadFirmwareTrees,
    ::testing::Values(BadFirmwareTree{"bad_magic",
                                      [] {
                                        std::vector<uint8_t> tree = firmware_tree();
                                        tree[0] ^= 0xff;
                                        return tree;
                                      }},
                      BadFirmwareTree{"property_length_libfdt_cannot_walk",
                                      [] { return tree_with_property_length(0xfffffff0); }},
                      BadFirmwareTree{"unended_reservations", &tree_with_unended_reservations}),
    [](const ::testing::TestParamInfo<BadFirmwareTree> &info) { return info.param.name; });

TEST_F(TreeAndExit, WrappingPropertyLengthsAreRefused) {
  for (uint32_t length = 0xffffffe0; length != 0; length++) {
    SCOPED_TRACE(length);
    install_firmware_tree(tree_with_property_length(length));
    uint32_t size = 0;
    EXPECT_EQ(stub_tree_from_config_table(&size), nullptr);
  }
  install_firmware_tree(tree_with_property_length(4));
  uint32_t size = 0;
  EXPECT_EQ(stub_tree_from_config_table(&size), fw_tree.data());
}

TEST_F(TreeAndExit, ConfigTableLookupGivesTheFirmwareTreeAndItsSize) {
  uint32_t size = 12345;
  EXPECT_EQ(stub_tree_from_config_table(&size), nullptr);
  EXPECT_EQ(size, 12345u);
  install_firmware_tree(firmware_tree());
  EXPECT_EQ(stub_tree_from_config_table(&size), fw_tree.data());
  EXPECT_EQ(size, fw_tree.size());
}

// The real neighbours: the Secure Boot state from the variables, the files
// through the fake volume of the image's device.
class WithRealNeighbours : public TreeAndExit {
 protected:
  WithRealNeighbours() : volume(fw) { fw.loaded_image()->DeviceHandle = volume.handle(); }
  void SetUp() override {
    TreeAndExit::SetUp();
    doubles.real = true;
  }
  Outcome boot(const char *options) {
    fw.set_load_options(fakefw::utf16((std::string("\\zorun.efi ") + options).c_str()));
    return run(options);
  }
  fakefw::FileSystem volume;
};

TEST_F(WithRealNeighbours, TruncatedDtbFileIsRefusedAndGivenBack) {
  const std::vector<uint8_t> tree = firmware_tree();
  volume.add_file(u"dtbs\\cut.dtb", std::vector<uint8_t>(tree.begin(), tree.end() - 16));
  const Holdings before = fw.holdings();
  const Outcome o = boot("dtb=/dtbs/cut.dtb");
  ASSERT_FALSE(o.handed_over);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Using DTB from command line\n", "Exiting boot services...\n",
                            "ERROR: Truncated device tree! foo!\n",
                            "ERROR: Unable to construct new device tree.\n",
                            "ERROR: Failed to update FDT and exit boot services\n"}));
  EXPECT_EQ(fw.holdings(), before);
  EXPECT_EQ(volume.open_handles(), 0u);
}

TEST_F(WithRealNeighbours, DtbFileIsUsedWhileSecureBootIsOff) {
  volume.add_file(u"board.dtb", TreeBuilder().node("/", "board").packed());
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
  const Outcome o = boot("dtb=board.dtb");
  ASSERT_TRUE(o.handed_over) << console();
  EXPECT_EQ(node_names(at(o.handover.tree)), (std::vector<std::string>{"", " chosen", " board"}));
  EXPECT_EQ(chosen_text(at(o.handover.tree), "bootargs"), "dtb=board.dtb");
}

TEST_F(WithRealNeighbours, SecureBootOnIgnoresTheDtbFile) {
  volume.add_file(u"board.dtb", TreeBuilder().node("/", "board").packed());
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
  const Outcome o = boot("dtb=board.dtb");
  ASSERT_TRUE(o.handed_over) << console();
  EXPECT_TRUE(volume.opened().empty());
  EXPECT_EQ(messages(), (std::vector<std::string>{"UEFI Secure Boot is enabled.\n",
                                                  "ERROR: Ignoring DTB from command line.\n",
                                                  "Generating empty DTB\n",
                                                  "Exiting boot services...\n"}));
}

// ----------------------------------------------------------------- failures

struct FailureCase {
  const char *name;
  std::function<void(TreeAndExit &, Firmware &)> arrange;
  std::vector<std::string> messages;
  EFI_STATUS status;
  unsigned exits;  // ExitBootServices calls
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.name; }

const char *const construct = "ERROR: Unable to construct new device tree.\n";
const char *const failed = "ERROR: Failed to update FDT and exit boot services\n";
const char *const exiting = "Exiting boot services...\n";
const char *const from_file = "Using DTB from command line\n";

void load_file(std::vector<uint8_t> file, uint32_t reported_size = 0) {
  doubles.file = std::move(file);
  doubles.reported_size = reported_size;
  doubles.files_status = EFI_SUCCESS;
}

std::vector<uint8_t> big_tree() {
  // More than fits the 2 MiB block.
  return TreeBuilder(STUB_TREE_BLOCK_SIZE + 64 * 1024)
      .prop("/", "blob", std::vector<uint8_t>(STUB_TREE_BLOCK_SIZE, 0x42))
      .packed();
}

// A tree that fills the 2 MiB block but for `room` to `room` + 3 bytes
// once libfdt has opened it there (the data grows in steps of 4): a big
// property at the root, and /chosen when asked.
std::vector<uint8_t> tree_filling_the_block(uint32_t room, bool with_chosen) {
  uint32_t blob = STUB_TREE_BLOCK_SIZE - 4096;
  for (;;) {
    TreeBuilder b(STUB_TREE_BLOCK_SIZE + 64 * 1024);
    b.prop("/", "blob", std::vector<uint8_t>(blob, 0x42));
    if (with_chosen) {
      b.node("/", "chosen");
    }
    std::vector<uint8_t> tree = b.packed();
    const uint32_t free_bytes = STUB_TREE_BLOCK_SIZE - fdt_totalsize(tree.data());
    if (free_bytes >= room && free_bytes < room + 4) {
      return tree;
    }
    blob = blob + free_bytes - room;
  }
}

const FailureCase failure_cases[] = {
    {"size probe answers success",
     [](TreeAndExit &, Firmware &fw) { fw.fail(Service::GetMemoryMap, 1, EFI_SUCCESS); },
     {"ERROR: Unable to retrieve UEFI memory map.\n", failed},
     EFI_LOAD_ERROR, 0},
    {"runtime buffer cannot be allocated",
     [](TreeAndExit &, Firmware &fw) { fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
     {"ERROR: Unable to retrieve UEFI memory map.\n", failed},
     EFI_OUT_OF_RESOURCES, 0},
    {"dtb= files fail",
     [](TreeAndExit &, Firmware &) { doubles.files_status = EFI_DEVICE_ERROR; },
     {"ERROR: Failed to load device tree!\n", failed},
     EFI_LOAD_ERROR, 0},
    {"no 2 MiB block",
     [](TreeAndExit &, Firmware &fw) { fw.fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES); },
     {"Generating empty DTB\n", exiting, "ERROR: Unable to allocate memory for new device tree.\n",
      failed},
     EFI_LOAD_ERROR, 0},
    {"dtb= file with a bad header",
     [](TreeAndExit &, Firmware &) { load_file(std::vector<uint8_t>(600, 0x11)); },
     {from_file, exiting, "ERROR: Device Tree header not valid!\n", construct, failed},
     EFI_LOAD_ERROR, 0},
    // Refused before libfdt walks them, as the firmware's are.
    {"dtb= file that libfdt cannot walk",
     [](TreeAndExit &, Firmware &) { load_file(tree_with_property_length(0xfffffff4)); },
     {from_file, exiting, "ERROR: Device Tree header not valid!\n", construct, failed},
     EFI_LOAD_ERROR, 0},
    {"dtb= file with unended reservations",
     [](TreeAndExit &, Firmware &) { load_file(tree_with_unended_reservations()); },
     {from_file, exiting, "ERROR: Device Tree header not valid!\n", construct, failed},
     EFI_LOAD_ERROR, 0},
    {"truncated dtb= file",
     [](TreeAndExit &, Firmware &) {
       std::vector<uint8_t> tree = firmware_tree();
       load_file(tree, tree.size() - 1);
     },
     {from_file, exiting, "ERROR: Truncated device tree! foo!\n", construct, failed},
     EFI_LOAD_ERROR, 0},
    {"dtb= file too large for 2 MiB",
     [](TreeAndExit &, Firmware &) { load_file(big_tree()); },
     {from_file, exiting, construct, failed},
     EFI_LOAD_ERROR, 0},
    {"no room for /chosen",
     [](TreeAndExit &, Firmware &) { load_file(tree_filling_the_block(8, false)); },
     {from_file, exiting, construct, failed},
     EFI_LOAD_ERROR, 0},
    {"no room for the /chosen properties",
     [](TreeAndExit &, Firmware &) { load_file(tree_filling_the_block(40, true)); },
     {from_file, exiting, construct, failed},
     EFI_LOAD_ERROR, 0},
    {"final map cannot be fetched",
     [](TreeAndExit &, Firmware &fw) { fw.fail(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES); },
     {"Generating empty DTB\n", exiting, "ERROR: Exit boot services failed.\n", failed},
     EFI_LOAD_ERROR, 0},
    {"ExitBootServices fails",
     [](TreeAndExit &, Firmware &fw) { fw.fail(Service::ExitBootServices, 1, EFI_UNSUPPORTED); },
     {"Generating empty DTB\n", exiting, "ERROR: Exit boot services failed.\n", failed},
     EFI_LOAD_ERROR, 1},
    {"map key stale twice",
     [](TreeAndExit &, Firmware &fw) {
       fw.before(Service::ExitBootServices, [&fw](unsigned) { fw.change_map_key(); });
     },
     {"Generating empty DTB\n", exiting, "ERROR: Exit boot services failed.\n", failed},
     EFI_LOAD_ERROR, 2},
    {"refetch after a stale key fails",
     [](TreeAndExit &, Firmware &fw) {
       fw.before(Service::ExitBootServices, [&fw](unsigned) { fw.change_map_key(); });
       fw.fail(Service::GetMemoryMap, 4, EFI_DEVICE_ERROR);
     },
     {"Generating empty DTB\n", exiting, "ERROR: Exit boot services failed.\n", failed},
     EFI_LOAD_ERROR, 1},
};

class Failures : public TreeAndExit, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, MessagesStatusAndGiveBack) {
  const FailureCase &c = GetParam();
  const Holdings before = fw.holdings();
  c.arrange(*this, fw);
  const Outcome o = run();
  ASSERT_FALSE(o.handed_over);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(messages(), c.messages);
  EXPECT_EQ(fw.calls(Service::ExitBootServices), c.exits);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_TRUE(fw.virtual_map_calls().empty());
  EXPECT_EQ(doubles.exit_state_calls, 0u);

  // Everything taken is given back, except the final map once
  // ExitBootServices was called: it stays installed.
  Holdings after = fw.holdings();
  if (c.exits != 0) {
    stub_memory_map *map = memory_map_table();
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(after.tables.size(), before.tables.size() + 1);
    EXPECT_EQ(after.tables.back().table, static_cast<void *>(map));
    after.tables.pop_back();
    bool record = false;
    for (auto it = after.pool.begin(); it != after.pool.end(); ++it) {
      if (it->address == reinterpret_cast<uintptr_t>(map)) {
        EXPECT_EQ(it->type, EfiACPIReclaimMemory);
        after.pool.erase(it);
        record = true;
        break;
      }
    }
    EXPECT_TRUE(record);
  }
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Rows, Failures, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p; p++) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST_F(TreeAndExit, FailureLeavesTheFirmwareTreeAlone) {
  install_firmware_tree(firmware_tree());
  const std::vector<uint8_t> before = fw_tree;
  fw.fail(Service::ExitBootServices, 1, EFI_UNSUPPORTED);
  const Outcome o = run();
  ASSERT_FALSE(o.handed_over);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fw.find_table(EFI_DTB_TABLE_GUID), fw_tree.data());
  EXPECT_EQ(fw_tree, before);
  EXPECT_EQ(fw.calls(Service::FreePages), 1u);  // the 2 MiB block only
}

TEST_F(TreeAndExit, NovamapFailureFreesNoBuffer) {
  stub_opt_novamap = 1;
  fw.fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  const Holdings before = fw.holdings();
  const Outcome o = run();
  ASSERT_FALSE(o.handed_over);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fw.calls(Service::FreePool), 0u);
  EXPECT_EQ(fw.calls(Service::GetMemoryMap), 0u);
  EXPECT_EQ(fw.holdings(), before);
}

// ----------------------------------------------------- leaving boot services

TEST_F(TreeAndExit, StaleMapKeyThenSuccess) {
  // Something changes the map between the final fetch and the exit once.
  fw.before(Service::ExitBootServices, [this](unsigned n) {
    if (n == 1) {
      fw.change_map_key();
    }
  });
  const Outcome o = run();
  ASSERT_TRUE(o.handed_over) << console();
  EXPECT_EQ(fw.calls(Service::ExitBootServices), 2u);
  // The retry refilled the installed record and ran the callback again
  // from scratch: the same virtual addresses, counted once.
  stub_memory_map *map = memory_map_table();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->map_key, fw.map_key());
  EXPECT_EQ(find(map, rt_code)->VirtualStart, 0x20000000u);
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  EXPECT_EQ(fw.virtual_map_calls()[0].map_size, 3u * 48);
  const void *tree = at(o.handover.tree);
  EXPECT_EQ(chosen_u64(tree, "zorun,uefi-mmap-start"), reinterpret_cast<uintptr_t>(map->descriptors));
  // The second ExitBootServices carries the refetched key.
  std::vector<uint64_t> keys;
  for (const fakefw::Call &call : fw.call_log()) {
    if (call.service == Service::ExitBootServices) {
      keys.push_back(call.args[1]);
    }
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(keys[1], fw.map_key());
}

TEST_F(TreeAndExit, FailingVirtualMapStillHandsOverWithAllOnes) {
  fw.fail(Service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
  const Outcome o = run();
  ASSERT_TRUE(o.handed_over);
  EXPECT_EQ(console().find("ERROR"), std::string::npos);
  stub_memory_map *map = memory_map_table();
  for (uint32_t off = 0; off < map->map_size; off += map->desc_size) {
    const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(map->descriptors + off);
    if (d->Attribute & EFI_MEMORY_RUNTIME) {
      EXPECT_EQ(d->VirtualStart, all_ones) << std::hex << d->PhysicalStart;
    } else if (d->PhysicalStart == 0x7ff80000) {
      EXPECT_EQ(d->VirtualStart, 0x1234000u);
    }
  }
  EXPECT_EQ(doubles.exit_state_calls, 1u);
}

TEST_F(TreeAndExit, NovamapKeepsPhysicalAddresses) {
  stub_opt_novamap = 1;
  const Outcome o = run("efi=novamap");
  ASSERT_TRUE(o.handed_over);
  EXPECT_TRUE(fw.virtual_map_calls().empty());
  EXPECT_EQ(fw.calls(Service::SetVirtualAddressMap), 0u);
  // No runtime buffer: the only pool block is the final map.
  ASSERT_EQ(fw.holdings().pool.size(), 1u);
  EXPECT_EQ(fw.holdings().pool[0].type, EfiACPIReclaimMemory);
  stub_memory_map *map = memory_map_table();
  for (uint64_t start : {rt_code, rt_data, rt_mmio}) {
    EXPECT_EQ(find(map, start)->VirtualStart, start);
  }
  EXPECT_EQ(find(map, 0x7ff80000)->VirtualStart, 0x1234000u);
}

TEST_F(TreeAndExit, PciShutdownComesFirstOnlyWhenAsked) {
  stub_opt_disable_pci_dma = 1;
  Outcome o = run();
  ASSERT_TRUE(o.handed_over);
  ASSERT_EQ(doubles.pci_calls, 1u);
  // Before the final map's probe, and after the tree's block was taken.
  size_t last_allocate_pages = 0, first_final_fetch = 0;
  const std::vector<fakefw::Call> &log = fw.call_log();
  for (size_t i = 0; i < log.size(); i++) {
    if (log[i].service == Service::AllocatePages) last_allocate_pages = i;
  }
  for (size_t i = last_allocate_pages; i < log.size(); i++) {
    if (log[i].service == Service::GetMemoryMap) {
      first_final_fetch = i;
      break;
    }
  }
  EXPECT_GT(doubles.pci_call_log_position, last_allocate_pages);
  EXPECT_LE(doubles.pci_call_log_position, first_final_fetch);
}

// The final map holds more runtime descriptors than the buffer taken for
// them: the copies would run past its end. The regions then stay at their
// physical addresses and the firmware is given no virtual map.
TEST_F(TreeAndExit, MoreRuntimeRegionsThanTheBufferHolds) {
  // The buffer is sized for today's 5 descriptors; before the final fetch
  // (while the tree is built) firmware adds eight runtime regions.
  fw.before(Service::AllocatePages, [this](unsigned n) {
    if (n == 1) {
      for (uint64_t i = 0; i < 8; i++) {
        fw.add_region_at(EfiRuntimeServicesData, 0x90000000 + i * 0x100000, 1,
                         EFI_MEMORY_RUNTIME);
      }
    }
  });
  const Outcome o = run();
  ASSERT_TRUE(o.handed_over) << console();
  EXPECT_TRUE(fw.virtual_map_calls().empty());
  stub_memory_map *map = memory_map_table();
  unsigned runtime = 0;
  for (uint32_t off = 0; off < map->map_size; off += map->desc_size) {
    const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(map->descriptors + off);
    if (d->Attribute & EFI_MEMORY_RUNTIME) {
      runtime++;
      EXPECT_EQ(d->VirtualStart, d->PhysicalStart);
    }
  }
  EXPECT_EQ(runtime, 11u);
  EXPECT_EQ(doubles.exit_state_calls, 1u);
}

TEST_F(TreeAndExit, RuntimeRegionsThatJustFitAreMapped) {
  // The buffer holds five descriptors (the map had five when it was
  // taken, three of them runtime); two more runtime regions make five
  // copies, exactly its size.
  fw.before(Service::AllocatePages, [this](unsigned n) {
    if (n == 1) {
      fw.add_region_at(EfiRuntimeServicesData, 0x90000000, 1, EFI_MEMORY_RUNTIME);
      fw.add_region_at(EfiRuntimeServicesData, 0x90100000, 1, EFI_MEMORY_RUNTIME);
    }
  });
  const Outcome o = run();
  ASSERT_TRUE(o.handed_over);
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  EXPECT_EQ(fw.virtual_map_calls()[0].map_size, 5u * 48);
}

// ------------------------------------------------ the callback on its own

class ExitCallback : public TreeAndExit {
 protected:
  // A map record of descriptors in a test buffer.
  struct Map {
    std::vector<uint8_t> bytes;
    stub_memory_map *record() { return reinterpret_cast<stub_memory_map *>(bytes.data()); }
  };
  static Map make_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors, uint32_t stride = 48) {
    Map m;
    m.bytes.assign(24 + descriptors.size() * stride, 0x5a);
    stub_memory_map *r = m.record();
    r->map_size = descriptors.size() * stride;
    r->desc_size = stride;
    r->desc_ver = 1;
    r->map_key = 7;
    r->buff_size = r->map_size;
    for (size_t i = 0; i < descriptors.size(); i++) {
      std::memcpy(r->descriptors + i * stride, &descriptors[i], sizeof descriptors[i]);
    }
    return m;
  }
  static EFI_MEMORY_DESCRIPTOR runtime(uint64_t start, uint64_t pages) {
    return {EfiRuntimeServicesCode, start, 0, pages, EFI_MEMORY_RUNTIME};
  }
  // /chosen with the four map properties as the tree's build leaves them.
  static std::vector<uint8_t> placeholder_tree() {
    return TreeBuilder()
        .node("/", "chosen")
        .u64("/chosen", "zorun,uefi-mmap-start", all_ones)
        .u32("/chosen", "zorun,uefi-mmap-size", ~0u)
        .u32("/chosen", "zorun,uefi-mmap-desc-size", ~0u)
        .u32("/chosen", "zorun,uefi-mmap-desc-ver", ~0u)
        .packed();
  }
};

TEST_F(ExitCallback, TreeWithoutChosenOrWithOtherPlaceholderSizes) {
  Map map = make_map({runtime(0x7fe00000, 1)});
  std::vector<uint8_t> regions(48);
  struct Case {
    const char *name;
    std::vector<uint8_t> tree;
    bool size_written;  // the earlier properties are written before the failure
  };
  const std::vector<Case> cases = {
      {"no /chosen", TreeBuilder().packed(), false},
      {"mmap-start of 4 bytes",
       TreeBuilder().node("/", "chosen").u32("/chosen", "zorun,uefi-mmap-start", ~0u).packed(),
       false},
      {"mmap-desc-size of 8 bytes",
       TreeBuilder()
           .node("/", "chosen")
           .u64("/chosen", "zorun,uefi-mmap-start", all_ones)
           .u32("/chosen", "zorun,uefi-mmap-size", ~0u)
           .u64("/chosen", "zorun,uefi-mmap-desc-size", all_ones)
           .u32("/chosen", "zorun,uefi-mmap-desc-ver", ~0u)
           .packed(),
       true},
      {"mmap-desc-ver missing",
       TreeBuilder()
           .node("/", "chosen")
           .u64("/chosen", "zorun,uefi-mmap-start", all_ones)
           .u32("/chosen", "zorun,uefi-mmap-size", ~0u)
           .u32("/chosen", "zorun,uefi-mmap-desc-size", ~0u)
           .packed(),
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> tree = c.tree;
    stub_exit_context ctx = {};
    ctx.runtime_regions = regions.data();
    ctx.runtime_capacity = regions.size();
    ctx.tree = tree.data();
    const unsigned calls = fw.call_log().size();
    EXPECT_EQ(stub_exit_callback(map.record(), &ctx), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.call_log().size(), calls);  // no firmware service
    // The regions were built before the failure.
    EXPECT_EQ(ctx.final_map, map.record());
    EXPECT_EQ(ctx.runtime_count, 1u);
    if (c.size_written) {
      EXPECT_EQ(chosen_u32(tree.data(), "zorun,uefi-mmap-size"), 48u);
    }
  }
}

TEST_F(ExitCallback, WritesTheFourPropertiesInPlace) {
  Map map = make_map({runtime(0x7fe00000, 1), {EfiConventionalMemory, 0x40000000, 0, 16, 0}});
  std::vector<uint8_t> regions(2 * 48);
  std::vector<uint8_t> tree = placeholder_tree();
  const uint32_t size = fdt_totalsize(tree.data());
  stub_exit_context ctx = {nullptr, regions.data(), 99, tree.data(), 96, 0};
  ASSERT_EQ(stub_exit_callback(map.record(), &ctx), EFI_SUCCESS);
  EXPECT_EQ(fdt_totalsize(tree.data()), size);
  EXPECT_EQ(chosen_u64(tree.data(), "zorun,uefi-mmap-start"),
            reinterpret_cast<uintptr_t>(map.record()->descriptors));
  EXPECT_EQ(chosen_u32(tree.data(), "zorun,uefi-mmap-size"), 96u);
  EXPECT_EQ(chosen_u32(tree.data(), "zorun,uefi-mmap-desc-size"), 48u);
  EXPECT_EQ(chosen_u32(tree.data(), "zorun,uefi-mmap-desc-ver"), 1u);
  EXPECT_EQ(ctx.runtime_count, 1u);
  EXPECT_EQ(ctx.runtime_physical, 0u);
}

TEST_F(ExitCallback, BufferTooSmallKeepsRegionsPhysicalAndWritesNothingPastIt) {
  Map map = make_map({runtime(0x7fe00000, 1), runtime(0x7ff00000, 1), runtime(0x4000000, 4)});
  std::vector<uint8_t> regions(3 * 48, 0xee);
  std::vector<uint8_t> tree = placeholder_tree();
  stub_exit_context ctx = {nullptr, regions.data(), 0, tree.data(), 2 * 48, 0};
  ASSERT_EQ(stub_exit_callback(map.record(), &ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.runtime_physical, 1u);
  EXPECT_EQ(ctx.runtime_count, 0u);
  EXPECT_EQ(regions, std::vector<uint8_t>(3 * 48, 0xee));  // untouched
  for (uint64_t start : {0x7fe00000ull, 0x7ff00000ull, 0x4000000ull}) {
    EXPECT_EQ(find(map.record(), start)->VirtualStart, start);
  }
  // A later run on a map that fits maps them again.
  Map smaller = make_map({runtime(0x7fe00000, 1), runtime(0x7ff00000, 1)});
  ASSERT_EQ(stub_exit_callback(smaller.record(), &ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.runtime_physical, 0u);
  EXPECT_EQ(ctx.runtime_count, 2u);
}

TEST_F(ExitCallback, FailingCallbackRemovesTheMapAndKeepsBootServices) {
  const Holdings before = fw.holdings();
  int seen = 0;
  struct Ctx {
    int *seen;
  } ctx{&seen};
  const EFI_STATUS status = stub_leave_boot_services(
      fw.image_handle(), &ctx, [](stub_memory_map *map, void *c) -> EFI_STATUS {
        (*static_cast<Ctx *>(c)->seen)++;
        EXPECT_EQ(map->desc_size, 48u);
        return EFI_LOAD_ERROR;
      });
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(fw.calls(Service::ExitBootServices), 0u);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_EQ(fw.find_table(STUB_MEMORY_MAP_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.holdings(), before);
}

TEST_F(ExitCallback, RetryCallbackFailureIsReturnedWithTheRecordInstalled) {
  fw.before(Service::ExitBootServices, [this](unsigned) { fw.change_map_key(); });
  int runs = 0;
  const EFI_STATUS status = stub_leave_boot_services(
      fw.image_handle(), &runs, [](stub_memory_map *, void *c) -> EFI_STATUS {
        return ++*static_cast<int *>(c) == 1 ? EFI_SUCCESS : EFI_LOAD_ERROR;
      });
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(fw.calls(Service::ExitBootServices), 1u);
  EXPECT_NE(fw.find_table(STUB_MEMORY_MAP_TABLE_GUID), nullptr);
}

TEST_F(ExitCallback, RuntimeBufferIsSizedByTheProbe) {
  void *buffer = nullptr;
  uint32_t size = 0, version = 0, bytes = 0;
  ASSERT_EQ(stub_runtime_regions_alloc(&buffer, &size, &version, &bytes), EFI_SUCCESS);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(bytes, fw.map().size() * 48);
  ASSERT_EQ(fw.holdings().pool.size(), 1u);
  EXPECT_EQ(fw.holdings().pool[0].size, bytes);
  EXPECT_EQ(fw.holdings().pool[0].type, EfiLoaderData);
  fw.boot_services()->FreePool(buffer);
}

// ----------------------------------------------- runtime virtual addresses

struct Placement {
  uint64_t start;
  uint64_t pages;
  uint64_t expected_virtual;
};

class RuntimeRegions : public ::testing::Test {
 protected:
  void TearDown() override { stub_opt_novamap = 0; }
  // Runs the build over runtime descriptors with a non-runtime one between
  // each, at a stride larger than the record.
  void build(const std::vector<Placement> &regions, uint32_t *count,
             std::vector<uint8_t> *copies) {
    constexpr uint32_t stride = 56;
    map.assign(2 * regions.size() * stride, 0);
    for (size_t i = 0; i < regions.size(); i++) {
      EFI_MEMORY_DESCRIPTOR rt = {EfiRuntimeServicesData, regions[i].start, 0x77, regions[i].pages,
                                  EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
      EFI_MEMORY_DESCRIPTOR plain = {EfiConventionalMemory, 0x1000000 * (i + 1), 0x99, 1, 0};
      std::memcpy(&map[2 * i * stride], &rt, sizeof rt);
      std::memset(&map[2 * i * stride + sizeof rt], 0xab, stride - sizeof rt);
      std::memcpy(&map[(2 * i + 1) * stride], &plain, sizeof plain);
    }
    copies->assign(map.size(), 0);
    stub_runtime_regions_build(map.data(), map.size(), stride, copies->data(), count);
  }
  const EFI_MEMORY_DESCRIPTOR &descriptor(size_t i) const {
    return *reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(&map[i * 56]);
  }
  std::vector<uint8_t> map;
};

TEST_F(RuntimeRegions, PlacementRules) {
  constexpr uint64_t v = 0x20000000;
  const std::vector<Placement> regions = {
      // 3 MiB on a 2 MiB boundary: a 2 MiB-aligned place.
      {0x40000000, 768, v},
      // 4 KiB into a 64 KiB granule, 3 pages: keeps its offset, takes 16 KiB.
      {0x40401000, 3, v + 0x301000},
      // On a 2 MiB boundary but 1 page: only a 64 KiB boundary.
      {0x40600000, 1, v + 0x310000},
      // 2 MiB on a 2 MiB boundary.
      {0x40800000, 512, v + 0x400000},
      // 0xf000 into its granule, 2 pages: the offset counts toward the
      // size, so the region runs 0x1000 bytes into the next granule.
      {0x40a0f000, 2, v + 0x60f000},
      // 4 MiB, 64 KiB-aligned but not 2 MiB-aligned, on a next address that
      // is not 2 MiB-aligned either: a 64 KiB boundary, the second granule
      // after the last region's start.
      {0x40c10000, 1024, v + 0x620000},
      // Above 4 GiB: 64-bit arithmetic throughout.
      {0x100200000ull, 512, v + 0xc00000},
  };
  uint32_t count = 99;
  std::vector<uint8_t> copies;
  build(regions, &count, &copies);
  ASSERT_EQ(count, regions.size());
  for (size_t i = 0; i < regions.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(descriptor(2 * i).VirtualStart, regions[i].expected_virtual);
    EXPECT_EQ(descriptor(2 * i + 1).VirtualStart, 0x99u);  // not runtime: untouched
    // The copy carries the new address and the whole stride.
    EXPECT_EQ(std::memcmp(&copies[i * 56], &map[2 * i * 56], 56), 0);
  }
}

TEST_F(RuntimeRegions, NovamapSetsPhysicalAndCopiesNothing) {
  stub_opt_novamap = 1;
  uint32_t count = 99;
  std::vector<uint8_t> copies;
  build({{0x40000000, 768, 0}, {0x40401000, 3, 0}}, &count, &copies);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(descriptor(0).VirtualStart, 0x40000000u);
  EXPECT_EQ(descriptor(2).VirtualStart, 0x40401000u);
  EXPECT_EQ(descriptor(1).VirtualStart, 0x99u);
  EXPECT_EQ(copies, std::vector<uint8_t>(copies.size(), 0));
}

TEST_F(RuntimeRegions, ZeroStrideIsAnEmptyMap) {
  std::vector<uint8_t> one(48, 0);
  uint32_t count = 5;
  stub_runtime_regions_build(one.data(), 48, 0, nullptr, &count);
  EXPECT_EQ(count, 0u);
}

}  // namespace
