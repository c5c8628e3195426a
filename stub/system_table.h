/*
 * The firmware's system table, kept by the PE entry for every part of the
 * stub: boot and runtime services, the consoles and the configuration
 * tables are all reached through it. Null until the entry stores it.
 */
#ifndef ZORUN_STUB_SYSTEM_TABLE_H
#define ZORUN_STUB_SYSTEM_TABLE_H

/* The whole UEFI layer: every part that reaches the firmware through the
 * table needs its types (and so the image build checks all its layouts). */
#include "uefi/uefi.h"

extern "C" EFI_SYSTEM_TABLE *stub_system_table;

/* The firmware's services, as every part of the stub reaches them. */
inline EFI_BOOT_SERVICES *stub_boot_services() { return stub_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *stub_runtime_services() { return stub_system_table->RuntimeServices; }

#endif
