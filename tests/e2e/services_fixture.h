// What the desktop-service tests share: a private session bus with mock
// services on it, and an app bundle of the real launcher.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixture.h"

namespace kivo::test {

// A session bus of the test's own, so that services mocked on it are the
// only ones the launcher finds: it starts no service on demand (the
// machine's notification server would answer otherwise).
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) {
    const std::string file = dir + "/bus-address", conf = dir + "/bus.conf";
    write_file(conf,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    daemon_ = Process({"/bin/sh", "-c",
                       "exec dbus-daemon --config-file=" + conf + " --nofork --print-address > " +
                           file},
                      {});
    poll_until([&] {
      std::ifstream in(file);
      std::getline(in, address_);
      return !address_.empty();
    }, 10s);
  }
  const std::string& address() const { return address_; }
  Env env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // gdbus on this bus; its standard output, or nothing when it failed.
  std::optional<std::string> gdbus(const std::vector<std::string>& args) const {
    const std::string dir = make_temp_dir(), out = dir + "/out";
    std::string cmd = "exec gdbus";
    for (const std::string& a : args) {
      cmd += " '";
      for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
      cmd += "'";
    }
    Process p({"/bin/sh", "-c", cmd + " > " + out}, env());
    std::optional<std::string> text;
    if (p.wait_exit() == 0) {
      std::ifstream in(out);
      text = std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return text;
  }

  // A python3-dbusmock service on this bus: a template, or a bare object
  // (name, path, interface) that the test gives methods.
  Process mock(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, env());
  }
  bool wait_name(const std::string& name) const {
    return poll_until([&] {
      auto out = gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                        name});
      return out && out->find("true") != std::string::npos;
    }, 20s);
  }

 private:
  Process daemon_;
  std::string address_;
};

// An app bundle of the real launcher, whose stand-in backend only says
// which socket it was given; the test then connects as the backend.
struct DemoBundle {
  std::string root, note, id;

  DemoBundle(const std::string& dir, const std::string& app_id) : id(app_id) {
    namespace fs = std::filesystem;
    root = dir + "/My Apps/Demo.app";
    note = dir + "/kvx-note";
    write_file(root + "/Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
               "<key>CFBundleName</key><string>Demo</string>\n"
               "<key>CFBundleIdentifier</key><string>" + id + "</string>\n</dict></plist>\n");
    fs::create_directories(root + "/Contents/MacOS");
    fs::copy_file(launcher_path(), exe());
    fs::copy(fs::path(launcher_path()).parent_path() / "webext", root + "/Contents/MacOS/webext");
    write_file(root + "/Contents/MacOS/kvx",
               "#!/bin/sh\nprintf '%s\\n' \"$KIVOJS_SOCKET\" > \"" + note + ".tmp\"\nmv \"" + note +
                   ".tmp\" \"" + note + "\"\n"
                   "while [ -d /proc/$PPID ] && ! grep -q '^State:[[:space:]]*Z' /proc/$PPID/status "
                   "2>/dev/null; do sleep 0.1; done\n",
               true);
    write_file(root + "/Contents/Resources/app/frontend/index.html",
               "<!doctype html><title>bundled</title><p>bundled page</p>");
  }
  std::string exe() const { return root + "/Contents/MacOS/kivo-launcher"; }

  // Starts it and connects `b` to it as its backend.
  bool start(Backend& b, Process& launcher, const Env& env) const {
    Env e = env;
    e.emplace("NO_AT_BRIDGE", "1");
    e.emplace("XDG_DATA_HOME", b.dir() + "/xdg-data");
    e.emplace("XDG_CACHE_HOME", b.dir() + "/xdg-cache");
    launcher = Process({exe()}, e);
    std::string sock;
    if (!poll_until([&] {
          std::ifstream in(note);
          return bool(std::getline(in, sock)) && !sock.empty();
        }, 20s))
      return false;
    return b.connect_to(sock);
  }
};

}  // namespace kivo::test
