// Checks what protocol.S recorded and prints it as `probe:` lines with a
// final verdict (the probe kernel's report format, so the QEMU harness
// reads it the same way).
#include "hyp_test.h"
#include "report.h"

namespace {


constexpr uint32_t PSR_MODE_MASK = 0x1f;
constexpr uint32_t PSR_MODE_SVC = 0x13;
constexpr uint32_t PSR_MODE_HYP = 0x1a;
constexpr uint32_t UNKNOWN_CALL_RESULT = 0x0badca11;
constexpr uint32_t HDCR_HPMN_MASK = 0x1f;
constexpr uint32_t SCTLR_CP15BEN = 1u << 5;
constexpr uint32_t SCTLR_CLEARED = (1u << 7) | (1u << 8) | (1u << 19) | (1u << 20);
constexpr uint32_t ID_PFR1_GIC_SHIFT = 28;
constexpr uint32_t ICC_HSRE_SRE = 1u << 0;
constexpr uint32_t ICC_HSRE_ENABLE = 1u << 3;
// HCPTR bits that trap something to HYP mode (TCPAC, TTA, TASE, TCP11,
// TCP10); the others are reserved and may read as one.
constexpr uint32_t HCPTR_TRAPS = (1u << 31) | (1u << 20) | (1u << 15) | (1u << 11) | (1u << 10);

// Register n of a capture that a step may change, and what it must hold.
struct reg_expect {
  unsigned reg;
  uint32_t value;
};

// A capture must hold the patterns, except for the registers listed;
// sp must be the stack top and lr the return address given.
void check_capture(const char *step, const ht_capture &c, const reg_expect *changed,
                   unsigned changed_count, uint32_t sp, uint32_t lr) {
  line_begin();
  put_text("step", step);
  for (unsigned n = 0; n < 13; ++n) {
    uint32_t want = HT_PATTERN + n;
    bool listed = false;
    for (unsigned i = 0; i < changed_count; ++i)
      if (changed[i].reg == n) {
        want = changed[i].value;
        listed = true;
      }
    if (listed || c.r[n] != want) {
      // Characters, not pointers: the program runs unrelocated anywhere.
      static const char names[13][4] = {"r0", "r1", "r2", "r3", "r4",  "r5", "r6",
                                        "r7", "r8", "r9", "r10", "r11", "r12"};
      put_hex(names[n], c.r[n]);
    }
    if (c.r[n] != want) fail(step);
  }
  put_hex("sp", c.sp);
  put_hex("lr", c.lr);
  line_end();
  if (c.sp != sp || c.lr != lr) fail(step);
}

void check_mode(const char *what, uint32_t cpsr, uint32_t mode) {
  if ((cpsr & PSR_MODE_MASK) != mode) fail(what);
}

void check_setup_hyp(const ht_record &r) {
  // In HYP mode the setup may change r4 (the mode) and r7 (its scratch).
  const reg_expect changed[] = {{4, PSR_MODE_HYP}, {7, r.a.r[7]}};
  check_capture("setup_hyp", r.a, changed, 2, r.stack_top, r.ret_setup_hyp);
  check_mode("setup_hyp left HYP mode", r.a_cpsr, PSR_MODE_HYP);

  line_begin();
  put_text("step", "setup_hyp_state");
  put_hex("hvbar", r.a_hvbar);
  put_hex("stub_vectors", r.stub_vectors);
  put_hex("hcr", r.a_hcr);
  put_hex("hcptr", r.a_hcptr);
  put_hex("hstr", r.a_hstr);
  put_hex("hsctlr", r.a_hsctlr);
  put_hex("hdcr_before", r.hdcr_before);
  put_hex("hdcr", r.a_hdcr);
  put_hex("sctlr_before", r.sctlr_before);
  put_hex("sctlr", r.a_sctlr);
  put_hex("vpidr", r.a_vpidr);
  put_hex("vmpidr", r.a_vmpidr);
  line_end();
  if (r.a_hvbar != r.stub_vectors) fail("HVBAR not at the stub's vectors");
  if (r.a_hcr != 0 || r.a_hstr != 0 || (r.a_hcptr & HCPTR_TRAPS) != 0)
    fail("something still trapped to HYP mode");
  if (r.a_hsctlr != 0) fail("HSCTLR not 0");
  if (r.a_hdcr != (r.hdcr_before & HDCR_HPMN_MASK)) fail("HDCR not reduced to HPMN");
  if (r.a_sctlr != ((r.sctlr_before | SCTLR_CP15BEN) & ~SCTLR_CLEARED)) fail("SCTLR bits");
  if (r.a_vpidr != r.a_midr || r.a_vmpidr != r.a_mpidr) fail("virtual IDs differ from the real ones");

  // The GIC system-register branch, as far as the machine shows it.
  const bool gic = (r.id_pfr1 >> ID_PFR1_GIC_SHIFT) != 0;
  line_begin();
  put_text("step", "setup_hyp_gic");
  put_dec("gic_sysregs", gic);
  if (gic) {
    put_hex("icc_hsre", r.a_icc_hsre);
    put_hex("ich_hcr", r.a_ich_hcr);
  }
  line_end();
  if (gic) {
    if ((r.a_icc_hsre & (ICC_HSRE_SRE | ICC_HSRE_ENABLE)) != (ICC_HSRE_SRE | ICC_HSRE_ENABLE))
      fail("ICC_HSRE SRE/Enable not set");
    if ((r.a_icc_hsre & ICC_HSRE_SRE) && r.a_ich_hcr != 0) fail("ICH_HCR not cleared");
  }
}

void check_setup_svc(const ht_record &r) {
  const reg_expect changed[] = {{4, PSR_MODE_SVC}};
  check_capture("setup_svc", r.b, changed, 1, r.stack_top, r.ret_setup_svc);
  check_mode("setup_svc changed mode", r.b_cpsr, PSR_MODE_SVC);
}

void check_set_vectors(const ht_record &r) {
  const reg_expect changed[] = {{0, 0}, {1, r.test_vectors}};
  check_capture("set_vectors", r.c, changed, 2, r.stack_top, r.ret_set_vectors);
  line_begin();
  put_text("step", "set_vectors_reached");
  put_hex("handler_r0", r.c_handler_r0);
  put_hex("hvbar_seen", r.c_hvbar_seen);
  put_hex("test_vectors", r.test_vectors);
  line_end();
  if (r.c_handler_r0 != HT_HANDLER_MAGIC || r.c_hvbar_seen != r.test_vectors)
    fail("the call after set vectors did not reach the new table");
}

void check_unknown_call(const ht_record &r) {
  const reg_expect changed[] = {{0, UNKNOWN_CALL_RESULT}};
  check_capture("unknown_call", r.d, changed, 1, r.stack_top, HT_PATTERN_LR);
  line_begin();
  put_text("step", "unknown_call_flags");
  put_hex("cpsr", r.d_cpsr);
  line_end();
  check_mode("unknown call changed mode", r.d_cpsr, PSR_MODE_SVC);
  if ((r.d_cpsr & HT_FLAGS_MASK) != HT_FLAGS_UNKNOWN) fail("unknown call changed the flags");
}

void check_jump(const ht_record &r) {
  const reg_expect changed[] = {{0, 1}, {1, r.jump_target}};
  // sp and lr are HYP mode's own there (SP_hyp, and the lr it shares with
  // user mode): as HYP mode left them before dropping to SVC mode.
  check_capture("jump", r.e, changed, 2, r.stack_top, r.hyp_lr);
  line_begin();
  put_text("step", "jump_state");
  put_hex("cpsr", r.e_cpsr);
  put_hex("hvbar", r.e_hvbar);
  line_end();
  check_mode("jump target not in HYP mode", r.e_cpsr, PSR_MODE_HYP);
  if ((r.e_cpsr & HT_FLAGS_MASK) != HT_FLAGS_JUMP) fail("jump changed the flags");
  // Only the unknown call and the jump ran since the stub was put back.
  if (r.e_hvbar != r.stub_vectors) fail("HVBAR moved by the unknown call or the jump");
}

}  // namespace

extern "C" uint32_t hyp_test_report(const ht_record *r) {
  line_begin();
  put_hex("start_cpsr", r->start_cpsr);
  put_hex("id_pfr1", r->id_pfr1);
  line_end();
  check_mode("not started in HYP mode", r->start_cpsr, PSR_MODE_HYP);
  check_setup_hyp(*r);
  check_setup_svc(*r);
  check_set_vectors(*r);
  check_unknown_call(*r);
  check_jump(*r);

  return report_verdict();
}
