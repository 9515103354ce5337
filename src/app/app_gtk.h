// Desktop integration of the process: open requests, the alerts that end a
// failed start, and the orderly end.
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

// The bundle's backend ended before it connected; `detail` is how it ended
// ("exit status 127", "signal 9 (Killed)").
void show_backend_ended_alert(const std::string& detail);

// The orderly end of the process with `status`: the link is shut, every
// window and web view is released and WebKit's helper processes are given
// a bounded time to write the web data and end; then the private socket
// directory goes. Does not return.
[[noreturn]] void end_process(int status);

}  // namespace kivo
