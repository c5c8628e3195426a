/*
 * Cache and MMU control for every processor family the image runs on.
 *
 * Three entry operations (enable, disable, clean a range) choose their
 * family routine through boot_cpu_cache_table, keyed by the main ID
 * register. Nothing here uses a stack; apart from the table, the section
 * table written by the MMU enables and the eviction reads of
 * boot_v4_mmu_clean no memory is touched.
 *
 * Everything lies in one section, in a fixed order: the UEFI entry cleans
 * the stretch from boot_cpu_cache_dispatch to its own end as one range, so
 * the dispatcher, the table and every disable and clean routine must lie
 * after the enables, ahead of the kernel-entry code.
 *
 * Routines reachable from ARMv4 and ARMv5 rows use only ARMv4 instructions
 * (no BX, CLZ, LDRD; return with mov pc). The dispatcher and the table run
 * on every family.
 */
#include "asm.h"
#include "cp15.h"

#define CACHES_OFF_BIT		1		/* bit 0 of the kernel address */

/* The section table: 16 KiB right below the kernel address. */
#define SECTION_TABLE_SIZE	0x4000
#define SECTION_TABLE_ALIGN_SHIFT 14
#define WINDOW_ALIGN_SHIFT	18		/* window start: 256 KiB multiple */
#define WINDOW_SIZE		0x10000000	/* cacheable window: 256 MiB */
#define SECTION_ATTR_V4		(SECTION_XN | SECTION_C | SECTION_B | SECTION_TYPE)	/* 0x1e */
#define SECTION_ATTR_V7		(SECTION_C | SECTION_B | SECTION_TYPE)			/* 0x0e */

/* One row of boot_cpu_cache_table: id, mask, then three instruction slots.
 * The slot selector the entry operations pass is the slot's byte offset. */
#define ROW_SIZE		20
#define SLOT_ENABLE		8
#define SLOT_DISABLE		12
#define SLOT_CLEAN		16

/* Eviction by reading, when the processor reports no cache type. */
#define EVICT_DEFAULT_SIZE	0x10000
#define EVICT_DEFAULT_STEP	32
#define EVICT_SIZE_UNIT		0x400		/* twice the smallest data cache */
#define EVICT_STEP_UNIT		8
#define EVICT_START_ALIGN_MASK	63
#define V7_LINE_UNIT		4		/* bytes per word of CTR.DminLine */

/*
 * boot_caches_enable: caches on; on MMU processors a flat section map in
 * the 16 KiB below the kernel address, and the MMU on with it.
 * In:  r4 kernel address (caches-off bit clear), lr return address.
 * Clobbers r0-r3, r6, r9-r12, lr, flags. Keeps r4, r5, r7, r8, sp, mode,
 * masks, SPSR.
 */
func 40, boot_caches_enable
	mov	r3, #SLOT_ENABLE
	b	boot_cpu_cache_dispatch
endfunc boot_caches_enable

/*
 * boot_mpu_split_enable: protection unit with separate caches (ARM940T,
 * ARM946E-S). One region, 7, covers the 4 GiB with full access, cacheable
 * and bufferable; the unit and both caches on.
 * In: nothing. Clobbers r0.
 */
func_here boot_mpu_split_enable
	mov	r0, #MPU_REGION_4G_ENABLED
	write_cp15 r0, CP15_MPU_REGION7_D
	write_cp15 r0, CP15_MPU_REGION7_I
	mov	r0, #MPU_REGION7_BIT
	write_cp15 r0, CP15_MPU_DCACHEABLE
	write_cp15 r0, CP15_MPU_ICACHEABLE
	write_cp15 r0, CP15_MPU_BUFFERABLE
	mov	r0, #MPU_REGION7_FULL_ACCESS	@ every other region: no access
	write_cp15 r0, CP15_MPU_IACCESS
	write_cp15 r0, CP15_MPU_DACCESS
	mov	r0, #0
	write_cp15 r0, CP15_DSB
	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_INV_DCACHE
	read_cp15 r0, CP15_SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)
	orr	r0, r0, #SCTLR_I
	write_cp15 r0, CP15_SCTLR
	mov	r0, #0
	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_INV_DCACHE
	ret_lr
endfunc boot_mpu_split_enable

/*
 * boot_mpu_unified_enable: protection unit with one unified cache
 * (ARM740T). Region 7 as above; the unit and the cache on.
 * In: nothing. Clobbers r0.
 */
func_here boot_mpu_unified_enable
	mov	r0, #MPU_REGION_4G_ENABLED
	write_cp15 r0, CP15_MPU_REGION7_D
	mov	r0, #MPU_REGION7_BIT
	write_cp15 r0, CP15_MPU_DCACHEABLE
	write_cp15 r0, CP15_MPU_BUFFERABLE
	mov	r0, #MPU_REGION7_FULL_ACCESS
	write_cp15 r0, CP15_MPU_DACCESS
	mov	r0, #0
	write_cp15 r0, CP15_INV_UNIFIED
	read_cp15 r0, CP15_SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_cp15 r0, CP15_SCTLR
	mov	r0, #0
	write_cp15 r0, CP15_INV_UNIFIED
	ret_lr
endfunc boot_mpu_unified_enable

/*
 * boot_build_section_table: a flat map of 4096 1 MiB sections.
 * In:  r4 kernel address, r6 attributes (SECTION_ATTR_V4 or _V7),
 *      r12 the enable operation's return address (the MMU enables keep it
 *      there): the code that runs once the MMU is on lies at or above it.
 * Out: r3 table address T = (r4 - 16 KiB) aligned down to 16 KiB.
 * Clobbers r0-r2, r9, r10, flags. Keeps r4-r8, r11, r12.
 *
 * Sections in [W, W + 256 MiB), W = T aligned down to 256 KiB, are
 * cacheable with the attributes; when that end wraps past 4 GiB none is.
 * Every other section is uncached and, from ARMv6 on, execute-never. The
 * section holding the code and the one after it are cacheable and
 * executable wherever the code runs, so the return to the caller and the
 * compiled code above it keep running when the MMU comes on. In the
 * topmost MiB there is no section after it: the code cannot extend past
 * 4 GiB, so only that one entry is written (entry 4096 would lie past the
 * table, on the memory the table is placed below).
 */
func_here boot_build_section_table
	sub	r3, r4, #SECTION_TABLE_SIZE
	mov	r3, r3, lsr #SECTION_TABLE_ALIGN_SHIFT
	mov	r3, r3, lsl #SECTION_TABLE_ALIGN_SHIFT	@ T
	mov	r9, r3, lsr #WINDOW_ALIGN_SHIFT
	mov	r9, r9, lsl #WINDOW_ALIGN_SHIFT		@ W
	add	r10, r9, #WINDOW_SIZE			@ E, may wrap to below W
	mov	r0, r3					@ entry pointer
	mov	r2, #0					@ section base
1:	orr	r1, r2, #SECTION_AP_FULL
	cmp	r2, r9					@ W <= base
	cmphs	r10, r2					@ and base < E
	orrhi	r1, r1, r6
	orrhi	r1, r1, #SECTION_TYPE
	orrls	r1, r1, #(SECTION_XN | SECTION_TYPE)
	str	r1, [r0], #4
	adds	r2, r2, #SECTION_SIZE
	bcc	1b					@ until the base wraps

	mov	r9, r12, lsr #SECTION_SHIFT		@ section of the code
	orr	r1, r6, #SECTION_AP_FULL
	orr	r1, r1, #SECTION_B
	orr	r1, r1, r9, lsl #SECTION_SHIFT
	add	r0, r3, r9, lsl #2
	str	r1, [r0]
	adds	r1, r1, #SECTION_SIZE			@ next section's base
	strcc	r1, [r0, #4]				@ none past the topmost MiB
	ret_lr
endfunc boot_build_section_table

/*
 * boot_v6_mmu_enable: ARM11 processors that report ARMv6. Strict alignment
 * off, the ARMv6 unaligned model on, then everything boot_v4_mmu_enable
 * does (it runs on into it).
 * In/clobbers: as boot_v4_mmu_enable.
 */
func_here boot_v6_mmu_enable
	read_cp15 r0, CP15_SCTLR
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	write_cp15 r0, CP15_SCTLR
	/* runs on into boot_v4_mmu_enable */
endfunc boot_v6_mmu_enable

/*
 * boot_v4_mmu_enable: ARMv4, ARMv5 and ARMv6 MMU processors.
 * In:  r4 kernel address, lr return address.
 * Clobbers r0-r3, r6, r9, r10, r12, lr, flags.
 */
func_here boot_v4_mmu_enable
	mov	r12, lr
	mov	r6, #SECTION_ATTR_V4
	bl	boot_build_section_table
	mov	r0, #0
	write_cp15 r0, CP15_DSB
	write_cp15 r0, CP15_TLBIALL
	read_cp15 r0, CP15_SCTLR
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_P | SCTLR_D)
	bl	boot_mmu_enable_common
	mov	r0, #0
	write_cp15 r0, CP15_TLBIALL
	mov	pc, r12
endfunc boot_v4_mmu_enable

/*
 * boot_v7_mmu_enable: processors of the CPUID scheme (ARMv7 and later,
 * and the ARMv6 ones that use it). With a VMSA: section table, TTBR0
 * alone with short descriptors, domain 0 client (so permissions and
 * execute-never apply), MMU and caches on. Without one (a protection
 * unit): only the caches on.
 * In:  r4 kernel address, lr return address.
 * Clobbers r0-r3, r6, r9-r12, lr, flags.
 */
func_here boot_v7_mmu_enable
	read_cp15 r0, CP15_SCTLR
	tst	r0, #SCTLR_CP15BEN		@ the CP15 barriers below need it
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN
	write_cp15 r0, CP15_SCTLR
	isb
1:	mov	r12, lr
	read_cp15 r11, CP15_ID_MMFR0
	ands	r11, r11, #ID_MMFR0_VMSA_MASK	@ r11 != 0: a VMSA
	movne	r6, #SECTION_ATTR_V7
	blne	boot_build_section_table
	mov	r0, #0
	write_cp15 r0, CP15_DSB
	cmp	r11, #0
	beq	2f
	write_cp15 r0, CP15_TLBIALL
2:	read_cp15 r0, CP15_SCTLR
	bic	r0, r0, #(SCTLR_TRE | SCTLR_A)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
	orr	r0, r0, #SCTLR_U
	cmp	r11, #0
	beq	3f
	orr	r0, r0, #SCTLR_M
	read_cp15 r1, CP15_TTBCR
	bic	r1, r1, #TTBCR_EAE
	bic	r1, r1, #(TTBCR_PD0 | TTBCR_N_MASK)
	write_cp15 r3, CP15_TTBR0
	mvn	r2, #DACR_D0_MANAGER_HIGH_BIT	@ domain 0 client, 1-15 manager
	write_cp15 r2, CP15_DACR
	write_cp15 r1, CP15_TTBCR
3:	mov	r1, #0
	write_cp15 r1, CP15_ISB
	write_cp15 r0, CP15_SCTLR
	read_cp15 r0, CP15_SCTLR
	write_cp15 r1, CP15_ISB
	mov	pc, r12
endfunc boot_v7_mmu_enable

/*
 * boot_fa526_mmu_enable: Faraday FA526.
 * In:  r4 kernel address, lr return address.
 * Clobbers r0-r3, r6, r9, r10, r12, lr, flags.
 */
func_here boot_fa526_mmu_enable
	mov	r12, lr
	mov	r6, #SECTION_ATTR_V4
	bl	boot_build_section_table
	mov	r0, #0
	write_cp15 r0, CP15_INV_BOTH
	write_cp15 r0, CP15_DSB
	write_cp15 r0, CP15_TLBIALL
	read_cp15 r0, CP15_SCTLR
	orr	r0, r0, #SCTLR_I
	bl	boot_mmu_enable_common
	mov	r0, #0
	write_cp15 r0, CP15_TLBIALL
	mov	pc, r12
endfunc boot_fa526_mmu_enable

/*
 * boot_mmu_enable_common: the tail of the ARMv4, ARMv5, ARMv6 and FA526
 * MMU enables.
 * In:  r0 control value, r3 table address, lr return address.
 * Out: control register = r0 | M, C, W; TTBR0 = r3; every domain manager.
 * Clobbers r0, r1.
 *
 * The control-register write, its read-back and the return lie in one
 * 32-byte block, fetched together while the MMU comes on; the return
 * address depends on the read-back (shifted out to zero), so the return
 * cannot be taken before the write has completed.
 */
func_here boot_mmu_enable_common
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_cp15 r3, CP15_TTBR0
	mvn	r1, #0				@ all sixteen domains manager
	write_cp15 r1, CP15_DACR
	b	boot_mmu_enable_block
	.balignl 32, 0xe1a00000			@ mov r0, r0: a no-op on every family
boot_mmu_enable_block:
	write_cp15 r0, CP15_SCTLR
	read_cp15 r0, CP15_SCTLR
	sub	pc, lr, r0, lsr #32
endfunc boot_mmu_enable_common

/*
 * boot_cpu_cache_dispatch: runs the chosen slot of the first matching row.
 * Entered by a branch (lr is still the caller's return address).
 * In:  r3 slot selector (SLOT_ENABLE, SLOT_DISABLE, SLOT_CLEAN).
 * Out: r9 = MIDR, r12 = the matching row, r1 and r2 its id and mask; the
 *      slot then runs with every other register as the caller left it.
 * Clobbers r1, r2, r9, r12, flags.
 */
func_here boot_cpu_cache_dispatch
	read_cp15 r9, CP15_MIDR
	adr	r12, boot_cpu_cache_table
1:	ldmia	r12, {r1, r2}			@ id, mask
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3			@ run the slot in place
	add	r12, r12, #ROW_SIZE
	b	1b				@ the last row matches every ID
endfunc boot_cpu_cache_dispatch

/* A row: id, mask, and the enable, disable and clean slots. A slot is an
 * instruction run in place: a branch to the family routine, or (for
 * "none") a return to the caller. */
.macro	cache_slot routine
	.ifc	\routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
.endm
.macro	cache_row id, mask, enable, disable, clean
	.word	\id, \mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
.endm

	.balign	4
	.global	boot_cpu_cache_table
	.type	boot_cpu_cache_table, %object
boot_cpu_cache_table:
	/* 0: ARM processors older than the ARM7 family */
	cache_row 0x41000000, 0xff00f000, none, none, none
	/* 1: ARM7 of architecture ARMv3 (ARM700, ARM710) */
	cache_row 0x41007000, 0xfff8fe00, none, none, none
	/* 2: ARM720T */
	cache_row 0x41807200, 0xffffff00, boot_v4_mmu_enable, boot_v4_mmu_disable, none
	/* 3: ARM740T */
	cache_row 0x41007400, 0xff00ff00, boot_mpu_unified_enable, boot_mpu_unified_disable, boot_mpu_unified_clean
	/* 4: ARM940T, ARM946E-S */
	cache_row 0x41009400, 0xff00ff00, boot_mpu_split_enable, boot_mpu_split_disable, boot_mpu_split_clean
	/* 5: ARM926EJ-S */
	cache_row 0x41069260, 0xff0ffff0, boot_v4_mmu_enable, boot_v4_mmu_disable, boot_v5tej_clean
	/* 6: every other ARM7-family processor */
	cache_row 0x00007000, 0x0000f000, none, none, none
	/* 7: SA-110 */
	cache_row 0x4401a100, 0xffffffe0, boot_v4_mmu_enable, boot_v4_mmu_disable, boot_v4_mmu_clean
	/* 8: SA-1100, SA-1110 */
	cache_row 0x6901b110, 0xfffffff0, boot_v4_mmu_enable, boot_v4_mmu_disable, boot_v4_mmu_clean
	/* 9: Marvell ARMv5TE, part 0x69x */
	cache_row 0x56056900, 0xffffff00, boot_v4_mmu_enable, boot_v4_mmu_disable, boot_v4_mmu_clean
	/* 10: Marvell ARMv5TE, variant 1, part 0x8xx */
	cache_row 0x56158000, 0xfffff000, boot_v4_mmu_enable, boot_v4_mmu_disable, boot_v5tej_clean
	/* 11: every other Marvell ARMv5TE */
	cache_row 0x56050000, 0xff0f0000, boot_v4_mmu_enable, boot_v4_mmu_disable, boot_v5tej_clean
	/* 12: Faraday FA526 */
	cache_row 0x66015261, 0xff01fff1, boot_fa526_mmu_enable, boot_v4_mmu_disable, boot_fa526_clean
	/* 13: any ARMv4T processor */
	cache_row 0x00020000, 0x000f0000, boot_v4_mmu_enable, boot_v4_mmu_disable, boot_v4_mmu_clean
	/* 14: any ARMv5TE processor */
	cache_row 0x00050000, 0x000f0000, boot_v4_mmu_enable, boot_v4_mmu_disable, boot_v4_mmu_clean
	/* 15: any ARMv5TEJ processor */
	cache_row 0x00060000, 0x000f0000, boot_v4_mmu_enable, boot_v4_mmu_disable, boot_v5tej_clean
	/* 16: ARM11 processors that report ARMv6 */
	cache_row 0x0007b000, 0x000ff000, boot_v6_mmu_enable, boot_v4_mmu_disable, boot_v6_clean
	/* 17: the CPUID scheme: ARMv7 and later, and the ARMv6 ones using it */
	cache_row 0x000f0000, 0x000f0000, boot_v7_mmu_enable, boot_v7_mmu_disable, boot_v7_clean
	/* 18: every other processor */
	cache_row 0x00000000, 0x00000000, none, none, none
	.size	boot_cpu_cache_table, . - boot_cpu_cache_table

/*
 * boot_caches_disable: MMU (or protection unit) and data cache off; the
 * instruction cache stays as it is. Writes nothing back: callers clean
 * what they need first.
 * In:  nothing; lr return address.
 * Clobbers r0-r3, r9, r12, flags. Keeps r4-r8, r10, r11, sp, mode, masks,
 * SPSR.
 */
func_here boot_caches_disable
	mov	r3, #SLOT_DISABLE
	b	boot_cpu_cache_dispatch
endfunc boot_caches_disable

/* boot_mpu_split_disable: row 4. Clobbers r0. */
func_here boot_mpu_split_disable
	read_cp15 r0, CP15_SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_cp15 r0, CP15_SCTLR
	mov	r0, #0
	write_cp15 r0, CP15_DSB
	write_cp15 r0, CP15_INV_DCACHE
	write_cp15 r0, CP15_ICIALLU
	ret_lr
endfunc boot_mpu_split_disable

/* boot_mpu_unified_disable: row 3. Clobbers r0. */
func_here boot_mpu_unified_disable
	read_cp15 r0, CP15_SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_cp15 r0, CP15_SCTLR
	mov	r0, #0
	write_cp15 r0, CP15_INV_UNIFIED
	ret_lr
endfunc boot_mpu_unified_disable

/* boot_v4_mmu_disable: ARMv4, ARMv5, ARMv6 and FA526 MMU processors.
 * Clobbers r0. */
func_here boot_v4_mmu_disable
	read_cp15 r0, CP15_SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_cp15 r0, CP15_SCTLR
	mov	r0, #0
	write_cp15 r0, CP15_INV_BOTH
	write_cp15 r0, CP15_TLBIALL
	ret_lr
endfunc boot_v4_mmu_disable

/* boot_v7_mmu_disable: the CPUID scheme. Clobbers r0. */
func_here boot_v7_mmu_disable
	read_cp15 r0, CP15_SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	write_cp15 r0, CP15_SCTLR
	mov	r0, #0
	write_cp15 r0, CP15_TLBIALL
	write_cp15 r0, CP15_BPIALL
	write_cp15 r0, CP15_DSB
	write_cp15 r0, CP15_ISB
	ret_lr
endfunc boot_v7_mmu_disable

/*
 * boot_caches_clean_range: what was written to [r0, r1) reaches memory and
 * no stale instruction stays cached. While the caches-off bit of r4 is
 * set, at most the instruction-cache and barrier part is done.
 * In:  r0 start (inclusive), r1 end (exclusive), r4 caches-off bit.
 * Clobbers r0-r3, r9-r12, flags. Keeps r4-r8, sp, mode, masks, SPSR.
 * The clean routines take the start in r0 and the end in r11.
 */
func_here boot_caches_clean_range
	mov	r11, r1
	mov	r3, #SLOT_CLEAN
	b	boot_cpu_cache_dispatch
endfunc boot_caches_clean_range

/* boot_mpu_split_clean: row 4. Every line of the data cache by segment and
 * index, from the last down. Clobbers r0-r2. */
func_here boot_mpu_split_clean
	tst	r4, #CACHES_OFF_BIT
	movne	pc, lr
	mov	r1, #(MPU_SEGMENT_LAST << MPU_SEGMENT_SHIFT)
1:	orr	r2, r1, #(MPU_INDEX_LAST << MPU_INDEX_SHIFT)
2:	write_cp15 r2, CP15_DCCISW_INDEX
	subs	r2, r2, #(1 << MPU_INDEX_SHIFT)
	bcs	2b				@ through index 0
	subs	r1, r1, #(1 << MPU_SEGMENT_SHIFT)
	bcs	1b				@ through segment 0
	mov	r0, #0
	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_DSB
	ret_lr
endfunc boot_mpu_split_clean

/* boot_mpu_unified_clean: row 3 (a write-through cache). Clobbers r0. */
func_here boot_mpu_unified_clean
	tst	r4, #CACHES_OFF_BIT
	movne	pc, lr
	mov	r0, #0
	write_cp15 r0, CP15_INV_UNIFIED
	ret_lr
endfunc boot_mpu_unified_clean

/* boot_fa526_clean: row 12. Clobbers r0. */
func_here boot_fa526_clean
	tst	r4, #CACHES_OFF_BIT
	movne	pc, lr
	mov	r0, #0
	write_cp15 r0, CP15_CLEAN_INV_DCACHE
	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_DSB
	ret_lr
endfunc boot_fa526_clean

/* boot_v6_clean: row 16. Clobbers r0. */
func_here boot_v6_clean
	mov	r0, #0
	tst	r4, #CACHES_OFF_BIT
	bne	1f
	write_cp15 r0, CP15_CLEAN_INV_DCACHE
	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_CLEAN_INV_UNIFIED
	write_cp15 r0, CP15_DSB
	ret_lr
1:	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_DSB
	ret_lr
endfunc boot_v6_clean

/*
 * boot_v7_clean: row 17. The whole data cache where the processor offers
 * the operation, else every line of [r0, r11) by address. An empty range
 * cleans no line (also at address 0, where end - 1 would wrap).
 * Clobbers r0-r3, flags.
 */
func_here boot_v7_clean
	read_cp15 r1, CP15_SCTLR
	tst	r1, #SCTLR_CP15BEN		@ the CP15 barriers below need it
	bne	1f
	orr	r1, r1, #SCTLR_CP15BEN
	write_cp15 r1, CP15_SCTLR
	isb
1:	tst	r4, #CACHES_OFF_BIT
	bne	4f
	read_cp15 r1, CP15_ID_MMFR1
	tst	r1, #ID_MMFR1_L1_HVD_WHOLE_MASK
	beq	2f
	mov	r1, #0
	write_cp15 r1, CP15_CLEAN_INV_DCACHE
	b	4f
2:	cmp	r0, r11
	beq	4f				@ empty range
	read_cp15 r1, CP15_CTR
	mov	r1, r1, lsr #CTR_DMINLINE_SHIFT
	and	r1, r1, #CTR_DMINLINE_MASK
	mov	r2, #V7_LINE_UNIT
	mov	r2, r2, lsl r1			@ line size
	sub	r3, r2, #1
	bic	r0, r0, r3			@ first line
	sub	r1, r11, #1
	bic	r1, r1, r3			@ last line
	cmp	r0, r1
	bhi	4f
3:	write_cp15 r0, CP15_DCCIMVAC
	cmp	r0, r1				@ stop after the last line:
	addlo	r0, r0, r2			@ never past the top of memory
	blo	3b
4:	mov	r0, #0
	write_cp15 r0, CP15_DSB
	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_DSB
	write_cp15 r0, CP15_ISB
	mov	pc, lr
endfunc boot_v7_clean

/* boot_v5tej_clean: rows 5, 10, 11, 15. Test, clean and invalidate until
 * the whole data cache is clean. Clobbers r0, flags. */
func_here boot_v5tej_clean
	tst	r4, #CACHES_OFF_BIT
	movne	pc, lr
1:	read_cp15 APSR_nzcv, CP15_TEST_CLEAN_INV	@ Z set once clean
	bne	1b
	mov	r0, #0
	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_DSB
	ret_lr
endfunc boot_v5tej_clean

/*
 * boot_v4_mmu_clean: rows 7, 8, 9, 13, 14. No whole-cache clean: evict the
 * data cache by reading twice its size, one word per line, from the
 * running code's 64-byte block up.
 * In:  r9 MIDR (from the dispatcher), r4 caches-off bit.
 * Clobbers r0-r3, r10, flags.
 */
func_here boot_v4_mmu_clean
	tst	r4, #CACHES_OFF_BIT
	movne	pc, lr
	mov	r1, #EVICT_DEFAULT_SIZE
	mov	r2, #EVICT_DEFAULT_STEP
	read_cp15 r3, CP15_CTR
	cmp	r3, r9				@ reads as MIDR: no cache type
	beq	1f
	mov	r10, r3, lsr #CTR_V4_DSIZE_SHIFT
	and	r10, r10, #CTR_V4_DSIZE_MASK
	mov	r1, #EVICT_SIZE_UNIT
	mov	r1, r1, lsl r10
	tst	r3, #CTR_V4_DMUL_BIT
	addne	r1, r1, r1, lsr #1		@ times 1.5
	mov	r10, r3, lsr #CTR_V4_DLEN_SHIFT
	and	r10, r10, #CTR_V4_DLEN_MASK
	mov	r2, #EVICT_STEP_UNIT
	mov	r2, r2, lsl r10
1:	mov	r10, pc
	bic	r10, r10, #EVICT_START_ALIGN_MASK
2:	ldr	r3, [r10], r2			@ a count, not an end address:
	subs	r1, r1, r2			@ nothing to compare that could wrap
	bhi	2b
	mov	r0, #0
	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_INV_DCACHE
	write_cp15 r0, CP15_DSB
	ret_lr
endfunc boot_v4_mmu_clean
