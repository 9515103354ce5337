// Bundle mode: the launcher as a packaged app's executable. It listens on a
// private socket and spawns the backend that ships beside it.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <string>

#include "core/settings.h"

namespace kivo {

struct BundleStart {
  std::string page;
  std::string title = "kivojs";
  std::string size = "960x640";
  pid_t backend = -1;  // the spawned backend, to be watched (and reaped)
};

// Whether the bundle at `bundle_path` runs in bundle mode (it must end in
// ".app" and name a first page or run windowless). Has no side effects.
bool bundle_applies(const std::string& bundle_path, const InfoDict& info);

// The platform's per-user temporary directory, ending in a slash.
std::string user_temp_dir();

enum class BundleSetup { NotBundle, Started, WrongProcessor };

// Decides bundle mode and, when it applies, fills `out` and g_app_version,
// creates the private socket directory and listening socket (g_sock_dir,
// g_listen_fd), sets KIVOJS_SOCKET and spawns "<exe_dir>/kvx run <entry.js>"
// (its process id in `out.backend`, for the caller to watch and reap).
// Sets g_windowless from the bundle key.
BundleSetup bundle_mode_setup(const std::string& bundle_path, const InfoDict& info,
                              const std::string& exe_dir, BundleStart& out);

// Fills a Unix-domain address with `path` cut at 103 bytes.
void fill_unix_addr(sockaddr_un& addr, const std::string& path);

// Removes "app.sock" and the private directory, when there is one.
void remove_socket_dir();

}  // namespace kivo
