/* The stub's whole UEFI layer. */
#ifndef ZORUN_UEFI_UEFI_H
#define ZORUN_UEFI_UEFI_H

#include "uefi/boot_services.h"
#include "uefi/cc_measurement.h"
#include "uefi/device_path.h"
#include "uefi/device_path_text.h"
#include "uefi/file.h"
#include "uefi/graphics_output.h"
#include "uefi/guid.h"
#include "uefi/load_file.h"
#include "uefi/loaded_image.h"
#include "uefi/memory.h"
#include "uefi/memory_attribute.h"
#include "uefi/pci_io.h"
#include "uefi/rng.h"
#include "uefi/runtime_services.h"
#include "uefi/simple_text.h"
#include "uefi/status.h"
#include "uefi/tables.h"
#include "uefi/tcg2.h"
#include "uefi/types.h"

#endif
