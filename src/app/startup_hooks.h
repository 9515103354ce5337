// Process-wide hooks that start-up installs before the first web view
// exists. Features that are not built yet have empty hooks; each moves next
// to its feature when that lands.
#pragma once

#include "core/dispatch.h"

namespace kivo {

// Before the first web view exists.
void install_notif_delegate();
void install_media_scheme_hook();

}  // namespace kivo
