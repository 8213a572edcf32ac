#pragma once
// A store header: below it base and platform, above it link, engine, binding.
#include "base/Log.h"
#include "../engine/SyncStatus.h"
  #  include "binding/HalvoSync.h"
#include "platform/FileSystem.h"
