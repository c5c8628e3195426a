/*
 * Test program of the hypervisor stub (boot/hyp.S), started in HYP mode.
 *
 * It drives the stub as the decompressor does and records what each step
 * leaves behind; hyp_test_report (report.cpp) checks the record and prints
 * the verdict. Steps, each with every other register loaded with a pattern
 * first:
 *   A  boot_hyp_stub_setup in HYP mode, over deliberately dirty hypervisor
 *      registers: its register contract and the state it sets
 *   -- drop to SVC mode --
 *   B  boot_hyp_stub_setup in SVC mode: only r4 changes
 *   C  boot_hyp_call_set_vectors to the test's own table: r0 = 0, r1 = the
 *      table; a hypervisor call then reaches that table (which reads HVBAR
 *      and puts the stub back)
 *   D  an unknown call (r0 = 2): r0 = 0x0badca11, nothing else changes,
 *      flags included
 *   E  boot_hyp_call_jump: the target runs in HYP mode with r0 = 1,
 *      r1 = the target, the caller's registers and flags, HYP mode's own
 *      sp and lr unchanged, and HVBAR still at the stub (so D left it
 *      alone)
 * The report then runs in HYP mode and exits through semihosting.
 */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "hyp_test.h"

#define SEMIHOSTING_SVC		0x123456
#define SYS_EXIT		0x18
#define ID_PFR1_GIC_MASK	(0xf << 28)
#define HVC_STUB_CALL		0

/* \reg = running address of \sym, which may lie in another section. */
.macro	pcrel reg, sym
	ldr	\reg, .Lpcrel_word\@
.Lpcrel_pc\@:
	add	\reg, \reg, pc
	b	.Lpcrel_done\@
.Lpcrel_word\@:
	.word	\sym - (.Lpcrel_pc\@ + 8)
.Lpcrel_done\@:
.endm

/* r0-r12 and lr = the patterns; flags and sp untouched. */
.macro	load_patterns
	adrl	lr, ht_patterns
	ldmia	lr, {r0-r12}
	ldr	lr, [lr, #HT_CAP_LR]
.endm

/* r0-r12, sp, lr as they are into the capture at record offset \off;
 * changes nothing (flags included). */
.macro	capture off
	str	sp, ht_record + \off + HT_CAP_SP
	adrl	sp, ht_record + \off
	stmia	sp, {r0-r12}
	str	lr, [sp, #HT_CAP_LR]
	ldr	sp, [sp, #HT_CAP_SP]
.endm

/* Record word \off = \reg. */
.macro	record reg, off
	str	\reg, ht_record + \off
.endm

func 0, hyp_test_start
	mrs	r0, cpsr
	record	r0, HT_START_CPSR
	pcrel	r0, ht_stack_top
	mov	sp, r0
	record	sp, HT_STACK_TOP
	pcrel	r0, boot_hyp_stub_vector_table
	record	r0, HT_STUB_VECTORS
	adrl	r0, ht_test_vectors
	record	r0, HT_TEST_VECTORS
	adrl	r0, ht_jump_target
	record	r0, HT_JUMP_TARGET

	/* Dirty hypervisor state, for the setup to clean up. */
	mov	r0, #HT_HCR_BEFORE
	write_cp15 r0, CP15_HCR
	mov	r0, #HT_HCPTR_BEFORE
	write_cp15 r0, CP15_HCPTR
	mov	r0, #HT_HSTR_BEFORE
	write_cp15 r0, CP15_HSTR
	read_cp15 r0, CP15_HDCR
	orr	r0, r0, #HT_HDCR_BEFORE_SET
	write_cp15 r0, CP15_HDCR
	read_cp15 r0, CP15_HDCR
	record	r0, HT_HDCR_BEFORE
	read_cp15 r0, CP15_SCTLR
	orr	r0, r0, #SCTLR_WXN
	bic	r0, r0, #SCTLR_CP15BEN
	write_cp15 r0, CP15_SCTLR
	read_cp15 r0, CP15_SCTLR
	record	r0, HT_SCTLR_BEFORE
	ldr	r0, =HT_VPIDR_BEFORE
	write_cp15 r0, CP15_VPIDR
	ldr	r0, =HT_VMPIDR_BEFORE
	write_cp15 r0, CP15_VMPIDR
	read_cp15 r0, CP15_ID_PFR1
	record	r0, HT_ID_PFR1
	tst	r0, #ID_PFR1_GIC_MASK
	beq	1f
	mov	r0, #HT_ICH_HCR_BEFORE
	write_cp15 r0, CP15_ICH_HCR
1:
	/* A: the setup in HYP mode. */
	load_patterns
	bl	boot_hyp_stub_setup
.Lret_setup_hyp:
	capture	HT_CAP_A
	mrs	r0, cpsr
	record	r0, HT_A_CPSR
	adrl	r0, .Lret_setup_hyp
	record	r0, HT_RET_SETUP_HYP
	read_cp15 r0, CP15_HVBAR
	record	r0, HT_A_HVBAR
	read_cp15 r0, CP15_HCR
	record	r0, HT_A_HCR
	read_cp15 r0, CP15_HCPTR
	record	r0, HT_A_HCPTR
	read_cp15 r0, CP15_HSTR
	record	r0, HT_A_HSTR
	read_cp15 r0, CP15_HSCTLR
	record	r0, HT_A_HSCTLR
	read_cp15 r0, CP15_HDCR
	record	r0, HT_A_HDCR
	read_cp15 r0, CP15_SCTLR
	record	r0, HT_A_SCTLR
	read_cp15 r0, CP15_VPIDR
	record	r0, HT_A_VPIDR
	read_cp15 r0, CP15_VMPIDR
	record	r0, HT_A_VMPIDR
	read_cp15 r0, CP15_MIDR
	record	r0, HT_A_MIDR
	read_cp15 r0, CP15_MPIDR
	record	r0, HT_A_MPIDR
	read_cp15 r0, CP15_ID_PFR1
	tst	r0, #ID_PFR1_GIC_MASK
	beq	2f
	read_cp15 r0, CP15_ICC_HSRE
	record	r0, HT_A_ICC_HSRE
	read_cp15 r0, CP15_ICH_HCR
	record	r0, HT_A_ICH_HCR
2:
	/* Into SVC mode, as the decompressor runs. HYP mode has no lr of its
	 * own: the jump target must find this one again. */
	record	lr, HT_HYP_LR
	mov	r0, #(PSR_MODE_SVC | PSR_I | PSR_F)
	msr	spsr_cxsf, r0
	adrl	r0, .Lin_svc
	msr	ELR_hyp, r0
	eret
.Lin_svc:
	ldr	sp, ht_record + HT_STACK_TOP

	/* B: the setup in SVC mode. */
	load_patterns
	bl	boot_hyp_stub_setup
.Lret_setup_svc:
	capture	HT_CAP_B
	mrs	r0, cpsr
	record	r0, HT_B_CPSR
	adrl	r0, .Lret_setup_svc
	record	r0, HT_RET_SETUP_SVC

	/* C: set vectors, then a call that the new table must serve. */
	load_patterns
	adrl	r0, ht_test_vectors
	bl	boot_hyp_call_set_vectors
.Lret_set_vectors:
	capture	HT_CAP_C
	adrl	r0, .Lret_set_vectors
	record	r0, HT_RET_SET_VECTORS
	ldr	r1, ht_record + HT_STUB_VECTORS
	mov	r0, #0
	hvc	#HVC_STUB_CALL
	record	r0, HT_C_HANDLER_R0
	record	r2, HT_C_HVBAR_SEEN

	/* D: an unknown call, with flags that must survive it. */
	mov	r0, #HT_FLAGS_UNKNOWN
	msr	APSR_nzcvq, r0
	load_patterns
	mov	r0, #HT_CALL_UNKNOWN
	hvc	#HVC_STUB_CALL
	capture	HT_CAP_D
	mrs	r0, cpsr
	record	r0, HT_D_CPSR

	/* E: the jump call. */
	mov	r0, #HT_FLAGS_JUMP
	msr	APSR_nzcvq, r0
	load_patterns
	adrl	r0, ht_jump_target
	bl	boot_hyp_call_jump
.Lret_jump:
	b	.Lret_jump

ht_jump_target:
	capture	HT_CAP_E
	mrs	r0, cpsr
	record	r0, HT_E_CPSR
	read_cp15 r0, CP15_HVBAR
	record	r0, HT_E_HVBAR

	ldr	sp, ht_record + HT_STACK_TOP
	adrl	r0, ht_record
	bl	hyp_test_report
	mov	r1, r0
	mov	r0, #SYS_EXIT
	svc	#SEMIHOSTING_SVC
3:	b	3b
	.ltorg

ht_patterns:
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14
	.word	HT_PATTERN + \n
	.endr

	.balign	4
	.global	ht_record
ht_record:
	.space	HT_RECORD_SIZE

/* The test's own HYP vectors: its trap handler reports HVBAR in r2 and
 * puts HVBAR back to r1. */
vector_table ht_test_vectors
	b	.
	b	.
	b	.
	b	.
	b	.
	b	ht_test_trap
	b	.
	b	.
ht_test_trap:
	read_cp15 r2, CP15_HVBAR
	write_cp15 r1, CP15_HVBAR
	ldr	r0, =HT_HANDLER_MAGIC
	eret
	.ltorg
endfunc hyp_test_start

	.section .bss.hyp_test_stack, "aw", %nobits
	.balign	8
	.space	0x1000
ht_stack_top:
