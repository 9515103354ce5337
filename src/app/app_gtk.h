// Desktop integration of the process: open requests and the processor alert.
#pragma once

#include <string>

namespace kivo {

// Bundle mode: claims the app's name on the session bus. When another
// instance already holds it, forwards our arguments there (files and URLs
// to open, or a plain activation) and gives true: this process should end.
bool forward_to_running_instance(const std::string& app_id, int argc, char** argv);

// The bundle's application id: CFBundleIdentifier when usable, otherwise
// one made from the name.
std::string app_id_for(const std::string& bundle_id, const std::string& name);

// Our own command-line arguments as an open-documents request.
void send_argv_open_requests(int argc, char** argv);

void show_arch_unsupported_alert();

}  // namespace kivo
