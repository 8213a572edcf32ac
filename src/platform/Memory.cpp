/*
 * Trims glibc's heap on demand.
 */
#include "platform/Memory.h"

#include <malloc.h>

void giveFreedMemoryBack() {
    // Pad 0 leaves no spare room at the heap's top.
    malloc_trim(0);
}
