// The taskbar tile's state on GTK, for start-up and the state queries.
#pragma once

#include <string>

namespace kivo {

// Loads the development icon (KIVOJS_ICON) and the bundle's icon, gives
// the windows their icon and puts the launcher entry on the session bus
// (without waiting for the bus).
void dock_start();

// Redraws the windows' icon from the tile's state, once per turn of the
// loop however often it is asked.
void dock_tile_refresh();

// "debug:icon".
std::string dock_icon_json();

}  // namespace kivo
