// The driver's integrity record. Its data area holds the copies of the file's headers and
// relocations that the driver rebuilds its file image from, so its size comes from a first
// link of the same driver (ferroseal --record-area), given here as FERRO_KERNEL_RECORD_DATA_AREA.
#include "integrity/integrity_record.h"

#ifdef FERRO_KERNEL_RECORD_AREA_HEADER
#include FERRO_KERNEL_RECORD_AREA_HEADER
#endif

FERRO_INTEGRITY_RECORD_SECTION(10, FERRO_KERNEL_RECORD_DATA_AREA);
