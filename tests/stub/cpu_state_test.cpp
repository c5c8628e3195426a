// The processor-state table and the LPAE check, against the fake firmware
// and the fake processor's registers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stub_fixture.h"

namespace {

using fakefw::cpu;
using fakefw::Holdings;
using fakefw::Service;

constexpr uint32_t no_fault = 0;

struct CpuCase {
  const char *name;
  uint32_t cpsr, sctlr, hsctlr, id_mmfr0;
  Service fault_service;  // fails its first call with fault_status
  EFI_STATUS fault_status;
  EFI_STATUS status;
  std::string console;
  bool hyp;              // HSCTLR read and stored, not SCTLR
  bool id_mmfr0_read;
};

std::ostream &operator<<(std::ostream &os, const CpuCase &c) { return os << c.name; }

const std::string svc_on = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
const std::string svc_off = "EFI stub: Entering in SVC mode with MMU disabled\r\n";
const std::string refused = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

constexpr uint32_t svc = fakefw::cpsr_svc;
constexpr uint32_t sys = 0x6000001f;
constexpr uint32_t hyp = fakefw::cpsr_hyp;
constexpr uint32_t mmu_on = fakefw::sctlr_mmu_caches_on;
constexpr uint32_t mmu_off = mmu_on & ~1u;
constexpr uint32_t hmmu_on = fakefw::hsctlr_mmu_caches_on;
// ID_MMFR0 with the VMSA field (bits 3:0) set to v, the rest as a Cortex-A15.
constexpr uint32_t vmsa(uint32_t v) { return (fakefw::id_mmfr0_cortex_a15 & ~0xfu) | v; }

class CpuState : public stubtest::StubTest, public ::testing::WithParamInterface<CpuCase> {};

TEST_P(CpuState, ReportsPublishesAndRefusesWithoutLpae) {
  const CpuCase &c = GetParam();
  cpu().cpsr = c.cpsr;
  cpu().sctlr = c.sctlr;
  cpu().hsctlr = c.hsctlr;
  cpu().id_mmfr0 = c.id_mmfr0;
  if (c.fault_status != no_fault) fw.fail(c.fault_service, 1, c.fault_status);

  EXPECT_EQ(stub_check_cpu_state(), c.status);
  EXPECT_EQ(console(), c.console);

  // The control register of the mode, read once; ID_MMFR0 only once the
  // table is installed.
  EXPECT_EQ(cpu().cpsr_reads, 1u);
  EXPECT_EQ(cpu().hsctlr_reads, c.hyp ? 1u : 0u);
  EXPECT_EQ(cpu().sctlr_reads, c.hyp ? 0u : 1u);
  EXPECT_EQ(cpu().id_mmfr0_reads, c.id_mmfr0_read ? 1u : 0u);

  const Holdings h = fw.holdings();
  EXPECT_TRUE(h.pages.empty());
  if (c.status != EFI_SUCCESS) {
    EXPECT_TRUE(h.pool.empty()) << h;
    EXPECT_TRUE(h.tables.empty()) << h;
    return;
  }
  // One 16-byte loader-data record, installed under the system's GUID,
  // with the state of the check in its first two words.
  ASSERT_NE(stub_cpu_state, nullptr);
  const uint32_t table = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stub_cpu_state));
  EXPECT_EQ(h.pool, (std::vector<fakefw::PoolBlock>{{table, 16, EfiLoaderData}}));
  EXPECT_EQ(h.tables, (std::vector<fakefw::TableEntry>{{STUB_CPU_STATE_TABLE_GUID, stub_cpu_state}}));
  EXPECT_EQ(stub_cpu_state->entry_cpsr, c.cpsr);
  EXPECT_EQ(stub_cpu_state->entry_control, c.hyp ? c.hsctlr : c.sctlr);
  EXPECT_EQ(stub_cpu_state->exit_cpsr, 0xccccccccu) << "written only at the hand-over";
  EXPECT_EQ(stub_cpu_state->exit_control, 0xccccccccu);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuState,
    ::testing::Values(
        // Modes and MMU states.
        CpuCase{"svc_mmu_on", svc, mmu_on, 0, vmsa(5), {}, no_fault, EFI_SUCCESS, svc_on, false,
                true},
        CpuCase{"svc_mmu_off", svc, mmu_off, hmmu_on, vmsa(5), {}, no_fault, EFI_SUCCESS, svc_off,
                false, true},
        CpuCase{"sys_mode_counts_as_svc", sys, mmu_on, 0, vmsa(5), {}, no_fault, EFI_SUCCESS,
                svc_on, false, true},
        CpuCase{"hyp_mmu_on", hyp, mmu_off, hmmu_on, vmsa(5), {}, no_fault, EFI_SUCCESS,
                "EFI stub: Entering in HYP mode with MMU enabled\r\n", true, true},
        CpuCase{"hyp_mmu_off", hyp, mmu_on, 0, vmsa(5), {}, no_fault, EFI_SUCCESS,
                "EFI stub: Entering in HYP mode with MMU disabled\r\n", true, true},
        // The VMSA field read as a signed 4-bit number: 5 (as in the rows
        // above) to 7 pass.
        CpuCase{"vmsa_4_refused", svc, mmu_on, 0, vmsa(4), {}, no_fault, EFI_UNSUPPORTED,
                svc_on + refused, false, true},
        CpuCase{"vmsa_6_accepted", svc, mmu_on, 0, vmsa(6), {}, no_fault, EFI_SUCCESS, svc_on,
                false, true},
        CpuCase{"vmsa_7_accepted", svc, mmu_on, 0, vmsa(7), {}, no_fault, EFI_SUCCESS, svc_on,
                false, true},
        CpuCase{"vmsa_8_refused", svc, mmu_on, 0, vmsa(8), {}, no_fault, EFI_UNSUPPORTED,
                svc_on + refused, false, true},
        CpuCase{"vmsa_f_refused", svc, mmu_on, 0, vmsa(0xf), {}, no_fault, EFI_UNSUPPORTED,
                svc_on + refused, false, true},
        CpuCase{"vmsa_0_refused", svc, mmu_on, 0, 0xfffffff0, {}, no_fault, EFI_UNSUPPORTED,
                svc_on + refused, false, true},
        CpuCase{"only_the_field_counts", svc, mmu_on, 0, 0xfffffff5, {}, no_fault, EFI_SUCCESS,
                svc_on, false, true},
        CpuCase{"refused_in_hyp_mode", hyp, 0, hmmu_on, vmsa(3), {}, no_fault, EFI_UNSUPPORTED,
                "EFI stub: Entering in HYP mode with MMU enabled\r\n" + refused, true, true},
        // The firmware refuses: the processor is not examined further.
        CpuCase{"pool_refused", svc, mmu_on, 0, vmsa(5), Service::AllocatePool,
                EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                svc_on + "EFI stub: ERROR: allocate_pool() failed\r\n", false, false},
        CpuCase{"install_refused", svc, mmu_on, 0, vmsa(4), Service::InstallConfigurationTable,
                EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                svc_on + "EFI stub: ERROR: install_configuration_table() failed\r\n", false,
                false}),
    [](const ::testing::TestParamInfo<CpuCase> &info) { return info.param.name; });

using CpuStateTable = stubtest::StubTest;

// A refused processor: the table leaves the firmware's list before its
// memory goes, so no entry ever points to freed pool.
TEST_F(CpuStateTable, RefusalUninstallsBeforeFreeing) {
  cpu().id_mmfr0 = vmsa(4);
  ASSERT_EQ(stub_check_cpu_state(), EFI_UNSUPPORTED);
  std::vector<std::string> calls;
  for (const fakefw::Call &call : fw.call_log()) {
    if (call.service == Service::OutputString) continue;
    calls.push_back(fakefw::service_name(call.service));
    if (call.service == Service::InstallConfigurationTable) {
      calls.back() += call.args[1] ? " table" : " null";
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable table",
                                             "InstallConfigurationTable null", "FreePool"}));
}

// The table's GUID is the system's, in the UEFI layout, in writable data.
TEST_F(CpuStateTable, GuidBytes) {
  const uint8_t expected[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                                0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};
  EXPECT_EQ(std::memcmp(&stub_cpu_state_table_guid, expected, 16), 0);
}

// The state at the hand-over is read afresh: the control register follows
// the mode then, whatever it was at the check; no firmware service runs.
TEST_F(CpuStateTable, ExitStateFollowsTheModeAtTheHandOver) {
  struct Case {
    uint32_t entry_cpsr, exit_cpsr;
    uint32_t exit_control;
  } cases[] = {
      {svc, hyp, 0x30c50838},
      {hyp, svc, 0x00c50878},
      {hyp, sys, 0x00c5087d},
      {svc, svc, 0x10c5187c},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(stubtest::hex(c.entry_cpsr) + " then " + stubtest::hex(c.exit_cpsr));
    cpu() = fakefw::Cpu{};
    cpu().cpsr = c.entry_cpsr;
    cpu().sctlr = 0x11111111;
    cpu().hsctlr = 0x22222222;
    ASSERT_EQ(stub_check_cpu_state(), EFI_SUCCESS);
    const stub_cpu_state_table entry = *stub_cpu_state;

    const bool exit_hyp = (c.exit_cpsr & 0x1f) == 0x1a;
    cpu().cpsr = c.exit_cpsr;
    (exit_hyp ? cpu().hsctlr : cpu().sctlr) = c.exit_control;
    const size_t calls = fw.call_log().size();
    stub_record_exit_cpu_state();
    EXPECT_EQ(fw.call_log().size(), calls);
    EXPECT_EQ(stub_cpu_state->entry_cpsr, entry.entry_cpsr);
    EXPECT_EQ(stub_cpu_state->entry_control, entry.entry_control);
    EXPECT_EQ(stub_cpu_state->exit_cpsr, c.exit_cpsr);
    EXPECT_EQ(stub_cpu_state->exit_control, c.exit_control);
    EXPECT_EQ(cpu().hsctlr_reads + cpu().sctlr_reads, 2u);
    fw.install_table(STUB_CPU_STATE_TABLE_GUID, nullptr);
    fw.boot_services()->FreePool(stub_cpu_state);
  }
}

}  // namespace
