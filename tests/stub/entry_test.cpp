// The main flow, from the PE entry point to the device-tree step, against
// the fake firmware.
//
// The flow's neighbours (command-line conversion and parsing, screen info,
// TPM log, RAM disk, random seed, device tree and exit) are reached through
// the linker's --wrap: each call lands in a recorder here, which either
// stands in for the neighbour or passes the call on to the stub's own
// code. The device-tree step is always stood in for: on success it would
// not return. The stub's own steps (the heap's reservation, processor
// state, kernel placement, page give-back) run for real.
//
// A trace merges the firmware's call log with the neighbours' calls; the
// firmware calls a neighbour makes are its own business and are left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stub/entry.h"
#include "stub/files.h"
#include "stub/graphics.h"
#include "stub/memory.h"
#include "stub/tpm.h"
#include "stub/random_seed.h"
#include "stub/tree.h"
#include "stub_fixture.h"

extern "C" {
char *__real_stub_load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *, int *);
EFI_STATUS __real_stub_parse_cmdline_options(const char *);
stub_display_info *__real_stub_display_info_create(void);
EFI_STATUS __real_stub_setup_framebuffer(stub_display_info *, const EFI_GUID *, uint32_t);
void __real_stub_display_info_remove(stub_display_info *);
}

namespace {

using fakefw::cpu;
using fakefw::Holdings;
using fakefw::PoolBlock;
using fakefw::Service;
using fakefw::TableEntry;
using stubtest::hex;
using stubtest::MiB;

uint32_t addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The decompressor heap's pages, where every Firmware places them: the
// arena's top 64 KiB (the stack end lies in the page below).
constexpr uint32_t heap_pages = 16;
uint32_t heap_offset(const fakefw::Firmware &fw) { return fw.arena_bytes() - heap_pages * 4096; }
uint32_t heap_start(const fakefw::Firmware &fw) { return fw.arena_base() + heap_offset(fw); }
// A map of the test's own needs a region there too.
void add_heap_region(fakefw::Firmware &fw, uint32_t type) {
  fw.add_region(type, heap_offset(fw), heap_pages);
}
// The image's own pages lie right below the heap's.
uint32_t image_offset(const fakefw::Firmware &fw) {
  return heap_offset(fw) - fakefw::image_pages * 4096;
}
uint32_t image_start(const fakefw::Firmware &fw) { return fw.arena_base() + image_offset(fw); }
// The image's whole extent, from its first byte to the heap limit, in
// pages: what a copy of it takes.
uint32_t extent_pages() { return (cpu().heap_limit - cpu().image_start + 4095) / 4096; }
// The arena free below the image, the image the firmware's loaded code,
// the heap's pages held as type.
void hold_heap_as(fakefw::Firmware &fw, uint32_t type) {
  fw.clear_map();
  fw.add_region(EfiConventionalMemory, 0, image_offset(fw) / 4096);
  fw.add_region(EfiLoaderCode, image_offset(fw), fakefw::image_pages);
  add_heap_region(fw, type);
}
// In whatever map a test set up: the image's pages taken as its loaded
// code and the heap's as someone's loader data, where they are free, by
// the firmware's own services (as a boot manager would before it starts
// the image).
void hold_behind_image(fakefw::Firmware &fw) {
  EFI_PHYSICAL_ADDRESS at = image_start(fw);
  fw.boot_services()->AllocatePages(AllocateAddress, EfiLoaderCode, fakefw::image_pages, &at);
  at = heap_start(fw);
  fw.boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, heap_pages, &at);
}
uint8_t *bytes_at(uint32_t address) {
  return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}
// The size of the memory-map record the stub asks for, for a map of so
// many descriptors.
std::string map_record_pool(const fakefw::Firmware &fw, uint32_t descriptors) {
  return "AllocatePool 2 " + std::to_string(24 + (descriptors + 32) * fw.descriptor_size());
}

// A neighbour's call: what it was given, and the firmware calls it made.
struct Step {
  std::string what;
  size_t begin, end;  // in the firmware's call log
};

// What the neighbours do and saw, for one test.
struct Neighbours {
  fakefw::Firmware *fw = nullptr;
  std::vector<Step> steps;

  // Conversion of the load options: the stub's own, no text at all, or a
  // pool copy of a given text.
  enum class Text { converted, none, given } text = Text::converted;
  std::string given;
  char *command_line = nullptr;  // what the conversion returned

  // Parsing: every text given, then the stub's parser, or a failure at the
  // nth parse, or a stand-in for what the parser would set.
  std::vector<const char *> parsed;
  unsigned parse_fails_at = 0;
  EFI_STATUS parse_status = EFI_SUCCESS;
  std::function<void(const char *)> parser;

  // Screen info: the stub's own, or a stand-in that installs a record as
  // the graphics code does, with a chosen framebuffer result.
  bool screen_stand_in = false;
  EFI_STATUS framebuffer = EFI_SUCCESS;
  stub_display_info *screen = nullptr;
  bool screen_installed_at_tree = false;

  // RAM disk: the limits it was given.
  uint32_t initrd_soft = 0, initrd_hard = 0;
  EFI_LOADED_IMAGE_PROTOCOL *initrd_loaded_image = nullptr;
  EFI_STATUS initrd_status = EFI_SUCCESS;

  // Runs right after the random-seed step, before the memory reservation.
  std::function<void()> after_random_seed;

  // The device tree step, and what a test looks at when it is reached.
  std::function<void()> at_tree;
  EFI_STATUS tree_status = EFI_LOAD_ERROR;
  unsigned tree_calls = 0;
  EFI_HANDLE tree_handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *tree_loaded_image = nullptr;
  uint32_t tree_image_address = 0;
  const char *tree_command_line = nullptr;
  std::string tree_command_text;
  uint8_t tree_novamap = 0;
  Holdings tree_holdings;

  size_t now() const { return fw->call_log().size(); }
  Step &begin(const std::string &what) {
    steps.push_back({what, now(), 0});
    return steps.back();
  }
  void end() { steps.back().end = now(); }
};

// The load options converted to this text.
void given_text(Neighbours &nb, const char *text) {
  nb.text = Neighbours::Text::given;
  nb.given = text;
}

Neighbours *neighbours = nullptr;

Neighbours &n() { return *neighbours; }

char *pool_copy(const std::string &text) {
  char *copy = nullptr;
  if (stub_system_table->BootServices->AllocatePool(EfiLoaderData, text.size() + 1,
                                                    reinterpret_cast<VOID **>(&copy)) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

extern "C" {

char *__wrap_stub_load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, int *length) {
  n().begin("load_options_to_cmdline");
  char *text = nullptr;
  switch (n().text) {
    case Neighbours::Text::converted:
      text = __real_stub_load_options_to_cmdline(loaded_image, length);
      break;
    case Neighbours::Text::none:
      break;
    case Neighbours::Text::given:
      text = pool_copy(n().given);
      *length = static_cast<int>(n().given.size() + 1);
      break;
  }
  n().command_line = text;
  n().end();
  return text;
}

EFI_STATUS __wrap_stub_parse_cmdline_options(const char *text) {
  n().parsed.push_back(text);
  n().begin(std::string("parse ") + (text == stub_builtin_cmdline ? "builtin " : "") + "\"" +
            text + "\"");
  EFI_STATUS status = EFI_SUCCESS;
  if (n().parsed.size() == n().parse_fails_at) {
    status = n().parse_status;
  } else if (n().parser) {
    n().parser(text);
  } else {
    status = __real_stub_parse_cmdline_options(text);
  }
  n().end();
  return status;
}

stub_display_info *__wrap_stub_display_info_create(void) {
  n().begin("display_info_create");
  stub_display_info *info = nullptr;
  if (!n().screen_stand_in) {
    info = __real_stub_display_info_create();
  } else if (stub_system_table->BootServices->AllocatePool(
                 EfiACPIReclaimMemory, sizeof *info, reinterpret_cast<VOID **>(&info)) ==
             EFI_SUCCESS) {
    std::memset(info, 0, sizeof *info);
    stub_system_table->BootServices->InstallConfigurationTable(&STUB_DISPLAY_INFO_TABLE_GUID,
                                                               info);
  }
  n().screen = info;
  n().end();
  return info;
}

EFI_STATUS __wrap_stub_setup_framebuffer(stub_display_info *info, const EFI_GUID *gop,
                                         uint32_t size) {
  n().begin("setup_framebuffer " + std::string(info == n().screen ? "record " : "other ") +
            (efi_guid_equal(*gop, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID) ? "gop " : "other ") +
            std::to_string(size));
  const EFI_STATUS status =
      n().screen_stand_in ? n().framebuffer : __real_stub_setup_framebuffer(info, gop, size);
  n().end();
  return status;
}

void __wrap_stub_display_info_remove(stub_display_info *info) {
  n().begin(std::string("display_info_remove ") + (info == nullptr ? "null" : "record"));
  if (!n().screen_stand_in) {
    __real_stub_display_info_remove(info);
  } else if (info != nullptr) {
    stub_system_table->BootServices->InstallConfigurationTable(&STUB_DISPLAY_INFO_TABLE_GUID,
                                                               nullptr);
    stub_system_table->BootServices->FreePool(info);
  }
  n().end();
}

void __wrap_stub_save_tpm_event_log(void) {
  n().begin("save_tpm_event_log");
  n().end();
}

EFI_STATUS __wrap_stub_find_and_load_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                            uint32_t soft_limit, uint32_t hard_limit,
                                            stub_initrd_table **out) {
  n().begin("find_and_load_initrd " + hex(soft_limit) + (out ? " out" : " null"));
  n().initrd_loaded_image = loaded_image;
  n().initrd_soft = soft_limit;
  n().initrd_hard = hard_limit;
  n().end();
  return n().initrd_status;
}

EFI_STATUS __wrap_stub_build_random_seed_table(void) {
  n().begin("build_random_seed_table");
  n().end();
  if (n().after_random_seed) n().after_random_seed();
  return EFI_NOT_FOUND;
}

EFI_STATUS __wrap_stub_tree_build_and_exit(EFI_HANDLE image_handle,
                                           EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                           uint32_t image_address, const char *command_line) {
  n().begin("tree_build_and_exit");
  n().tree_calls++;
  n().tree_handle = image_handle;
  n().tree_loaded_image = loaded_image;
  n().tree_image_address = image_address;
  n().tree_command_line = command_line;
  n().tree_command_text = command_line ? command_line : "(null)";
  n().tree_novamap = stub_opt_novamap;
  n().tree_holdings = n().fw->holdings();
  n().screen_installed_at_tree = n().fw->find_table(STUB_DISPLAY_INFO_TABLE_GUID) != nullptr;
  if (n().at_tree) n().at_tree();
  n().end();
  return n().tree_status;
}
}

namespace {

class Flow : public stubtest::StubTest {
 protected:
  Flow() { neighbours = &nb; nb.fw = &fw; }
  ~Flow() override { neighbours = nullptr; }

  EFI_STATUS boot() { return stub_image_entry(fw.image_handle(), fw.system_table()); }

  // The firmware's calls outside the neighbours, the neighbours' calls in
  // brackets, and the console text, in order.
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    const std::vector<fakefw::Call> &log = fw.call_log();
    size_t step = 0, skip_until = 0, outputs = 0;
    bool last_was_output = false;
    for (size_t i = 0; i <= log.size(); i++) {
      while (step < nb.steps.size() && nb.steps[step].begin <= i) {
        out.push_back("[" + nb.steps[step].what + "]");
        skip_until = nb.steps[step].end;
        last_was_output = false;
        step++;
      }
      if (i == log.size()) break;
      const fakefw::Call &c = log[i];
      const bool output = c.service == Service::OutputString;
      const std::string text =
          output ? fakefw::to_utf8(fw.console_writes().at(outputs++)) : std::string();
      if (i < skip_until) continue;
      if (output) {
        if (last_was_output) {
          out.back() += text;
        } else {
          out.push_back("out:" + text);
        }
        last_was_output = true;
        continue;
      }
      last_was_output = false;
      std::string line = fakefw::service_name(c.service);
      switch (c.service) {
        case Service::HandleProtocol:
        case Service::LocateHandle:
          line += " " + hex(static_cast<uint32_t>(c.args[1]));
          break;
        case Service::InstallConfigurationTable:
          line += " " + hex(static_cast<uint32_t>(c.args[0])) + (c.args[1] ? "" : " null");
          break;
        case Service::AllocatePool:
          line += " " + std::to_string(c.args[0]) + " " + std::to_string(c.args[1]);
          break;
        case Service::AllocatePages:
          line += " " + std::to_string(c.args[2]);
          break;
        case Service::FreePages:
          line += " " + std::to_string(c.args[1]);
          break;
        default:
          break;
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> step_names() const {
    std::vector<std::string> names;
    for (const Step &s : nb.steps) names.push_back(s.what.substr(0, s.what.find(' ')));
    return names;
  }

  PoolBlock pool_of(const void *p, uint32_t size, uint32_t type) const {
    return {addr(p), size, type};
  }

  Neighbours nb;
};

const std::string banner = "EFI stub: Booting Zorun Kernel...\r\n";
const std::string heap_refused =
    "EFI stub: ERROR: Failed to reserve the decompressor heap behind the image\r\n";
const std::string entering = "EFI stub: Entering in SVC mode with MMU enabled\r\n";

// The whole preparation, in its order, for a firmware that has none of the
// optional things (no graphics, no runtime-properties table), with empty
// load options; it ends in a failing device-tree step.
TEST_F(Flow, OrderOfTheWholeFlow) {
  fw.set_load_options(u"", false);  // BOOTARM.EFI: no load options
  ASSERT_EQ(boot(), EFI_LOAD_ERROR);
  EXPECT_EQ(trace(),
            (std::vector<std::string>{
                // The decompressor's heap, before anything is allocated.
                "AllocatePages 16",
                "HandleProtocol 0x5b1b31a1",
                "[load_options_to_cmdline]",
                "[parse builtin \"\"]",
                "[parse \"\"]",
                "out:" + banner,
                // The kernel's place: a search of the map, then head and
                // tail given back.
                "GetMemoryMap",
                // The arena's free region and the heap's pages.
                map_record_pool(fw, 2),
                "GetMemoryMap",
                "AllocatePages 8704",
                "FreePool",
                "FreePages 3",
                "FreePages 509",
                // Processor state.
                "out:" + entering,
                "AllocatePool 2 16",
                "InstallConfigurationTable 0xef79e4aa",
                // Screen: no graphics handle, so nothing more.
                "LocateHandle 0x9042a9de",
                "[save_tpm_event_log]",
                "[find_and_load_initrd 0xffffffff null]",
                "[build_random_seed_table]",
                // Memory reservation.
                "AllocatePool 2 16",
                "InstallConfigurationTable 0x888eb0c6",
                "[tree_build_and_exit]",
                "[display_info_remove null]",
                // The reservation given back, then the heap's pages.
                "FreePages 8192",
                "FreePages 16",
            }));
  // An empty command line: the built-in one first, then the converted one,
  // which is what the device tree gets (empty, never null).
  ASSERT_EQ(nb.parsed.size(), 2u);
  EXPECT_EQ(nb.parsed[0], stub_builtin_cmdline);
  EXPECT_STREQ(stub_builtin_cmdline, "");
  EXPECT_EQ(nb.parsed[1], nb.command_line);
  EXPECT_NE(nb.command_line, stub_builtin_cmdline);
  EXPECT_EQ(nb.tree_command_line, nb.command_line);
  EXPECT_EQ(nb.tree_command_text, "");
  EXPECT_EQ(nb.tree_handle, fw.image_handle());
  EXPECT_EQ(nb.tree_loaded_image, fw.loaded_image());
  EXPECT_EQ(nb.initrd_loaded_image, fw.loaded_image());
  EXPECT_EQ(nb.tree_image_address, fw.arena_base() + 0x8000);
  EXPECT_EQ(cpu().stack_guard_sets, 1u);
  EXPECT_EQ(cpu().calls_before_stack_guard, 0u) << "set before any firmware call";
}

// A wrong system table: nothing is called, nothing printed, but the
// pointer is kept and the canary reference set.
TEST_F(Flow, WrongSignatureTouchesNothing) {
  fw.system_table()->Hdr.Signature = 0x5453595320494248ull;
  EXPECT_EQ(boot(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.call_log().empty());
  EXPECT_TRUE(nb.steps.empty());
  EXPECT_EQ(stub_system_table, fw.system_table());
  EXPECT_EQ(cpu().stack_guard_sets, 1u);
}

// A non-empty command line is parsed once, and the device tree gets it.
TEST_F(Flow, CommandLineParsedOnceAndHandedOn) {
  given_text(nb, "nokaslr root=/dev/vda");
  ASSERT_EQ(boot(), EFI_LOAD_ERROR);
  ASSERT_EQ(nb.parsed.size(), 1u);
  EXPECT_EQ(nb.parsed[0], nb.command_line);
  EXPECT_EQ(nb.tree_command_line, nb.command_line);
  EXPECT_EQ(nb.tree_command_text, "nokaslr root=/dev/vda");
  std::vector<std::string> names = step_names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
            (std::vector<std::string>{"load_options_to_cmdline", "parse"}));
}

// The banner comes after the options: "quiet" has hidden it already. The
// parser stands in here for the option parser, which sets the level.
TEST_F(Flow, QuietHidesTheBanner) {
  given_text(nb, "quiet");
  nb.parser = [](const char *text) {
    if (std::strcmp(text, "quiet") == 0) stub_log_level = STUB_LOG_LEVEL_QUIET;
  };
  cpu().id_mmfr0 = 0x10201104;  // and an error is still shown
  ASSERT_EQ(boot(), EFI_UNSUPPORTED);
  EXPECT_EQ(console(), "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
}

// Every failure row of the flow: message, status, what was given back and
// what stays for the kernel (the survivors: the command-line text, the
// processor-state and memory-reservation tables).
struct FailureCase {
  const char *name;
  std::function<void(fakefw::Firmware &, Neighbours &)> arrange;
  EFI_STATUS status;
  std::string console;  // after the banner, when the banner is shown
  bool banner;
  bool tree;            // the device-tree step ran
  bool command_line_stays;
  bool cpu_table_stays;
  bool memreserve;      // its record stays (installed or not)
  bool memreserve_installed;
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.name; }

class FlowFails : public Flow, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void run_row(bool moved);
};

TEST_P(FlowFails, ReportsGivesBackAndKeeps) { run_row(false); }

// The same rows with someone's data behind the image: the flow runs in a
// copy of the image, whose block is given back with the rest.
class FlowFailsMoved : public FlowFails {};

TEST_P(FlowFailsMoved, ReportsGivesBackAndKeeps) { run_row(true); }

void FlowFails::run_row(bool moved) {
  const FailureCase &c = GetParam();
  c.arrange(fw, nb);
  if (moved) hold_behind_image(fw);
  const Holdings before = fw.holdings();
  EXPECT_EQ(boot(), c.status);
  if (moved) {
    EXPECT_EQ(cpu().copy_calls, std::string(c.name) != "wrong_signature" ? 1u : 0u);
  }
  EXPECT_EQ(console(), (c.banner ? banner : "") + c.console);
  EXPECT_EQ(nb.tree_calls, c.tree ? 1u : 0u);
  EXPECT_EQ(stub_system_table, fw.system_table());

  // Nothing of the kernel's place stays: every page block is back.
  Holdings expected = before;
  if (c.command_line_stays) {
    ASSERT_NE(nb.command_line, nullptr);
    expected.pool.push_back(pool_of(nb.command_line, nb.given.size() + 1, EfiLoaderData));
  }
  if (c.cpu_table_stays) {
    expected.pool.push_back(pool_of(stub_cpu_state, 16, EfiLoaderData));
    expected.tables.push_back({STUB_CPU_STATE_TABLE_GUID, stub_cpu_state});
  }
  if (c.memreserve) {
    // The record is the last pool block taken before the device tree.
    const void *head = fw.find_table(STUB_MEMRESERVE_TABLE_GUID);
    if (c.memreserve_installed) {
      ASSERT_NE(head, nullptr);
      expected.tables.push_back({STUB_MEMRESERVE_TABLE_GUID, const_cast<void *>(head)});
    } else {
      EXPECT_EQ(head, nullptr);
      ASSERT_FALSE(nb.tree_holdings.pool.empty());
      for (const PoolBlock &b : nb.tree_holdings.pool) {
        if (b.size == 16 && b.address != addr(stub_cpu_state)) head = reinterpret_cast<void *>(b.address);
      }
      ASSERT_NE(head, nullptr);
    }
    expected.pool.push_back(pool_of(head, 16, EfiLoaderData));
    const stub_memreserve_head *record = static_cast<const stub_memreserve_head *>(head);
    EXPECT_EQ(record->size, 0u);
    EXPECT_EQ(record->count, 0u);
    EXPECT_EQ(record->next, 0u);
  }
  std::sort(expected.pool.begin(), expected.pool.end(),
            [](const PoolBlock &a, const PoolBlock &b) { return a.address < b.address; });
  EXPECT_EQ(fw.holdings(), expected);
}

const std::string refused_lpae = entering +
                                 "EFI stub: ERROR: This LPAE kernel is not supported by your "
                                 "CPU\r\n";

std::vector<FailureCase> failure_rows() {
  return {
        FailureCase{"wrong_signature",
                    [](fakefw::Firmware &fw, Neighbours &) {
                      fw.system_table()->Hdr.Signature ^= 1ull << 63;
                    },
                    EFI_INVALID_PARAMETER, "", false, false, false, false, false, false},
        // The heap's pages are someone's loader data: where the stub's own
        // records could land. The flow goes on in a copy of the image.
        FailureCase{"heap_held_as_loader_data",
                    [](fakefw::Firmware &fw, Neighbours &nb) {
                      given_text(nb, "x");
                      hold_heap_as(fw, EfiLoaderData);
                    },
                    EFI_LOAD_ERROR, entering, true, true, true, true, true, true},
        // And no block for the copy: refused before anything is kept.
        FailureCase{"heap_held_and_no_block_for_a_copy",
                    [](fakefw::Firmware &fw, Neighbours &nb) {
                      given_text(nb, "x");
                      hold_heap_as(fw, EfiLoaderData);
                      fw.fail(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
                    },
                    EFI_OUT_OF_RESOURCES, heap_refused, false, false, false, false, false,
                    false},
        // Memory the firmware gives up when boot services end: left as it
        // is, and the boot goes on.
        FailureCase{"heap_in_boot_services_data",
                    [](fakefw::Firmware &fw, Neighbours &nb) {
                      given_text(nb, "x");
                      hold_heap_as(fw, EfiBootServicesData);
                    },
                    EFI_LOAD_ERROR, entering, true, true, true, true, true, true},
        FailureCase{"loaded_image_refused",
                    [](fakefw::Firmware &fw, Neighbours &) {
                      fw.fail(Service::HandleProtocol, 1, EFI_UNSUPPORTED);
                    },
                    EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get loaded image protocol\r\n",
                    false, false, false, false, false, false},
        FailureCase{"no_command_line",
                    [](fakefw::Firmware &, Neighbours &nb) { nb.text = Neighbours::Text::none; },
                    EFI_OUT_OF_RESOURCES,
                    "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n", false,
                    false, false, false, false, false},
        FailureCase{"builtin_parse_fails",
                    [](fakefw::Firmware &, Neighbours &nb) {
                      given_text(nb, "");
                      nb.parse_fails_at = 1;
                      nb.parse_status = EFI_INVALID_PARAMETER;
                    },
                    EFI_INVALID_PARAMETER, "EFI stub: ERROR: Failed to parse options\r\n", false,
                    false, false, false, false, false},
        FailureCase{"converted_parse_fails",
                    [](fakefw::Firmware &, Neighbours &nb) {
                      given_text(nb, "");
                      nb.parse_fails_at = 2;
                      nb.parse_status = EFI_OUT_OF_RESOURCES;
                    },
                    EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to parse options\r\n", false,
                    false, false, false, false, false},
        FailureCase{"parse_fails",
                    [](fakefw::Firmware &, Neighbours &nb) {
                      given_text(nb, "efi=novamap");
                      nb.parse_fails_at = 1;
                      nb.parse_status = EFI_INVALID_PARAMETER;
                    },
                    EFI_INVALID_PARAMETER, "EFI stub: ERROR: Failed to parse options\r\n", false,
                    false, false, false, false, false},
        FailureCase{"no_place_for_the_kernel",
                    [](fakefw::Firmware &fw, Neighbours &nb) {
                      given_text(nb, "x");
                      fw.clear_map();
                      fw.add_region(EfiConventionalMemory, 0, 34 * 256 - 1);
                      add_heap_region(fw, EfiConventionalMemory);
                    },
                    EFI_NOT_FOUND,
                    "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
                    "EFI stub: ERROR: Failed to relocate kernel\r\n",
                    true, false, true, false, false, false},
        FailureCase{"processor_without_lpae",
                    [](fakefw::Firmware &, Neighbours &nb) {
                      given_text(nb, "x");
                      cpu().id_mmfr0 = 0x10201104;
                    },
                    EFI_UNSUPPORTED, refused_lpae, true, false, true, false, false, false},
        FailureCase{"processor_state_table_refused",
                    [](fakefw::Firmware &fw, Neighbours &nb) {
                      given_text(nb, "x");
                      // The table is the first one the flow installs.
                      fw.fail(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
                    },
                    EFI_OUT_OF_RESOURCES,
                    entering + "EFI stub: ERROR: install_configuration_table() failed\r\n", true,
                    false, true, false, false, false},
        FailureCase{"device_tree_fails",
                    [](fakefw::Firmware &, Neighbours &nb) { given_text(nb, "x"); },
                    EFI_LOAD_ERROR, entering, true, true, true, true, true, true},
        FailureCase{"device_tree_status_returned_unchanged",
                    [](fakefw::Firmware &, Neighbours &nb) {
                      given_text(nb, "x");
                      nb.tree_status = EFI_INVALID_PARAMETER;
                    },
                    EFI_INVALID_PARAMETER, entering, true, true, true, true, true, true},
        FailureCase{"framebuffer_fails_boot_goes_on",
                    [](fakefw::Firmware &fw, Neighbours &nb) {
                      given_text(nb, "x");
                      fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                          nullptr);
                      nb.screen_stand_in = true;
                      nb.framebuffer = EFI_UNSUPPORTED;
                    },
                    EFI_LOAD_ERROR, entering, true, true, true, true, true, true},
        FailureCase{"screen_info_removed_after_the_tree_fails",
                    [](fakefw::Firmware &fw, Neighbours &nb) {
                      given_text(nb, "x");
                      fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                          nullptr);
                      nb.screen_stand_in = true;
                    },
                    EFI_LOAD_ERROR, entering, true, true, true, true, true, true},
        FailureCase{"initrd_fails_boot_goes_on",
                    [](fakefw::Firmware &, Neighbours &nb) {
                      given_text(nb, "x");
                      nb.initrd_status = EFI_OUT_OF_RESOURCES;
                    },
                    EFI_LOAD_ERROR, entering, true, true, true, true, true, true},
        FailureCase{"memreserve_not_allocated",
                    [](fakefw::Firmware &fw, Neighbours &nb) {
                      given_text(nb, "x");
                      nb.after_random_seed = [&fw] {
                        fw.fail_next(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
                      };
                    },
                    EFI_LOAD_ERROR,
                    entering + "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n", true,
                    true, true, true, false, false},
        FailureCase{"memreserve_not_installed",
                    [](fakefw::Firmware &fw, Neighbours &nb) {
                      given_text(nb, "x");
                      nb.after_random_seed = [&fw] {
                        fw.fail_next(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
                      };
                    },
                    EFI_LOAD_ERROR,
                    entering + "EFI stub: ERROR: Failed to install memreserve config table!\r\n",
                    true, true, true, true, true, false},
  };
}

// The rows that leave what lies behind the image to the moved run.
std::vector<FailureCase> rows_beyond_the_heap() {
  std::vector<FailureCase> rows;
  for (const FailureCase &c : failure_rows()) {
    if (std::string(c.name).rfind("heap_", 0) != 0) rows.push_back(c);
  }
  return rows;
}

std::string row_name(const ::testing::TestParamInfo<FailureCase> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FlowFails, ::testing::ValuesIn(failure_rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Rows, FlowFailsMoved, ::testing::ValuesIn(rows_beyond_the_heap()),
                         row_name);

// The screen-info record: created only when a graphics handle exists, set
// up with the size the probe reported, removed at once when that fails,
// and otherwise kept until the device-tree step has failed.
TEST_F(Flow, ScreenInfoLifecycle) {
  nb.screen_stand_in = true;
  fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
  fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
  ASSERT_EQ(boot(), EFI_LOAD_ERROR);
  std::vector<std::string> t = trace();
  auto probe = std::find(t.begin(), t.end(), "LocateHandle 0x9042a9de");
  ASSERT_NE(probe, t.end());
  EXPECT_EQ(std::vector<std::string>(probe, probe + 4),
            (std::vector<std::string>{"LocateHandle 0x9042a9de", "[display_info_create]",
                                      "[setup_framebuffer record gop 8]", "[save_tpm_event_log]"}));
  EXPECT_TRUE(nb.screen_installed_at_tree);
  EXPECT_EQ(t[t.size() - 3], "[display_info_remove record]");
  EXPECT_EQ(fw.find_table(STUB_DISPLAY_INFO_TABLE_GUID), nullptr);

  // The probe asked for sizes only: no search key, no buffer.
  for (const fakefw::Call &c : fw.call_log()) {
    if (c.service == Service::LocateHandle) {
      EXPECT_EQ(c.args, (std::vector<uint64_t>{ByProtocol, 0x9042a9de, 0}));
      EXPECT_EQ(c.status, EFI_BUFFER_TOO_SMALL);
    }
  }
}

TEST_F(Flow, ScreenInfoRemovedAtOnceWhenTheFramebufferFails) {
  nb.screen_stand_in = true;
  nb.framebuffer = EFI_NOT_FOUND;
  fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
  ASSERT_EQ(boot(), EFI_LOAD_ERROR);
  std::vector<std::string> names = step_names();
  EXPECT_EQ(names, (std::vector<std::string>{"load_options_to_cmdline", "parse", "parse",
                                             "display_info_create", "setup_framebuffer",
                                             "display_info_remove", "save_tpm_event_log",
                                             "find_and_load_initrd", "build_random_seed_table",
                                             "tree_build_and_exit", "display_info_remove"}));
  EXPECT_FALSE(nb.screen_installed_at_tree);
  EXPECT_EQ(nb.steps.back().what, "display_info_remove null");
}

// A processor-state failure: the reservation is given back, and there is
// no screen-info record to remove since the screen step has not run.
TEST_F(Flow, ProcessorStateFailureEndsThePreparation) {
  cpu().id_mmfr0 = 0x10201108;
  nb.screen_stand_in = true;
  fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
  ASSERT_EQ(boot(), EFI_UNSUPPORTED);
  EXPECT_EQ(step_names(),
            (std::vector<std::string>{"load_options_to_cmdline", "parse", "parse"}));
  EXPECT_EQ(fw.calls(Service::LocateHandle), 0u);
  const std::vector<std::string> t = trace();
  EXPECT_EQ(std::vector<std::string>(t.end() - 2, t.end()),
            (std::vector<std::string>{"FreePages 8192", "FreePages 16"}));
  EXPECT_EQ(fw.pages_held(), 0u);
}

// The kernel's place is sized from the image's own kernel: a kernel that
// does not fit in 32 MiB with its bss gets what it needs, rounded up to
// 2 MiB, held through the hand-over and given back when the boot fails; one
// whose size no block below 4 GiB can hold is refused before anything is
// reserved.
TEST_F(Flow, KernelPlaceSizedFromTheImagesKernel) {
  struct Case {
    const char *name;
    uint32_t image_bytes, bss_bytes;
    EFI_STATUS status;
    uint32_t reserve_pages;  // 0: refused
  } cases[] = {
      {"ordinary", fakefw::kernel_image_bytes, fakefw::kernel_bss_bytes, EFI_LOAD_ERROR, 8192},
      {"forty_million_bytes", 40000000, fakefw::kernel_bss_bytes, EFI_LOAD_ERROR, 10240},
      {"size_word_near_4_gib", 0xffffb000, 0, EFI_NOT_FOUND, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakefw::set_kernel_extent(c.image_bytes, c.bss_bytes);
    const size_t first_call = fw.call_log().size();
    const unsigned tree_calls = nb.tree_calls;
    stub_cpu_state = nullptr;
    fw.clear_console();

    ASSERT_EQ(boot(), c.status);
    std::vector<std::vector<uint64_t>> asked, freed;
    for (size_t i = first_call; i < fw.call_log().size(); i++) {
      const fakefw::Call &call = fw.call_log()[i];
      if (call.service == Service::AllocatePages) asked.push_back(call.args);
      if (call.service == Service::FreePages) freed.push_back(call.args);
    }
    if (c.reserve_pages == 0) {
      EXPECT_EQ(nb.tree_calls, tree_calls);
      EXPECT_EQ(console(),
                banner + "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
                         "EFI stub: ERROR: Failed to relocate kernel\r\n");
      EXPECT_EQ(asked.size(), 1u) << "only the heap's pages";
    } else {
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[1][2], c.reserve_pages + 512u) << "the block: 2 MiB more";
      // Held at the hand-over, from kernel_base + 0x3000, and given back
      // (before the heap's pages) when the boot fails.
      const uint32_t reserve = fw.arena_base() + 0x3000;
      EXPECT_NE(std::find(nb.tree_holdings.pages.begin(), nb.tree_holdings.pages.end(),
                          fakefw::PageBlock{reserve, c.reserve_pages, EfiLoaderData}),
                nb.tree_holdings.pages.end());
      EXPECT_EQ(nb.tree_image_address, fw.arena_base() + 0x8000);
      ASSERT_GE(freed.size(), 2u);
      EXPECT_EQ(freed[freed.size() - 2], (std::vector<uint64_t>{reserve, c.reserve_pages}));
    }
    EXPECT_EQ(fw.pages_held(), 0u);
    fw.install_table(STUB_CPU_STATE_TABLE_GUID, nullptr);
    fw.install_table(STUB_MEMRESERVE_TABLE_GUID, nullptr);
  }
}

// The runtime-properties table only ever sets "novamap".
TEST_F(Flow, RuntimePropertiesSetNovamap) {
  struct Case {
    const char *name;
    bool table;
    uint32_t supported;
    uint8_t novamap_before;
    uint8_t novamap_at_tree;
  } cases[] = {
      {"no_table", false, 0, 0, 0},
      {"no_table_novamap_given", false, 0, 1, 1},
      {"set_virtual_address_map_supported", true, 0x3fff, 0, 0},
      {"only_set_virtual_address_map", true, 0x80, 0, 0},
      {"set_virtual_address_map_missing", true, 0x3fff & ~0x80u, 0, 1},
      {"nothing_supported", true, 0, 0, 1},
      {"bit_above_the_mask_ignored", true, 0xffffc07f, 0, 1},
      {"novamap_given_stays", true, 0x3fff, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_RT_PROPERTIES_TABLE properties = {1, sizeof(EFI_RT_PROPERTIES_TABLE), c.supported};
    fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, c.table ? &properties : nullptr);
    stub_opt_novamap = c.novamap_before;
    nb.tree_novamap = 0xff;
    stub_cpu_state = nullptr;
    EXPECT_EQ(stub_prepare_and_boot(fw.image_handle(), fw.loaded_image(), 0x40008000, ""),
              EFI_LOAD_ERROR);
    EXPECT_EQ(nb.tree_novamap, c.novamap_at_tree);
    fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, nullptr);
  }
}

// The RAM disk may lie up to 512 MiB above the start of the 4 MiB block
// that holds the kernel, whatever the kernel's offset in that block; for a
// kernel in the top 512 MiB the limit stops at the top of the 32-bit
// space instead of wrapping to 0 (no limit) or to a limit below the kernel.
TEST_F(Flow, RamDiskHardLimitFromTheKernelsBlock) {
  struct Case {
    uint32_t image_address, hard_limit;
  } cases[] = {
      {0x40008000, 0x60000000}, {0x40208000, 0x60000000}, {0x403fffff, 0x60000000},
      {0x40400000, 0x60400000}, {0x00008000, 0x20000000}, {0xdfc00000, 0xffc00000},
      {0xdfc08000, 0xffc00000}, {0xdfffffff, 0xffc00000}, {0xe0000000, 0xffffffff},
      {0xe0208000, 0xffffffff}, {0xe0400000, 0xffffffff}, {0xffc08000, 0xffffffff},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(hex(c.image_address));
    EXPECT_EQ(stub_prepare_and_boot(fw.image_handle(), fw.loaded_image(), c.image_address, ""),
              EFI_LOAD_ERROR);
    EXPECT_EQ(nb.initrd_soft, 0xffffffffu);
    EXPECT_EQ(nb.initrd_hard, c.hard_limit);
    EXPECT_EQ(nb.tree_image_address, c.image_address);
  }
}

// Through the whole flow: a kernel placed in either half of a 4 MiB block
// gets the same limit (the arena's host addresses may lie in the top
// 512 MiB, where the limit stops at the top of the address space).
TEST_F(Flow, RamDiskHardLimitOfAPlacedKernel) {
  // A 4 MiB boundary of the arena (which is 2 MiB-aligned).
  const uint32_t four_mib = 4 * MiB;
  const uint32_t block = (fw.arena_base() + four_mib - 1) & ~(four_mib - 1);
  const uint32_t limit =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{block} + 0x20000000, 0xffffffff));
  for (uint32_t half : {0u, 2 * MiB}) {
    SCOPED_TRACE(half);
    fw.clear_map();
    fw.add_region(EfiConventionalMemory, block + half - fw.arena_base(), 40 * 256);
    add_heap_region(fw, EfiConventionalMemory);
    stub_cpu_state = nullptr;
    ASSERT_EQ(boot(), EFI_LOAD_ERROR);
    EXPECT_EQ(nb.tree_image_address, block + half + 0x8000);
    EXPECT_EQ(nb.initrd_hard, limit);
    fw.install_table(STUB_CPU_STATE_TABLE_GUID, nullptr);
    fw.install_table(STUB_MEMRESERVE_TABLE_GUID, nullptr);
  }
}

// The heap's pages are taken before any other service call, held through
// the device-tree step (the hand-over), and given back last when the boot
// fails.
TEST_F(Flow, HeapTakenFirstAndHeldThroughTheHandOver) {
  given_text(nb, "x");
  ASSERT_EQ(boot(), EFI_LOAD_ERROR);
  const std::vector<fakefw::Call> &log = fw.call_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().service, Service::AllocatePages);
  EXPECT_EQ(log.front().args,
            (std::vector<uint64_t>{AllocateAddress, EfiLoaderData, heap_pages, heap_start(fw)}));
  const fakefw::PageBlock heap = {heap_start(fw), heap_pages, EfiLoaderData};
  EXPECT_NE(std::find(nb.tree_holdings.pages.begin(), nb.tree_holdings.pages.end(), heap),
            nb.tree_holdings.pages.end())
      << nb.tree_holdings;
  EXPECT_EQ(log.back().service, Service::FreePages);
  EXPECT_EQ(log.back().args, (std::vector<uint64_t>{heap_start(fw), heap_pages}));
  EXPECT_EQ(fw.pages_held(), 0u);
}

// Refused when no block for a copy can be had either: nothing runs after
// that, not even the loaded-image lookup, and the map's record is given
// back.
TEST_F(Flow, HeapRefusedWithoutABlockForACopy) {
  hold_heap_as(fw, EfiACPIReclaimMemory);
  fw.fail(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(boot(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(trace(),
            (std::vector<std::string>{"AllocatePages 16", "GetMemoryMap", map_record_pool(fw, 3),
                                      "GetMemoryMap", "FreePool",
                                      "AllocatePages " + std::to_string(extent_pages()),
                                      "out:" + heap_refused}));
  EXPECT_TRUE(nb.steps.empty());
  EXPECT_EQ(cpu().copy_calls, 0u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  EXPECT_EQ(fw.pages_held(), 0u);
}

// Held by the firmware for boot services: the boot goes on in place, and
// nothing of the heap is given back (the stub holds none of it).
TEST_F(Flow, HeapInBootServicesDataLeftToTheFirmware) {
  hold_heap_as(fw, EfiBootServicesData);
  ASSERT_EQ(boot(), EFI_LOAD_ERROR);
  const std::vector<std::string> t = trace();
  ASSERT_GE(t.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 6),
            (std::vector<std::string>{"AllocatePages 16", "GetMemoryMap", map_record_pool(fw, 3),
                                      "GetMemoryMap", "FreePool", "HandleProtocol 0x5b1b31a1"}));
  EXPECT_EQ(t.back(), "FreePages 8192");
  EXPECT_EQ(nb.tree_calls, 1u);
  EXPECT_EQ(cpu().copy_calls, 0u);
  EXPECT_EQ(fw.pages_held(), 0u);
}

// What lies behind the image decides where the flow runs: in place with
// the heap's pages taken or left to the firmware, in a copy of the image
// whose block holds the heap, or nowhere. Whatever happens, every page
// block is back when the (failing) boot returns.
struct HeapDecision {
  const char *name;
  uint32_t behind;  // the heap pages' type
  bool no_block;    // the firmware refuses the copy's block
  enum Where { taken, left, copy, refused } where;
};

std::ostream &operator<<(std::ostream &os, const HeapDecision &c) { return os << c.name; }

class WhereTheFlowRuns : public Flow, public ::testing::WithParamInterface<HeapDecision> {};

TEST_P(WhereTheFlowRuns, AndWhatItHolds) {
  const HeapDecision &c = GetParam();
  given_text(nb, "x");
  hold_heap_as(fw, c.behind);
  if (c.no_block) fw.fail(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
  const Holdings before = fw.holdings();
  const uint32_t copy = image_start(fw) - extent_pages() * 4096;  // the highest free memory

  EXPECT_EQ(boot(), c.where == HeapDecision::refused ? EFI_OUT_OF_RESOURCES : EFI_LOAD_ERROR);
  EXPECT_EQ(nb.tree_calls, c.where == HeapDecision::refused ? 0u : 1u);
  EXPECT_EQ(cpu().copy_calls, c.where == HeapDecision::copy ? 1u : 0u);
  // The flow's own blocks at the hand-over: the kernel's reservation and
  // the heap's pages or the copy's block.
  std::vector<fakefw::PageBlock> held;
  for (const fakefw::PageBlock &b : nb.tree_holdings.pages) {
    if (b.pages != 8192) held.push_back(b);
  }
  switch (c.where) {
    case HeapDecision::taken:
      EXPECT_EQ(held, (std::vector<fakefw::PageBlock>{{heap_start(fw), heap_pages,
                                                       EfiLoaderData}}));
      break;
    case HeapDecision::left:
    case HeapDecision::refused:
      EXPECT_TRUE(held.empty()) << nb.tree_holdings;
      break;
    case HeapDecision::copy:
      EXPECT_EQ(held, (std::vector<fakefw::PageBlock>{{copy, extent_pages(), EfiLoaderCode}}));
      EXPECT_EQ(cpu().copy_offset, copy - image_start(fw));
      break;
  }
  EXPECT_EQ(console().find(heap_refused) != std::string::npos,
            c.where == HeapDecision::refused);
  EXPECT_EQ(fw.holdings().pages, before.pages);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhereTheFlowRuns,
    ::testing::Values(
        HeapDecision{"free", EfiConventionalMemory, false, HeapDecision::taken},
        HeapDecision{"boot_services_data", EfiBootServicesData, false, HeapDecision::left},
        HeapDecision{"loader_data", EfiLoaderData, false, HeapDecision::copy},
        HeapDecision{"acpi_reclaim", EfiACPIReclaimMemory, false, HeapDecision::copy},
        // Code may be mapped read-only by the firmware.
        HeapDecision{"boot_services_code", EfiBootServicesCode, false, HeapDecision::copy},
        HeapDecision{"another_applications_code", EfiLoaderCode, false, HeapDecision::copy},
        HeapDecision{"loader_data_and_no_block", EfiLoaderData, true, HeapDecision::refused}),
    [](const ::testing::TestParamInfo<HeapDecision> &info) { return info.param.name; });

// Moved: the copy is the first thing after the heap's check, it holds the
// image's loaded bytes, the rest of the flow runs in it with the canary
// reference set again there, and its block is given back last, after the
// flow has come back to the original.
TEST_F(Flow, MovedFlowRunsInTheCopy) {
  given_text(nb, "x");
  hold_heap_as(fw, EfiLoaderData);
  const uint32_t loaded = cpu().image_loaded_end - cpu().image_start;
  for (uint32_t i = 0; i < loaded; i++) bytes_at(image_start(fw))[i] = static_cast<uint8_t>(i % 253);
  const uint32_t copy = image_start(fw) - extent_pages() * 4096;
  bool copied = false;
  nb.at_tree = [&] { copied = std::memcmp(bytes_at(copy), bytes_at(image_start(fw)), loaded) == 0; };

  ASSERT_EQ(boot(), EFI_LOAD_ERROR);
  EXPECT_TRUE(copied);
  const std::vector<fakefw::Call> &log = fw.call_log();
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log[5].service, Service::AllocatePages);
  EXPECT_EQ(log[5].args, (std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderCode,
                                                extent_pages(), 0xffffffffu}));
  EXPECT_EQ(cpu().calls_before_copy, 6u) << "the copy is reached before anything else";
  EXPECT_EQ(log[6].service, Service::HandleProtocol);
  EXPECT_EQ(cpu().copy_calls, 1u);
  EXPECT_EQ(cpu().copy_offset, copy - image_start(fw));
  EXPECT_EQ(cpu().stack_guard_sets, 2u);
  EXPECT_EQ(cpu().stack_guard_sets_in_copy, 1u);
  // The kernel's reservation given back in the copy, then the copy's block
  // in the original.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].args[1], 8192u);
  EXPECT_EQ(log.back().service, Service::FreePages);
  EXPECT_EQ(log.back().args, (std::vector<uint64_t>{copy, extent_pages()}));
  EXPECT_EQ(nb.tree_image_address, fw.arena_base() + 0x8000) << "the kernel's place as ever";
  // Nothing said about the move.
  EXPECT_EQ(console(), banner + entering);
}

}  // namespace
