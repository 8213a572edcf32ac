#pragma once
// The top layer: everything is beneath it.
#include "engine/SyncController.h"
#include "platform/FileSystem.h"
