// Process-wide hooks that start-up installs, in this order, around the
// creation of the first window. Features that are not built yet have empty
// hooks; each moves next to its feature when that lands.
#pragma once

#include "core/dispatch.h"

namespace kivo {

// Before the first web view exists.
void install_notif_delegate();
void install_media_scheme_hook();

// After the first window exists (or windowless set-up), before its page.
void install_system_observers();
void install_winstate_observers();

}  // namespace kivo
