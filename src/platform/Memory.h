#pragma once

// Hands the memory that the allocator holds free back to the system, so that
// a long run of work leaves no resident memory behind it. Costs a walk of the
// allocator's free lists: for after large passes, not for every cycle.
void giveFreedMemoryBack();
