// The launcher's entry point: mode decision, link set-up, settings, the
// first window and the event loop.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/app_gtk.h"
#include "audio/audio.h"
#include "core/bundle.h"
#include "core/dispatch.h"
#include "core/link.h"
#include "core/reader.h"
#include "core/settings.h"
#include "app/startup_hooks.h"
#include "core/web_data.h"
#include "core/web_data_gtk.h"
#include "menus/menus.h"
#include "services/services_gtk.h"
#include "services/dock.h"
#include "services/dock_gtk.h"
#include "services/hotkey.h"
#include "services/keys.h"
#include "services/login.h"
#include "services/notify.h"
#include "services/perm.h"
#include "services/share.h"
#include "services/shell.h"
#include "services/spotlight.h"
#include "services/winctrl.h"
#include "services/osa.h"
#include "services/keychain.h"
#include "services/power.h"
#include "services/auth.h"
#include "services/nowplaying.h"
#include "services/sound.h"
#include "services/speech.h"
#include "web/web_gtk.h"
#include "recording/record.h"
#include "services/capture.h"
#include "webview/webview.h"
#include "windows/windows.h"
#include "windows/dialogs_gtk.h"
#include "windows/find_print_gtk.h"
#include "llm/ai.h"
#include "llm/engine.h"

namespace kivo {

namespace {

// Set once the process is on its way out: commands still queued are
// dropped, since the windows they name are gone.
bool g_tasks_closed = false;

// The longest the exit waits for WebKit's helper processes to write the
// web data and end. They take some 50 ms; only a page stuck in a script
// makes the exit take this long.
constexpr gint64 kWebDataWaitUs = 2 * G_USEC_PER_SEC;

// Tasks posted by the reader run from one source at default priority that
// lives as long as the loop: waking it only sets its ready time, so a busy
// link does not cost a new source per batch. It stays ready while tasks
// remain, so a handler's nested loop (a modal dialog) keeps running the
// commands behind it. A long queue is worked off in slices so the UI keeps
// drawing.
GSource* g_task_source = nullptr;

// Commands that never touch a page may run while scripts gathered before
// them still wait for their page; any other command waits until those
// scripts are in their page's hands.
bool leaves_pages_alone(Handler h) {
  return h == do_title || h == do_title_win || h == do_size || h == do_get ||
         h == do_menu_block || h == do_menureset || h == do_tray || h == do_ctx ||
         h == do_ctx_suppress || h == do_menu_update;
}

// The command waiting for the scripts before it. A page that does not
// finish its scripts (a modal alert in one, say) holds it up no longer
// than kHoldLimitMs; it then runs as it always did. The hold ends when its
// timer goes, not by comparing clocks: the timer counts from the main
// loop's time, which can be a little behind, and a hold found "not quite
// over" then would have nothing left to end it.
Task g_held;
guint g_hold_timer = 0;
// Draining stopped because a page is that far behind (see
// page_scripts_backlogged); its next finished evaluation resumes it.
bool g_paused_for_pages = false;
constexpr guint kHoldLimitMs = 1000;

void rearm_tasks() {
  if (g_task_source) g_source_set_ready_time(g_task_source, 0);
}

gboolean hold_expired(gpointer) {
  g_hold_timer = 0;
  rearm_tasks();
  return G_SOURCE_REMOVE;
}

// Runs `t` unless it has to wait for the scripts gathered before it.
// Gives false when it was held.
bool run_or_hold(Task& t) {
  if (!leaves_pages_alone(t.handler)) {
    flush_page_scripts();
    if (!page_scripts_settled()) {
      g_held = std::move(t);
      g_hold_timer = g_timeout_add(kHoldLimitMs, hold_expired, nullptr);
      g_source_set_ready_time(g_task_source, -1);
      return false;
    }
  }
  if (t.handler) t.handler(t.w, std::move(t.req));
  t.req.reset();
  return true;
}

gboolean drain_tasks(gpointer) {
  if (g_tasks_closed) return G_SOURCE_REMOVE;
  const gint64 until = g_get_monotonic_time() + 8000;
  g_paused_for_pages = false;
  if (g_held.handler) {
    flush_page_scripts();
    if (!page_scripts_settled() && g_hold_timer) {
      g_source_set_ready_time(g_task_source, -1);
      return G_SOURCE_CONTINUE;
    }
    Task held = std::move(g_held);
    g_held = Task{};
    if (g_hold_timer) g_source_remove(g_hold_timer);
    g_hold_timer = 0;
    held.handler(held.w, std::move(held.req));
  }
  Task t;
  for (;;) {
    if (commands_held()) {
      // Sleep until the hold ends or more arrives; only the end of the app
      // runs meanwhile.
      g_source_set_ready_time(g_task_source, -1);
      if (dispatch_take_unholdable(t)) t.handler(t.w, std::move(t.req));
      return G_SOURCE_CONTINUE;
    }
    if (!dispatch_take(t)) {
      flush_page_scripts();
      // Look once more after going to sleep: a batch posted in between
      // found the queue non-empty and did not wake us.
      g_source_set_ready_time(g_task_source, -1);
      if (!dispatch_take(t)) return G_SOURCE_CONTINUE;
      g_source_set_ready_time(g_task_source, 0);
    }
    if (!t.handler || !gather_page_script(t.w, t.handler, t.req)) {
      if (!run_or_hold(t)) return G_SOURCE_CONTINUE;
    } else if (page_scripts_backlogged()) {
      flush_page_scripts();
      if (page_scripts_backlogged()) {
        g_paused_for_pages = true;
        g_source_set_ready_time(g_task_source, -1);
        return G_SOURCE_CONTINUE;
      }
    }
    if (g_get_monotonic_time() > until) {
      flush_page_scripts();
      return G_SOURCE_CONTINUE;
    }
  }
}

gboolean dispatch_task_source(GSource*, GSourceFunc callback, gpointer data) {
  return callback(data);
}

GSourceFuncs g_task_source_funcs = {nullptr, nullptr, dispatch_task_source, nullptr, nullptr,
                                    nullptr};

// Any thread; the first call (the reader's first batch) sets the source up.
void wake_ui() {
  static GSource* const src = [] {
    GSource* s = g_source_new(&g_task_source_funcs, sizeof(GSource));
    g_source_set_priority(s, G_PRIORITY_DEFAULT);
    g_source_set_can_recurse(s, TRUE);
    g_source_set_callback(s, drain_tasks, nullptr, nullptr);
    g_task_source = s;
    g_source_attach(s, nullptr);
    return s;
  }();
  g_source_set_ready_time(src, 0);
}

void install_handlers() {
  auto set = [](Cmd c, Handler h) { g_handlers[static_cast<size_t>(c)] = h; };
  set(Cmd::Ret, do_reply);
  set(Cmd::Eval, do_eval_win);
  set(Cmd::WinOpen, do_winopen);
  set(Cmd::WinOpWin, do_winop);
  set(Cmd::WinOp, do_winop);
  set(Cmd::DragWin, do_dragwin);
  set(Cmd::Chrome, do_chrome);
  set(Cmd::ResizeWin, do_resizewin);
  set(Cmd::WinClose, do_winclose);
  set(Cmd::TitleWin, do_title_win);
  set(Cmd::Title, do_title);
  set(Cmd::SizeWin, do_size);
  set(Cmd::Size, do_size);
  set(Cmd::Quit, do_terminate);
  set_dispatch_unholdable(do_terminate);
  set(Cmd::MenuEnd, do_menu_block);
  set(Cmd::MenuReset, do_menureset);
  set(Cmd::TrayEnd, do_tray);
  set(Cmd::TrayRemove, do_tray);
  set(Cmd::CtxEnd, do_ctx);
  set(Cmd::CtxClear, do_ctx);
  set(Cmd::CtxSuppress, do_ctx_suppress);
  set(Cmd::MenuUpd, do_menu_update);
  set(Cmd::Dlg, do_dialog);
  set(Cmd::Find, do_find);
  set(Cmd::StopFind, do_stopfind);
  set(Cmd::Print, do_print);
  set(Cmd::PrintWin, do_print);
  set(Cmd::Pdf, do_pdf);
  set(Cmd::Reload, do_reload);
  set(Cmd::Get, do_get);
  set(Cmd::ClipWrite, do_clip_write);
  set(Cmd::ClipWatch, do_clip_watch);
  set(Cmd::AudioTapStop, do_audiotap);
  set(Cmd::AudioTap, do_audiotap);
  set(Cmd::AudioFilters, do_audiofilters);
  set(Cmd::AudioFilterSet, do_audiofilterset);
  set(Cmd::AudioBalance, do_audiobalance);
  set(Cmd::HkReg, do_hotkey);
  set(Cmd::HkUnreg, do_hotkey);
  set(Cmd::Keystroke, do_keystroke);
  set(Cmd::Perm, do_perm);
  set(Cmd::Shell, do_shell);
  set(Cmd::Login, do_login);
  set(Cmd::Notify, do_notify);
  set(Cmd::DragOut, do_dragout);
  set(Cmd::NavR, do_navr);
  set(Cmd::PopupR, do_popupr);
  set(Cmd::Badge, do_badge);
  set(Cmd::Attention, do_attention);
  set(Cmd::Progress, do_progress);
  set(Cmd::AppIcon, do_appicon);
  set(Cmd::Share, do_share);
  set(Cmd::Spotlight, do_spotlight);
  set(Cmd::WinCtrl, do_winctrl);
  set(Cmd::Capture, do_capture);
  set(Cmd::Record, do_record);
  set(Cmd::Ocr, do_ocr);
  set(Cmd::Thumb, do_thumb);
  set(Cmd::PickColor, do_pickcolor);
  set(Cmd::QuickLook, do_quicklook);
  set(Cmd::Osa, do_osa);
  set(Cmd::Secret, do_secret);
  set(Cmd::Power, do_power);
  set(Cmd::Say, do_say);
  set(Cmd::SayStop, do_saystop);
  set(Cmd::Voices, do_voices);
  set(Cmd::Sound, do_sound);
  set(Cmd::NowPlaying, do_nowplaying);
  set(Cmd::Auth, do_auth);
  set(Cmd::Ai, do_ai);
}

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The first window's chrome comes from the bundle, and only there.
std::optional<std::string> bundle_chrome(bool bundle, const InfoDict& info) {
  const std::string* v = bundle ? info.str("KivojsChrome") : nullptr;
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The backend is linked once the reader has adopted its connection, or
// while that connection still waits in the listening socket's queue.
bool backend_linked() {
  if (g_sock.load() >= 0) return true;
  if (g_listen_fd < 0) return false;
  pollfd p{g_listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  return "status " + std::to_string(status);
}

gboolean check_backend_linked(gpointer data) {
  if (backend_linked()) return G_SOURCE_REMOVE;
  const std::string detail = wait_status_text(GPOINTER_TO_INT(data));
  std::fprintf(stderr, "launcher: backend ended before connecting: %s\n", detail.c_str());
  show_backend_ended_alert(detail);
  end_process(1);
}

// A backend that ends after linking ends the app through the link, as
// always. One that ends before would leave a window nobody answers: the
// app says it could not start and ends.
void on_backend_ended(GPid pid, gint status, gpointer) {
  g_spawn_close_pid(pid);
  if (backend_linked()) return;
  // The reader may be between accepting the connection and adopting it:
  // decide a moment later.
  g_timeout_add(100, check_backend_linked, GINT_TO_POINTER(status));
}

gboolean on_stop_signal(gpointer) {
  do_terminate(g_w, nullptr);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void usage(const char* prog) {
  std::fprintf(stderr, "usage: %s <html-file-or-url> <socket-path> [title] [WxH]\n", prog);
  std::exit(1);
}

}  // namespace

void do_terminate(webview_t, std::unique_ptr<Req>) {
  cancel_print_dialogs();
  if (gtk_main_level() > 0) gtk_main_quit();
}

void end_process(int status) {
  g_tasks_closed = true;
  // The app's streams go back to their sinks before the private one goes.
  audio_shutdown();
  // A recording's file gets its index only at its end; without it no
  // player opens the file.
  recording_at_exit();
  // What the backend was already told (the answers before "QUIT", say)
  // still reaches it, within a bound; then it hears of the end at once,
  // rather than after the wait below, and nothing the closing windows
  // report reaches it.
  sock_flush_and_stop();
  if (const int fd = g_sock.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // Every web view goes, so that WebKit's processes can finish their work
  // and end; the network process writes local storage, IndexedDB and
  // cookies on its way out, which an abrupt end of ours would cut short.
  while (!g_windows.empty()) {
    GtkWindow* window = g_windows.begin()->second.window;
    if (window)
      gtk_widget_destroy(GTK_WIDGET(window));
    else
      g_windows.erase(g_windows.begin());
  }
  if (g_w) {
    webview_destroy(g_w);
    g_w = nullptr;
  }
  release_web_context_and_wait(kWebDataWaitUs);
  remove_socket_dir();
  clipboard_at_exit();
  std::fflush(stdout);
  ::_exit(status);
}

int launcher_main(int argc, char** argv) {
  std::string page, sock_path, title = "kivojs", size = "960x640";
  bool bundle = false;

  for (int i = 1; i < argc; ++i) g_own_argv_paths.insert(argv[i]);

  // Stopped from outside, the app ends as on "QUIT"; until the event loop
  // runs, the request waits for it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, nullptr);

  const std::string exe = self_exe();
  const std::string bundle_path = bundle_path_for_executable(exe);
  const InfoDict info = read_info_plist(bundle_path + "/Contents/Info.plist");
  set_bundle_menu_info(info.str("CFBundleHelpBookName"), info.str("KivojsAttribution"));

  if (argc < 3) {
    if (bundle_applies(bundle_path, info)) {
      const std::string* id = info.str("CFBundleIdentifier");
      const std::string* name = info.str("CFBundleName");
      if (forward_to_running_instance(app_id_for(id ? *id : "", name ? *name : "kivojs"),
                                      argc, argv))
        return 0;
    }
    BundleStart start;
    switch (bundle_mode_setup(bundle_path, info, dir_of(exe), start)) {
      case BundleSetup::WrongProcessor:
        show_arch_unsupported_alert();
        return 1;
      case BundleSetup::Started:
        bundle = true;
        if (const std::string* id = info.str("CFBundleIdentifier")) g_bundle_id = *id;
        page = start.page;
        title = start.title;
        size = start.size;
        g_child_watch_add(start.backend, on_backend_ended, nullptr);
        break;
      case BundleSetup::NotBundle: break;
    }
  }
  if (!bundle) {
    const char* nomain = std::getenv("KIVOJS_NO_MAIN_WINDOW");
    g_windowless = nomain && std::strcmp(nomain, "1") == 0;
    if (argc < 3) usage(argv[0]);
    page = argv[1];
    sock_path = argv[2];
    if (argc > 3) title = argv[3];
    if (argc > 4) size = argv[4];
    if (argc > 5) g_app_version = argv[5];
  }
  g_app_name = title;
  int width, height;
  parse_window_size(size, width, height);

  if (!gtk_init_check(&argc, &argv)) {
    std::fputs(
        "kivojs: cannot create the webview window: no window-server session (SSH, CI, or a "
        "sandbox that blocks the display server?).\n",
        stderr);
    std::fputs("kivojs: the app code is likely fine; run from a logged-in GUI session on this "
               "machine.\n",
               stderr);
    return 3;
  }

  if (!bundle) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    fill_unix_addr(addr, sock_path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "launcher: cannot connect to %s: %s\n", sock_path.c_str(),
                   std::strerror(errno));
      return 1;
    }
    g_sock = fd;
  }
  g_bundle_mode = bundle;

  // Documents and URLs the app was started with (bundle mode) are reported
  // like any other open request; before the backend connects they queue.
  if (bundle) send_argv_open_requests(argc, argv);
  if (bundle) install_notif_delegate();

  const char* home = g_get_home_dir();
  Settings s = read_settings(process_env(), info, bundle_path, home ? home : "");
  g_accessory = s.accessory;
  g_suppress_order_front = s.accessory;
  g_read_access = s.read_access;
  g_user_agent = s.user_agent;
  g_debug = s.debug;
  g_debug_open = s.debug_open;
  g_inject_js = s.inject_js;
  g_downloads_mode = s.downloads_mode;
  g_popup_mode = s.popup_mode;
  ai_engine_install(read_ai_settings(process_env(), info, dir_of(exe)));

  {
    char* cwd = g_get_current_dir();
    const std::string name = web_data_name(app_id_setting(bundle, process_env(), info), page, cwd);
    g_free(cwd);
    set_web_data_dirs(web_data_dirs(process_env(), home ? home : "", name));
  }

  install_media_scheme_hook();
  install_read_access_guard(dir_of(exe));
  dock_start();
  if (g_windowless) {
    g_suppress_order_front = false;
  } else if (!initialize_main_window(title, width, height, bundle_chrome(bundle, info))) {
    return 1;
  }

  install_stock_key_fallback();
  if (g_debug) install_devtools_key_monitor();
  install_system_observers();
  install_winstate_observers();
  install_default_menu_bar(g_w);
  install_key_window_observer();

  install_handlers();
  g_pages.by_id = webview_for_id;
  g_pages.each = [](webview_t w, const std::function<void(WebKitWebView*)>& fn) {
    if (WebKitWebView* main = webview_for_id(w, "main")) fn(main);
    for_each_registered_webview(fn);
  };
  set_dispatch_waker(wake_ui);
  set_page_scripts_progress_hook([] {
    if (g_held.handler || (g_paused_for_pages && !page_scripts_backlogged())) rearm_tasks();
  });

  if (!g_windowless) {
    if (!is_url(page)) {
      g_html_path = page;
      if (!load_html_file(g_w, page)) {
        std::fprintf(stderr, "launcher: cannot read %s\n", page.c_str());
        return 1;
      }
    } else {
      webview_navigate(g_w, page.c_str());
    }
    if (g_suppress_order_front) g_suppress_order_front = false;
    if (g_debug_open) open_inspector_once_loading(webview_for_id(g_w, "main"));
  }

  audio_start();
  try {
    std::thread(sock_read_loop).detach();
  } catch (const std::system_error&) {
    std::fputs("launcher: cannot start the reader thread\n", stderr);
    return 1;
  }

  gtk_main();
  end_process(0);
}

}  // namespace kivo

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == kivo::kThumbHelperArg)
    return kivo::thumb_helper_main(argc, argv);
  return kivo::launcher_main(argc, argv);
}
