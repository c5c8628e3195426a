/*
 * Keeping PCI devices from reaching memory on their own before the kernel
 * takes over, and the memory-attribute protection of an image.
 */
#ifndef ZORUN_STUB_PCI_H
#define ZORUN_STUB_PCI_H

#include <stdint.h>

extern "C" {

void stub_quiesce_pci_dma(void);

/* Code read-only and executable, data non-executable (not used by the
 * boot flow). */
void stub_protect_image_regions(uint32_t base, uint32_t image_size, uint32_t code_size);
}

#endif
