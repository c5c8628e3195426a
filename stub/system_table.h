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

#endif
