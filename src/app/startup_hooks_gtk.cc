#include "app/startup_hooks.h"

namespace kivo {

void install_notif_delegate() {}

}  // namespace kivo
