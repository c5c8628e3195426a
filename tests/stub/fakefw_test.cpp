// The fake firmware's own behaviour that later stub tests rely on: page
// and pool accounting, map keys, the tables it serves, fault injection.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakefw.h"

namespace {

using fakefw::Firmware;
using fakefw::Service;

constexpr uint64_t mib_pages = 256;

class FakeFirmware : public ::testing::Test {
 protected:
  FakeFirmware() : fw(options()) {
    bs = fw.boot_services();
    rt = fw.runtime_services();
  }
  static fakefw::Options options() {
    fakefw::Options o;
    o.arena_bytes = 16u << 20;
    o.conventional_arena = false;
    return o;
  }
  std::vector<uint8_t> fetch_map(UINTN *key) {
    UINTN size = 0, desc_size = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> map(size);
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), key,
                               &desc_size, &version),
              EFI_SUCCESS);
    return map;
  }

  Firmware fw;
  EFI_BOOT_SERVICES *bs;
  EFI_RUNTIME_SERVICES *rt;
};

TEST_F(FakeFirmware, SystemTableLayoutAndSignature) {
  EFI_SYSTEM_TABLE *st = fw.system_table();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(std::memcmp(st, "IBI SYST", 8), 0);
  EXPECT_EQ(st->BootServices, bs);
  EXPECT_EQ(st->RuntimeServices, rt);
  EXPECT_NE(st->ConOut, nullptr);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
}

TEST_F(FakeFirmware, PageAllocationKindsAndGiveBack) {
  const uint64_t low = fw.add_region(EfiConventionalMemory, 0, 4 * mib_pages);
  const uint64_t high = fw.add_region(EfiConventionalMemory, 8u << 20, 4 * mib_pages);
  const fakefw::Holdings empty = fw.holdings();
  const size_t descriptors = fw.map().size();

  EFI_PHYSICAL_ADDRESS at = low + 0x3000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
  EXPECT_EQ(at, low + 0x3000);
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND);

  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &any), EFI_SUCCESS);
  EXPECT_EQ(any, high + (4u << 20) - 16 * 4096);  // from the top, like real firmware

  EFI_PHYSICAL_ADDRESS below = high - 1;  // highest allowed address
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 1, &below), EFI_SUCCESS);
  EXPECT_EQ(below, low + (4u << 20) - 4096);
  EXPECT_EQ(fw.call_log().back().args,
            (std::vector<uint64_t>{AllocateMaxAddress, EfiACPIReclaimMemory, 1, high - 1}));
  EXPECT_EQ(fw.pages_held(), 19u);

  // Memory handed out is real: the test may write all of it.
  std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(any)), 0xab, 16 * 4096);

  EFI_PHYSICAL_ADDRESS huge = 0;
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 5 * mib_pages, &huge),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &huge),
            EFI_INVALID_PARAMETER);

  // Part of a block may be given back: head and tail separately.
  EXPECT_EQ(bs->FreePages(any, 4), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(any + 4 * 4096, 12), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(at, 2), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(below, 1), EFI_SUCCESS);
  EXPECT_EQ(fw.holdings(), empty);
  EXPECT_EQ(fw.map().size(), descriptors);  // the pieces grew back together
  EXPECT_TRUE(fw.misuse().empty());

  // Giving back what nobody took is noted.
  EXPECT_EQ(bs->FreePages(low, 1), EFI_NOT_FOUND);
  EXPECT_EQ(fw.misuse().size(), 1u);
}

TEST_F(FakeFirmware, MemoryMapDescriptorsAndStaleKeys) {
  const uint64_t ram = fw.add_region(EfiConventionalMemory, 0, mib_pages, EFI_MEMORY_WB);
  fw.add_region_at(EfiRuntimeServicesData, 0x100000000ull, 16, EFI_MEMORY_RUNTIME, 0x1000);
  UINTN key = 0;
  std::vector<uint8_t> map = fetch_map(&key);
  ASSERT_EQ(map.size(), 2u * fw.descriptor_size());
  EFI_MEMORY_DESCRIPTOR d[2];
  std::memcpy(&d[0], map.data(), sizeof d[0]);
  std::memcpy(&d[1], map.data() + fw.descriptor_size(), sizeof d[1]);
  EXPECT_EQ(d[0].Type, uint32_t{EfiConventionalMemory});
  EXPECT_EQ(d[0].PhysicalStart, ram);
  EXPECT_EQ(d[0].NumberOfPages, mib_pages);
  EXPECT_EQ(d[0].Attribute, EFI_MEMORY_WB);
  EXPECT_EQ(d[1].PhysicalStart, 0x100000000ull);
  EXPECT_EQ(d[1].VirtualStart, 0x1000u);
  EXPECT_EQ(d[1].Attribute, EFI_MEMORY_RUNTIME);

  // Any change of the map makes the key stale; pool blocks do not.
  void *pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 10, &pool), EFI_SUCCESS);
  EXPECT_EQ(fw.map_key(), key);
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &page), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw.boot_services_exited());

  fetch_map(&key);
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_TRUE(fw.misuse().empty());
  EXPECT_EQ(bs->FreePool(pool), EFI_UNSUPPORTED);  // boot services are gone
  EXPECT_EQ(fw.misuse().size(), 1u);
}

TEST_F(FakeFirmware, PoolBlocksAreAccountedByType) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 24, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 100, &b), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(a)[23], 0xcc);  // pool memory is not cleared
  const fakefw::Holdings held = fw.holdings();
  ASSERT_EQ(held.pool.size(), 2u);
  for (const fakefw::PoolBlock &p : held.pool) {
    if (p.address == reinterpret_cast<uintptr_t>(b)) {
      EXPECT_EQ(p.size, 100u);
      EXPECT_EQ(p.type, uint32_t{EfiACPIReclaimMemory});
    }
  }
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.misuse().size(), 1u);
  EXPECT_EQ(fw.pool_blocks_held(), 1u);
  EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
}

TEST_F(FakeFirmware, ConfigurationTables) {
  static const EFI_GUID one = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  static const EFI_GUID two = {9, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  int first = 0, second = 0;
  EXPECT_EQ(bs->InstallConfigurationTable(&one, &first), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&two, &second), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&one, &second), EFI_SUCCESS);  // replaces
  EFI_SYSTEM_TABLE *st = fw.system_table();
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_TRUE(efi_guid_equal(st->ConfigurationTable[0].VendorGuid, one));
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &second);
  EXPECT_EQ(bs->InstallConfigurationTable(&one, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&one, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(fw.find_table(two), &second);
}

TEST_F(FakeFirmware, ProtocolDatabase) {
  void *iface = nullptr;
  ASSERT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface),
            EFI_SUCCESS);
  EXPECT_EQ(iface, fw.loaded_image());
  EXPECT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface),
            EFI_UNSUPPORTED);

  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                             nullptr),
            EFI_NOT_FOUND);
  int gop_a = 0, gop_b = 0;
  EFI_HANDLE a = fw.new_handle(), b = fw.new_handle();
  fw.install_protocol(a, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop_a);
  fw.install_protocol(b, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop_b);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                             nullptr),
            EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                             handles),
            EFI_SUCCESS);
  EXPECT_EQ(handles[0], a);
  EXPECT_EQ(handles[1], b);
  EXPECT_EQ(bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gop_a);
}

TEST_F(FakeFirmware, Variables) {
  static const CHAR16 name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID,
                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
  uint8_t value[2] = {};
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(rt->GetVariable(name, &EFI_GLOBAL_VARIABLE_GUID, &attributes, &size, value),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(rt->GetVariable(name, &EFI_GLOBAL_VARIABLE_GUID, &attributes, &size, value),
            EFI_SUCCESS);
  EXPECT_EQ(value[0], 1);
  EXPECT_EQ(rt->SetVariable(name, &EFI_GLOBAL_VARIABLE_GUID, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID), nullptr);
  EXPECT_EQ(rt->GetVariable(name, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, value),
            EFI_NOT_FOUND);
}

TEST_F(FakeFirmware, FaultInjectionFailsTheNthCallOnly) {
  fw.fail(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  unsigned hooked = 0;
  fw.before(Service::AllocatePool, [&](unsigned nth) { hooked = nth; });
  void *blocks[3] = {};
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &blocks[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(blocks[1], nullptr);  // a failed call has no effect
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &blocks[2]), EFI_SUCCESS);
  EXPECT_EQ(hooked, 3u);
  EXPECT_EQ(fw.pool_blocks_held(), 2u);
  ASSERT_EQ(fw.call_log().size(), 3u);
  EXPECT_EQ(fw.call_log()[1].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.call_log()[1].args, (std::vector<uint64_t>{EfiLoaderData, 8}));

  fw.fail_next(Service::FreePool, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->FreePool(blocks[0]), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->FreePool(blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(blocks[2]), EFI_SUCCESS);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// Events: a queued key signals ConIn's WaitForKey at once, otherwise the
// armed timer fires and its time passes; a wait nothing ends is misuse.
TEST_F(FakeFirmware, EventsAndTimers) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = fw.system_table()->ConIn;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  EXPECT_EQ(fw.events_open(), 1u);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 5000), EFI_SUCCESS);
  EFI_EVENT both[2] = {in->WaitForKey, timer};
  UINTN index = 9;

  fw.push_key({0, u'a'});
  EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fw.waited_100ns(), 0u);
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'a');
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);

  EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(fw.waited_100ns(), 5000u);
  EXPECT_TRUE(fw.misuse().empty());

  // The relative timer has fired: nothing is left to end a wait.
  EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.misuse().size(), 1u);
  EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(fw.events_open(), 0u);
  EXPECT_EQ(bs->CloseEvent(timer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.misuse().size(), 3u);
}

}  // namespace
