/* PCI bus-master shutdown. Not built yet: no PCI device is touched. */
#include "stub/pci.h"

extern "C" void stub_quiesce_pci_dma(void) {}
