// Reading shown menus back from their widgets: what a row is, where it is
// on the screen, and which popup menus are open. Bars and context menus
// answer their debug queries through these.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

#include "menus/menu_model.h"

namespace kivo {

// Gives menu separators room and a line that can be seen, in every menu of
// the process (bars and the web views' context menus alike).
void install_menu_style();

// The visible rows of a menu bar or menu, submenus included.
std::vector<ShownRow> shown_rows(GtkWidget* shell);

// The row with that label, searched depth first; null when there is none.
GtkWidget* find_labelled(GtkWidget* shell, std::string_view label);

// The widget's rectangle in root coordinates; "null" while it is not mapped.
std::string widget_rect_json(GtkWidget* w);

// The popup menus that show now and were not opened from another menu's
// row (a context menu, not its open submenu).
std::vector<GtkWidget*> open_root_popups();

}  // namespace kivo
