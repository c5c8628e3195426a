/*
 * Simplest forms of the routines that the cache, hypervisor-stub and
 * UEFI-entry families will provide: enough for the raw road in SVC mode
 * with the caches left as found. Each goes away when its family lands.
 */
#include "asm.h"
#include "cp15.h"

func 30, boot_hyp_stub_setup
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	ret_lr
endfunc boot_hyp_stub_setup

vector_table boot_hyp_stub_vector_table
	.rept	8
	b	.
	.endr
endfunc boot_hyp_stub_vector_table

func_here boot_hyp_call_set_vectors
	ret_lr
endfunc boot_hyp_call_set_vectors

func 40, boot_caches_enable
	ret_lr
endfunc boot_caches_enable

func_here boot_cpu_cache_dispatch
	ret_lr
endfunc boot_cpu_cache_dispatch

func_here boot_caches_disable
	ret_lr
endfunc boot_caches_disable

func_here boot_caches_clean_range
	ret_lr
endfunc boot_caches_clean_range

	.section .text.boot.50.uefi_entry, "ax", %progbits
vector_table boot_hyp_kernel_entry_vectors
	.rept	8
	b	.
	.endr
endfunc boot_hyp_kernel_entry_vectors

func_here boot_jump_to_kernel
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc boot_jump_to_kernel

func_here boot_entry_from_uefi
	b	.
endfunc boot_entry_from_uefi
