/*
 * The hypervisor-stub test program: what its assembly part records while it
 * drives the stub, for its C++ part to check and report.
 *
 * A register capture is 15 words: r0-r12, sp, lr.
 */
#ifndef ZORUN_TESTS_HYP_TEST_H
#define ZORUN_TESTS_HYP_TEST_H

#define HT_CAPTURE_SIZE     (15 * 4)
#define HT_CAP_SP           (13 * 4)
#define HT_CAP_LR           (14 * 4)

/* Register patterns loaded before each call: r<n> = HT_PATTERN + n. */
#define HT_PATTERN          0xc0de0000
#define HT_PATTERN_LR       (HT_PATTERN + 14)

/* Condition flags set before the unknown call and the jump call. */
#define HT_FLAGS_UNKNOWN    0xa0000000  /* N, C */
#define HT_FLAGS_JUMP       0x50000000  /* Z, V */
#define HT_FLAGS_MASK       0xf0000000

/* What the test's own HYP trap handler returns in r0. */
#define HT_HANDLER_MAGIC    0x7e57ab1e
/* Values written before the stub setup, so that its writes show. */
#define HT_VPIDR_BEFORE     0x12345678
#define HT_VMPIDR_BEFORE    0x8765432a
#define HT_HCR_BEFORE       0x2            /* SWIO: harmless here */
#define HT_HCPTR_BEFORE     (1 << 10)      /* TCP10: no FP in this test */
#define HT_HSTR_BEFORE      (1 << 15)      /* T15: no c15 access at PL1 */
#define HT_HDCR_BEFORE_SET  0x60           /* TPM, TPMCR */
#define HT_ICH_HCR_BEFORE   0x1            /* En */
#define HT_CALL_UNKNOWN     2

/* Record offsets (words). */
#define HT_START_CPSR       0x000
#define HT_STACK_TOP        0x004
#define HT_STUB_VECTORS     0x008
#define HT_TEST_VECTORS     0x00c
#define HT_JUMP_TARGET      0x010
#define HT_RET_SETUP_HYP    0x014
#define HT_RET_SETUP_SVC    0x018
#define HT_RET_SET_VECTORS  0x01c
#define HT_HYP_LR           0x020   /* HYP mode's lr when it dropped to SVC */
#define HT_HDCR_BEFORE      0x024
#define HT_SCTLR_BEFORE     0x028
#define HT_ID_PFR1          0x02c
/* After the setup in HYP mode */
#define HT_A_CPSR           0x030
#define HT_A_HVBAR          0x034
#define HT_A_HCR            0x038
#define HT_A_HCPTR          0x03c
#define HT_A_HSTR           0x040
#define HT_A_HSCTLR         0x044
#define HT_A_HDCR           0x048
#define HT_A_SCTLR          0x04c
#define HT_A_VPIDR          0x050
#define HT_A_VMPIDR         0x054
#define HT_A_MIDR           0x058
#define HT_A_MPIDR          0x05c
#define HT_A_ICC_HSRE       0x060
#define HT_A_ICH_HCR        0x064
/* The other results */
#define HT_B_CPSR           0x068   /* after the setup in SVC mode */
#define HT_C_HANDLER_R0     0x06c   /* the test handler's answer */
#define HT_C_HVBAR_SEEN     0x070   /* HVBAR as the test handler read it */
#define HT_D_CPSR           0x074   /* after the unknown call */
#define HT_E_CPSR           0x078   /* at the jump target */
#define HT_E_HVBAR          0x07c   /* at the jump target */
#define HT_CAP_A            0x080   /* setup in HYP mode */
#define HT_CAP_B            (HT_CAP_A + HT_CAPTURE_SIZE)  /* setup in SVC mode */
#define HT_CAP_C            (HT_CAP_B + HT_CAPTURE_SIZE)  /* set vectors */
#define HT_CAP_D            (HT_CAP_C + HT_CAPTURE_SIZE)  /* unknown call */
#define HT_CAP_E            (HT_CAP_D + HT_CAPTURE_SIZE)  /* at the jump target */
#define HT_RECORD_SIZE      (HT_CAP_E + HT_CAPTURE_SIZE)

#ifndef __ASSEMBLER__
#include <stdint.h>

struct ht_capture {
  uint32_t r[13];
  uint32_t sp, lr;
};

struct ht_record {
  uint32_t start_cpsr, stack_top, stub_vectors, test_vectors, jump_target;
  uint32_t ret_setup_hyp, ret_setup_svc, ret_set_vectors, hyp_lr;
  uint32_t hdcr_before, sctlr_before, id_pfr1;
  uint32_t a_cpsr, a_hvbar, a_hcr, a_hcptr, a_hstr, a_hsctlr, a_hdcr, a_sctlr;
  uint32_t a_vpidr, a_vmpidr, a_midr, a_mpidr, a_icc_hsre, a_ich_hcr;
  uint32_t b_cpsr, c_handler_r0, c_hvbar_seen, d_cpsr, e_cpsr, e_hvbar;
  ht_capture a, b, c, d, e;
};
static_assert(sizeof(ht_capture) == HT_CAPTURE_SIZE, "capture layout");
static_assert(__builtin_offsetof(ht_record, a_icc_hsre) == HT_A_ICC_HSRE, "record layout");
static_assert(__builtin_offsetof(ht_record, e_hvbar) == HT_E_HVBAR, "record layout");
static_assert(__builtin_offsetof(ht_record, a) == HT_CAP_A, "record layout");
static_assert(sizeof(ht_record) == HT_RECORD_SIZE, "record layout");
#endif

#endif
