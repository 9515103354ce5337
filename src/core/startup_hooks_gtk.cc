/*
 * Gives the start-up hooks empty bodies, so calling them does nothing.
 */
#include "core/startup_hooks.h"

namespace kivo {

void install_notif_delegate() {}
void install_media_scheme_hook() {}
void install_first_mouse_hook() {}

}  // namespace kivo
