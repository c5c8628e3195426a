/*
 * Simplest forms of the routines that the cache family will provide:
 * enough for the raw road with the caches left as found. Each goes away
 * when its family lands.
 */
#include "asm.h"
#include "cp15.h"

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
