// PCI bus-master shutdown and the memory-attribute protection of an image,
// against the fake firmware's PCI functions and memory-attribute protocol.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "memory_attribute.h"
#include "pci.h"
#include "stub/pci.h"
#include "services_test.h"

namespace {

using fakefw::MemoryAttribute;
using fakefw::PciFunction;
using fakefw::Service;

// Exercises stub_quiesce_pci_dma and stub_protect_image_regions by building a small fake firmware,
// calling the stub once per scenario and then reading back what the fake recorded. Evidence comes
// from the call log, from each function's command register and write list, from the console text,
// and from the holdings compared before and after, so a leaked handle buffer shows up as a
// failure. Setup has to be finished before the stub is called, because the holdings snapshot is
// taken in between. The PCI tests share a fixture that owns the functions, while the image
// protection table gives each row a separate firmware.
constexpr uint16_t vga = PCI_CLASS_DISPLAY_VGA;
constexpr uint16_t bridge = PCI_CLASS_BRIDGE_P2P;
constexpr uint16_t storage = 0x0100;
constexpr uint16_t network = 0x0200;
constexpr uint16_t other_display = 0x0380;

const std::string busmaster_error = "EFI stub: ERROR: Failed to disable PCI busmastering\n";

// Owns the fake functions through unique_ptr, so the references handed out by add stay valid when
// the vector grows. As a member of the derived class the vector is destroyed before the base
// fixture.
class PciShutdown : public servicetest::ServiceTest {
 protected:
  // The argument after the bus is the count of functions added so far, so two functions on one bus
  // still differ in it. The default command 0x0007 has I/O, memory and bus mastering on; a bridge
  // that is stopped therefore ends at 0x0003.
  PciFunction &add(uint32_t bus, uint16_t class_code, uint16_t command = 0x0007) {
    functions.push_back(
        std::make_unique<PciFunction>(fw, bus, static_cast<uint32_t>(functions.size()), 0,
                                      class_code, command));
    return *functions.back();
  }
  // Searches the handles the firmware recorded as disconnected, so it tells whether the drivers
  // were asked to let go, not whether bus mastering was cleared.
  bool disconnected(const PciFunction &f) const {
    for (EFI_HANDLE h : fw.disconnected()) {
      if (h == f.handle()) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::unique_ptr<PciFunction>> functions;
};

// Drivers let go of every function off bus 0 but a VGA display; bus
// mastering is cleared on every bridge, bus 0 included, and the other
// command bits are written back as read.
TEST_F(PciShutdown, DisconnectsAndClearsBridges) {
  // Bits beyond the low three are set here, so that a write of a fixed value instead of the value
  // read would be caught.
  PciFunction &root_bridge = add(0, bridge, 0x0147);
  PciFunction &root_disk = add(0, storage);
  PciFunction &display = add(1, vga);
  PciFunction &other = add(1, other_display);
  PciFunction &nic = add(1, network);
  PciFunction &deep_bridge = add(1, bridge, 0x0006);
  PciFunction &idle_bridge = add(2, bridge, 0x0003);
  // Taken after the functions exist, so the comparison at the end covers just what the stub itself
  // acquired and released.
  const fakefw::Holdings before = fw.holdings();

  stub_quiesce_pci_dma();

  EXPECT_FALSE(disconnected(root_bridge));
  EXPECT_FALSE(disconnected(root_disk));
  EXPECT_FALSE(disconnected(display));
  EXPECT_TRUE(disconnected(other));
  EXPECT_TRUE(disconnected(nic));
  EXPECT_TRUE(disconnected(deep_bridge));
  EXPECT_TRUE(disconnected(idle_bridge));
  for (const fakefw::Call &c : fw.call_log()) {
    if (c.service == Service::DisconnectController) {
      EXPECT_EQ(c.args[1], 0u);  // no driver image: every driver
      EXPECT_EQ(c.args[2], 0u);  // no child
    }
  }

  // Only bit 2, bus mastering, may go: 0x0147 without 0x0004 is 0x0143, and 0x0006 becomes 0x0002.
  EXPECT_EQ(root_bridge.command(), 0x0143);
  EXPECT_EQ(deep_bridge.command(), 0x0002);
  EXPECT_EQ(idle_bridge.command(), 0x0003);
  EXPECT_TRUE(idle_bridge.writes().empty());  // already clear: no write
  ASSERT_EQ(root_bridge.writes().size(), 1u);
  EXPECT_EQ(root_bridge.writes()[0].offset, PCI_COMMAND_OFFSET);
  EXPECT_EQ(root_bridge.writes()[0].width, static_cast<uint32_t>(EfiPciIoWidthUint16));
  // Neither is a bridge, so the command register stays as it was, even for the network function
  // whose drivers were disconnected.
  EXPECT_EQ(root_disk.command(), 0x0007);
  EXPECT_EQ(nic.command(), 0x0007);
  for (const fakefw::Call &c : fw.call_log()) {
    if (c.service == Service::PciRead || c.service == Service::PciWrite) {
      // The logged arguments start with the width, and the third is the count. One 16-bit access
      // keeps a command write from reaching the status register that follows it in configuration
      // space.
      EXPECT_EQ(c.args[0], static_cast<uint64_t>(EfiPciIoWidthUint16));
      EXPECT_EQ(c.args[2], 1u);
    }
  }
  // One listing of the handles for both passes, and its buffer given back.
  EXPECT_EQ(fw.calls(Service::LocateHandle), 2u);
  EXPECT_EQ(fw.holdings(), before);
  EXPECT_EQ(console(), "");
}

// Both passes go through the handles in the order the firmware lists them:
// drivers let go, and bridges stop, in that order.
TEST_F(PciShutdown, BothPassesInListingOrder) {
  // The mix separates the two passes: b is a bridge on bus 0 and is only written, c is no bridge
  // and is only disconnected, e gets neither, and a, d and f get both.
  PciFunction &a = add(1, bridge);
  PciFunction &b = add(0, bridge);
  PciFunction &c = add(1, network);
  PciFunction &d = add(2, bridge);
  PciFunction &e = add(0, storage);
  PciFunction &f = add(3, bridge);
  // The listing as the firmware gives it, with its order in the buffer.
  std::vector<EFI_HANDLE> listed(functions.size());
  // Room for exactly the functions added. LocateHandle would answer EFI_BUFFER_TOO_SMALL if there
  // were more handles, so the success required below also shows that no foreign handle is in the
  // listing.
  UINTN bytes = listed.size() * sizeof(EFI_HANDLE);
  ASSERT_EQ(fw.boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr,
                                             &bytes, listed.data()),
            EFI_SUCCESS);
  std::vector<EFI_HANDLE> disconnect_order, write_order;
  for (EFI_HANDLE h : listed) {
    // Functions off bus 0; none of them is a VGA display, which would have been exempt.
    if (h == a.handle() || h == c.handle() || h == d.handle() || h == f.handle()) {
      disconnect_order.push_back(h);
    }
    // Bridges on whatever bus, so b joins the list and c drops out.
    if (h == a.handle() || h == b.handle() || h == d.handle() || h == f.handle()) {
      write_order.push_back(h);
    }
  }
  // Where the stub's own calls begin in the log; what the setup above logged is not examined.
  const size_t calls = fw.call_log().size();

  stub_quiesce_pci_dma();

  EXPECT_EQ(fw.disconnected(), disconnect_order);
  // Each write follows the HandleProtocol call that reached its function.
  std::vector<EFI_HANDLE> written;
  // Still null if a write came before any HandleProtocol call, which would make the comparison
  // with write_order fail.
  EFI_HANDLE reached = nullptr;
  for (size_t i = calls; i < fw.call_log().size(); i++) {
    const fakefw::Call &call = fw.call_log()[i];
    if (call.service == Service::HandleProtocol) {
      reached = reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(call.args[0]));
    } else if (call.service == Service::PciWrite) {
      written.push_back(reached);
    }
  }
  EXPECT_EQ(written, write_order);
  EXPECT_EQ(e.command(), 0x0007);
}

// Within the passes a failing call only skips its function, and only a
// failing bus-master write is reported: once per bridge, the others still
// handled.
TEST_F(PciShutdown, FailuresSkipOnlyTheirFunction) {
  // Off bus 0 and not a display, so this function and the next would be disconnected if their
  // location and class could be read.
  PciFunction &no_location = add(1, network);
  no_location.fail_location(EFI_DEVICE_ERROR);
  PciFunction &no_class = add(1, network);
  no_class.fail_read(PCI_CLASS_OFFSET, EFI_DEVICE_ERROR);
  PciFunction &no_command = add(0, bridge);
  no_command.fail_read(PCI_COMMAND_OFFSET, EFI_DEVICE_ERROR);
  // The two failing bridges return different statuses, and the expected message is the same for
  // both.
  PciFunction &bad_write_1 = add(0, bridge);
  bad_write_1.fail_writes(EFI_DEVICE_ERROR);
  PciFunction &bad_write_2 = add(1, bridge);
  bad_write_2.fail_writes(EFI_UNSUPPORTED);
  PciFunction &good = add(1, bridge, 0x0004);
  PciFunction &gone = add(1, bridge);
  const fakefw::Holdings before = fw.holdings();
  // Its protocol disappears as the drivers let go of it (the third
  // function disconnected): the second pass cannot reach it.
  fw.before(Service::DisconnectController, [&](unsigned nth) {
    // Off bus 0 with readable location and class are bad_write_2, good and gone, so with handles
    // listed in the order they were added the third disconnect is the one for gone.
    if (nth == 3) {
      fw.remove_protocol(gone.handle(), EFI_PCI_IO_PROTOCOL_GUID);
    }
  });

  stub_quiesce_pci_dma();

  EXPECT_FALSE(disconnected(no_location));
  EXPECT_FALSE(disconnected(no_class));
  EXPECT_TRUE(disconnected(gone));
  EXPECT_EQ(gone.command(), 0x0007);
  EXPECT_EQ(no_command.command(), 0x0007);
  EXPECT_TRUE(no_command.writes().empty());
  // The list also counts refused writes, so a size of one means a single attempt without a retry.
  EXPECT_EQ(bad_write_1.writes().size(), 1u);
  EXPECT_EQ(bad_write_2.writes().size(), 1u);
  EXPECT_EQ(good.command(), 0x0000);
  // One message for each refused write; the unreadable location, class and command and the
  // vanished protocol leave no text.
  EXPECT_EQ(console(), busmaster_error + busmaster_error);
  EXPECT_EQ(fw.holdings(), before);
}

// A listing that fails at any stage must end the shutdown before a function is looked at, with
// nothing left allocated. The rows share one firmware and one bridge, so each injected failure has
// to be used up by its own row.
TEST_F(PciShutdown, HandleListing) {
  struct Row {
    const char *what;
    std::function<void()> arrange;
    std::string message;
    bool functions_touched;
  };
  // The closures run inside the loop, so call counts are read at that moment. For the second
  // listing, with 4 LocateHandle calls already made, the 5th is the size probe and passes, and the
  // 6th fails.
  const std::vector<Row> rows = {
      {"no PCI I/O handles", [&] { fw.fail_next(Service::LocateHandle, EFI_NOT_FOUND); }, "",
       false},
      {"a probe that answers EFI_SUCCESS", [&] { fw.fail_next(Service::LocateHandle, EFI_SUCCESS); },
       "", false},
      {"the listing fails",
       [&] { fw.fail_next(Service::LocateHandle, EFI_DEVICE_ERROR); },
       "EFI stub: ERROR: Failed to locate PCI I/O handles'\n", false},
      {"no buffer for the handles",
       [&] { fw.fail_next(Service::AllocatePool, EFI_OUT_OF_RESOURCES); },
       "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n", false},
      {"the second listing fails",
       [&] { fw.fail(Service::LocateHandle, fw.calls(Service::LocateHandle) + 2, EFI_DEVICE_ERROR); },
       "EFI stub: ERROR: Failed to locate PCI I/O handles'\n", false},
  };
  PciFunction &f = add(1, bridge);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    fw.clear_console();
    const fakefw::Holdings before = fw.holdings();
    // The counters accumulate over the rows, so only a difference against this value shows that
    // the row touched a function.
    const unsigned reads = fw.calls(Service::PciRead) + fw.calls(Service::PciGetLocation);
    row.arrange();
    stub_quiesce_pci_dma();
    EXPECT_EQ(console(), row.message);
    EXPECT_EQ(fw.holdings(), before);
    EXPECT_EQ(fw.calls(Service::PciRead) + fw.calls(Service::PciGetLocation) != reads,
              row.functions_touched);
    EXPECT_EQ(f.command(), 0x0007);
  }
  // The handle buffer is loader data, sized as the firmware said.
  stub_quiesce_pci_dma();
  for (const fakefw::Call &c : fw.call_log()) {
    // Allocations refused by a row are skipped. One function means one handle, hence a request of
    // 4 bytes.
    if (c.service == Service::AllocatePool && c.status == EFI_SUCCESS) {
      EXPECT_EQ(c.args[0], static_cast<uint64_t>(EfiLoaderData));
      EXPECT_EQ(c.args[1], 4u);
    }
  }
  // With no failure armed any more the same bridge is stopped, 0x0007 to 0x0003, which shows that
  // the unchanged values above came from the failures.
  EXPECT_EQ(f.command(), 0x0003);
}

class ProtectImage : public servicetest::ServiceTest {};

// Each row on a firmware of its own.
TEST(ProtectImageTable, BothOutcomesAndEveryFailure) {
  using R = MemoryAttribute::Request;
  // With these numbers the code covers 0x40200000 up to 0x40221000 and the data the remaining
  // 0xf000 bytes.
  constexpr uint32_t base = 0x40200000, size = 0x30000, code = 0x21000;
  // The zero is a placeholder; the loop replaces it with the attributes the row's firmware
  // reports.
  const R get{Service::GetMemoryAttributes, base, size, 0};
  const R code_ro{Service::SetMemoryAttributes, base, code, EFI_MEMORY_RO};
  const R code_x{Service::ClearMemoryAttributes, base, code, EFI_MEMORY_XP};
  const R data_xp{Service::SetMemoryAttributes, base + code, size - code, EFI_MEMORY_XP};
  // The request list ends with the failing call, because the stub gives up at the first failure
  // and does not try the later steps.
  struct Row {
    const char *what;
    uint64_t attributes;
    Service failing;
    // Counts calls of the failing service alone. Making the code read-only is the first
    // SetMemoryAttributes call, so failing the data region takes 2.
    unsigned nth;
    std::vector<R> requests;
    std::string message;
  };
  const Service none = Service::Count;
  const std::vector<Row> rows = {
      {"already execute-protected: code read-only and executable, data left alone",
       EFI_MEMORY_XP | EFI_MEMORY_WB, none, 0, {get, code_ro, code_x}, ""},
      {"not execute-protected: code read-only, data execute-protected", EFI_MEMORY_WB, none, 0,
       {get, code_ro, data_xp}, ""},
      {"attributes unreadable", 0, Service::GetMemoryAttributes, 1, {get},
       "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000003\n"},
      {"code cannot be made read-only", EFI_MEMORY_XP, Service::SetMemoryAttributes, 1,
       {get, code_ro}, "EFI stub: WARNING: Failed to remap code region read-only\n"},
      {"code cannot be made executable", EFI_MEMORY_XP, Service::ClearMemoryAttributes, 1,
       {get, code_ro, code_x}, "EFI stub: WARNING: Failed to remap code region executable\n"},
      {"data cannot be execute-protected", 0, Service::SetMemoryAttributes, 2,
       {get, code_ro, data_xp}, "EFI stub: WARNING: Failed to remap data region non-executable\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    stubtest::StubFirmware own(servicetest::small_firmware());
    fakefw::Firmware &fw = own.fw;
    MemoryAttribute memory(fw);
    memory.report(row.attributes);
    if (row.failing != none) {
      // In a 32-bit build EFI_UNSUPPORTED is 0x80000003, the number the warning about unreadable
      // attributes prints.
      fw.fail(row.failing, row.nth, EFI_UNSUPPORTED);
    }
    stub_protect_image_regions(base, size, code);
    std::vector<R> expected = row.requests;
    for (R &r : expected) {
      if (r.service == Service::GetMemoryAttributes) {
        r.attributes = row.attributes;
      }
    }
    EXPECT_EQ(memory.requests(), expected);
    EXPECT_EQ(fakefw::to_utf8(fw.console_text()), servicetest::crlf(row.message));
  }
}

// No MemoryAttribute object is created here, so the protocol lookup finds nothing; the stub asks
// once and returns without a warning.
TEST_F(ProtectImage, NoProtocolIsSilent) {
  stub_protect_image_regions(0x40200000, 0x30000, 0x21000);
  EXPECT_EQ(fw.calls(Service::LocateProtocol), 1u);
  EXPECT_EQ(console(), "");
}

}  // namespace
