#pragma once
// A platform header with includes from the layers above it, and one of its own.
#include "base/Log.h"
#include <store/LocalDB.h>
#include "platform/FileSystem.h"
