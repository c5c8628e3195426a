/*
 * A stand-in for the UEFI stub's last step, for testing boot_entry_from_uefi
 * without firmware: linked in place of the stub, it is the image's PE entry
 * point. The loader shim enters it in the mode the case needs (SVC or HYP)
 * with:
 *   r0  case: UEFI_CASE_* below
 *   r1  the device tree (its header's totalsize is the size handed over)
 *   r2  the kernel address: a 2 MiB-aligned base + 0x8000, as the stub
 *       places it; the 32 KiB below it belong to the placement, so the
 *       firmware-like translation tables of the MMU-on cases go at the base
 * It sets up what firmware would have left (an MMU on or off, in the mode
 * the shim chose) and hands over as the stub does.
 *
 * The tables are flat maps of the virt machine: normal write-back memory
 * from the RAM start on, device memory below it.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

#define UEFI_CASE_MMU_OFF	0	/* SVC or HYP with the MMU off */
#define UEFI_CASE_SVC_MMU_ON	1
#define UEFI_CASE_HYP_MMU_ON	2

#define KERNEL_OFFSET		0x8000
#define VIRT_RAM_START		0x40000000
#define FDT_TOTALSIZE		4		/* big-endian word of the header */

/* Registers only this test sets. */
#define CP15_HTCR		4, c2, c0, 2
#define CP15_HMAIR0		4, c10, c2, 0
#define CP15_TLBIALLH		4, c8, c7, 0

/* Short-descriptor sections: full access, domain 0. */
#define SECTION_COUNT		4096
#define SECTION_NORMAL_WB	(SECTION_AP_FULL | SECTION_C | SECTION_B | SECTION_TYPE)
#define SECTION_DEVICE		(SECTION_AP_FULL | SECTION_XN | SECTION_TYPE)
#define DACR_D0_CLIENT		0x1

/* Long-descriptor (LPAE) level-1 blocks of 1 GiB for HTTBR, HTCR.T0SZ = 0:
 * four entries cover the 32-bit address space. */
#define LPAE_L1_SHIFT		30
#define LPAE_L1_ENTRIES		4
#define LPAE_BLOCK		0x1
#define LPAE_ATTR_INDEX_SHIFT	2
#define LPAE_AP_HYP_RW		(1 << 6)	/* AP[1] should be one at HYP */
#define LPAE_SH_INNER		(3 << 8)
#define LPAE_AF			(1 << 10)
#define HMAIR_NORMAL_INDEX	0
#define HMAIR_DEVICE_INDEX	1
#define HMAIR0_VALUE		0x04ff		/* 0: normal WB RW-allocate, 1: device nGnRE */
#define LPAE_NORMAL_BLOCK	(LPAE_BLOCK | LPAE_AF | LPAE_SH_INNER | LPAE_AP_HYP_RW | (HMAIR_NORMAL_INDEX << LPAE_ATTR_INDEX_SHIFT))
#define LPAE_DEVICE_BLOCK	(LPAE_BLOCK | LPAE_AF | LPAE_AP_HYP_RW | (HMAIR_DEVICE_INDEX << LPAE_ATTR_INDEX_SHIFT))
#define HTCR_RES1		0x80800000
#define HTCR_WALK_WB_INNER	((3 << 12) | (1 << 10) | (1 << 8))	/* SH0, ORGN0, IRGN0 */
#define HSCTLR_I		(1 << 12)

/*
 * stub_image_entry (test stand-in)
 * In:  r0 case, r1 tree, r2 kernel address; mode as the case needs.
 * Out: never returns (boot_entry_from_uefi).
 */
	.section .text.stub_image_entry, "ax", %progbits
	.global	stub_image_entry
	.type	stub_image_entry, %function
stub_image_entry:
	mov	r9, r0
	mov	r10, r1
	mov	r11, r2
	sub	r8, r11, #KERNEL_OFFSET		@ table base (16 KiB aligned)
	cmp	r9, #UEFI_CASE_SVC_MMU_ON
	bleq	svc_flat_map_on
	cmp	r9, #UEFI_CASE_HYP_MMU_ON
	bleq	hyp_flat_map_on

	mov	r0, r11
	mov	r1, r10
	ldr	r2, [r10, #FDT_TOTALSIZE]
	rev	r2, r2
	b	boot_entry_from_uefi
	.size	stub_image_entry, . - stub_image_entry

/* PL1 MMU, caches on with a flat section map at r8. Changes r0-r3, r12. */
	.type	svc_flat_map_on, %function
svc_flat_map_on:
	mov	r0, #0				@ section base
	mov	r1, r8
	ldr	r2, =SECTION_NORMAL_WB
	ldr	r3, =SECTION_DEVICE
1:	cmp	r0, #VIRT_RAM_START
	orrhs	r12, r0, r2
	orrlo	r12, r0, r3
	str	r12, [r1], #4
	adds	r0, r0, #SECTION_SIZE
	bne	1b				@ until the base wraps to 0
	dsb
	mov	r0, #0
	write_cp15 r0, CP15_TTBCR
	write_cp15 r8, CP15_TTBR0
	mov	r0, #DACR_D0_CLIENT
	write_cp15 r0, CP15_DACR
	write_cp15 r0, CP15_TLBIALL
	dsb
	isb
	read_cp15 r0, CP15_SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C)
	orr	r0, r0, #SCTLR_I
	write_cp15 r0, CP15_SCTLR
	isb
	ret_lr
	.size	svc_flat_map_on, . - svc_flat_map_on

/* HYP MMU, caches on with a flat LPAE map at r8, and exceptions to HYP mode
 * in Thumb state (HSCTLR.TE), which the hand-over must undo before its
 * hypervisor call. Changes r0-r3. */
	.type	hyp_flat_map_on, %function
hyp_flat_map_on:
	mov	r0, #0				@ block base
	mov	r1, r8
	mov	r3, #0				@ upper descriptor words
2:	cmp	r0, #VIRT_RAM_START
	ldrhs	r2, =LPAE_NORMAL_BLOCK
	ldrlo	r2, =LPAE_DEVICE_BLOCK
	orr	r2, r2, r0
	strd	r2, r3, [r1], #8
	adds	r0, r0, #(1 << LPAE_L1_SHIFT)
	bne	2b
	dsb
	ldr	r0, =HMAIR0_VALUE
	write_cp15 r0, CP15_HMAIR0
	ldr	r0, =(HTCR_RES1 | HTCR_WALK_WB_INNER)
	write_cp15 r0, CP15_HTCR
	mcrr	p15, 4, r8, r3, c2		@ HTTBR = r8 (upper word 0)
	write_cp15 r0, CP15_TLBIALLH
	dsb
	isb
	read_cp15 r0, CP15_HSCTLR
	orr	r0, r0, #(HSCTLR_M | HSCTLR_C)
	orr	r0, r0, #HSCTLR_I
	orr	r0, r0, #HSCTLR_TE
	write_cp15 r0, CP15_HSCTLR
	isb
	ret_lr
	.ltorg
	.size	hyp_flat_map_on, . - hyp_flat_map_on
