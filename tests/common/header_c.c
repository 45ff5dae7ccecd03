/* The public header must compile as C, with its layout assertions. */
#include "ferrolib.h"

size_t ferro_header_table_size(void) { return sizeof(ExportTable); }
