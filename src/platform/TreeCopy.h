#pragma once

#include <string>

// Moving an item where a rename cannot take it (another file system): the
// item is copied whole first and the original removed only once the copy is
// complete, so that a failure part-way never loses the item. Links are copied
// as links, never followed; the target must not exist and is never replaced.

// Copies a file, a folder with everything below it, or a link to target.
// False when any part could not be copied; what was copied is removed again.
bool copyItem(const std::string& source, const std::string& target);

// copyItem, then removes the original. False, with the original in place,
// when the copy failed.
bool moveItemByCopy(const std::string& source, const std::string& target);
