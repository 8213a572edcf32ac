#pragma once

// The log functions, logOut and logErr. They live in platform/Log.h, beneath
// every layer, as the file operations log too; the layers above know them by
// this name.
#include "platform/Log.h"
