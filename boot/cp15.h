/*
 * Processor registers the hand-written routines use, each named once.
 *
 *   read_cp15  rX, SCTLR     ->  mrc p15, 0, rX, c1, c0, 0
 *   write_cp15 rX, HVBAR     ->  mcr p15, 4, rX, c12, c0, 0
 *
 * Every name maps to (opc1, CRn, CRm, opc2) of coprocessor 15.
 */
#ifndef ZORUN_BOOT_CP15_H
#define ZORUN_BOOT_CP15_H

#ifdef __ASSEMBLER__

/* Identification */
#define CP15_MIDR        0, c0, c0, 0
#define CP15_CTR         0, c0, c0, 1
#define CP15_MPIDR       0, c0, c0, 5
#define CP15_ID_PFR1     0, c0, c1, 1
#define CP15_ID_MMFR0    0, c0, c1, 4
#define CP15_ID_MMFR1    0, c0, c1, 5
/* System control and memory */
#define CP15_SCTLR       0, c1, c0, 0
#define CP15_TTBR0       0, c2, c0, 0
#define CP15_TTBCR       0, c2, c0, 2
#define CP15_DACR        0, c3, c0, 0
/* Protection unit (ARM740T, ARM940T, ARM946E-S) */
#define CP15_MPU_DCACHEABLE   0, c2, c0, 0
#define CP15_MPU_ICACHEABLE   0, c2, c0, 1
#define CP15_MPU_BUFFERABLE   0, c3, c0, 0
#define CP15_MPU_DACCESS      0, c5, c0, 0
#define CP15_MPU_IACCESS      0, c5, c0, 1
#define CP15_MPU_REGION7_D    0, c6, c7, 0
#define CP15_MPU_REGION7_I    0, c6, c7, 1
/* Cache, TLB, branch predictor and barrier operations */
#define CP15_INV_UNIFIED      0, c7, c0, 0
#define CP15_ICIALLU          0, c7, c5, 0
#define CP15_ISB              0, c7, c5, 4
#define CP15_BPIALL           0, c7, c5, 6
#define CP15_INV_DCACHE       0, c7, c6, 0
#define CP15_INV_BOTH         0, c7, c7, 0
#define CP15_DSB              0, c7, c10, 4
#define CP15_DCCMVAU          0, c7, c11, 1
#define CP15_CLEAN_INV_DCACHE 0, c7, c14, 0
#define CP15_DCCIMVAC         0, c7, c14, 1
#define CP15_DCCISW_INDEX     0, c7, c14, 2
#define CP15_TEST_CLEAN_INV   0, c7, c14, 3
#define CP15_CLEAN_INV_UNIFIED 0, c7, c15, 0
#define CP15_TLBIALL          0, c8, c7, 0
/* Virtualization extensions (HYP mode) */
#define CP15_VPIDR       4, c0, c0, 0
#define CP15_VMPIDR      4, c0, c0, 5
#define CP15_HSCTLR      4, c1, c0, 0
#define CP15_HCR         4, c1, c1, 0
#define CP15_HDCR        4, c1, c1, 1
#define CP15_HCPTR       4, c1, c1, 2
#define CP15_HSTR        4, c1, c1, 3
#define CP15_HVBAR       4, c12, c0, 0
#define CP15_ICC_HSRE    4, c12, c9, 5
#define CP15_ICH_HCR     4, c12, c11, 0
/* Generic timer (used by test programs) */
#define CP15_CNTFRQ      0, c14, c0, 0

.macro	read_cp15 reg, opc1, crn, crm, opc2
	mrc	p15, \opc1, \reg, \crn, \crm, \opc2
.endm
.macro	write_cp15 reg, opc1, crn, crm, opc2
	mcr	p15, \opc1, \reg, \crn, \crm, \opc2
.endm

#endif /* __ASSEMBLER__ */

/* Program status register */
#define PSR_MODE_MASK    0x1f
#define PSR_MODE_USR     0x10
#define PSR_MODE_FIQ     0x11
#define PSR_MODE_IRQ     0x12
#define PSR_MODE_SVC     0x13
#define PSR_MODE_HYP     0x1a
#define PSR_MODE_SYS     0x1f
#define PSR_F            0x40
#define PSR_I            0x80
#define PSR_A            0x100

/* System control register bits */
#define SCTLR_M          (1 << 0)
#define SCTLR_A          (1 << 1)
#define SCTLR_C          (1 << 2)
#define SCTLR_W          (1 << 3)
#define SCTLR_P          (1 << 4)   /* 32-bit program space (ARMv4/v5) */
#define SCTLR_D          (1 << 5)   /* 32-bit data space (ARMv4/v5) */
#define SCTLR_CP15BEN    (1 << 5)   /* ARMv7: CP15 barriers enabled */
#define SCTLR_ITD        (1 << 7)
#define SCTLR_SED        (1 << 8)
#define SCTLR_I          (1 << 12)
#define SCTLR_RR         (1 << 14)
#define SCTLR_WXN        (1 << 19)
#define SCTLR_UWXN       (1 << 20)
#define SCTLR_U          (1 << 22)
#define SCTLR_TRE        (1 << 28)

/* Cache type register fields */
#define CTR_DMINLINE_SHIFT   16         /* ARMv7: log2 words of the smallest data line */
#define CTR_DMINLINE_MASK    0xf
#define CTR_V4_DSIZE_SHIFT   18         /* ARMv4/v5: data cache size field */
#define CTR_V4_DSIZE_MASK    0x7
#define CTR_V4_DMUL_BIT      (1 << 14)  /* ARMv4/v5: size times 1.5 */
#define CTR_V4_DLEN_SHIFT    12         /* ARMv4/v5: data cache line length field */
#define CTR_V4_DLEN_MASK     0x3

/* Memory model feature registers */
#define ID_MMFR0_VMSA_MASK   0xf        /* bits [3:0]: VMSA support */
#define ID_MMFR1_L1_HVD_WHOLE_MASK (0xf << 16) /* L1 Harvard whole-cache ops */

/* Translation table base control register */
#define TTBCR_N_MASK         0x7
#define TTBCR_PD0            (1 << 4)
#define TTBCR_EAE            (1 << 31)

/* Domain access control: two bits per domain, 0b01 client, 0b11 manager */
#define DACR_D0_MANAGER_HIGH_BIT (1 << 1)  /* clear it: domain 0 client */

/* Short-descriptor first-level section entries */
#define SECTION_SHIFT        20
#define SECTION_SIZE         (1 << SECTION_SHIFT)
#define SECTION_TYPE         0x2        /* bits [1:0] = 0b10 */
#define SECTION_B            (1 << 2)
#define SECTION_C            (1 << 3)
#define SECTION_XN           (1 << 4)   /* ARMv6 and later; must be one before */
#define SECTION_AP_FULL      (0x3 << 10)

/* Protection unit (ARM740T, ARM940T, ARM946E-S) */
#define MPU_REGION_4G_ENABLED 0x3f      /* base 0, size 4 GiB, enabled */
#define MPU_REGION7_BIT      (1 << 7)
#define MPU_REGION7_FULL_ACCESS (0x3 << 14)
#define MPU_INDEX_SHIFT      26         /* clean by index: line index field */
#define MPU_SEGMENT_SHIFT    5          /* clean by index: segment field */
#define MPU_INDEX_LAST       63
#define MPU_SEGMENT_LAST     7

/* HYP system control register bits */
#define HSCTLR_M         (1 << 0)
#define HSCTLR_C         (1 << 2)
#define HSCTLR_TE        (1 << 30)

#endif
