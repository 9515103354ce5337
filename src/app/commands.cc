// Which feature reads each wire command: the reader owns the keywords and
// their match rules, each feature owns its records and parsers, and this
// table joins them. A new command is one keyword row, one entry here and
// one handler.
#include "audio/eq.h"
#include "audio/tap.h"
#include "core/bridge.h"
#include "core/reader.h"
#include "llm/ai.h"
#include "menus/menu_model.h"
#include "recording/record.h"
#include "services/capture.h"
#include "services/clipboard.h"
#include "services/dock.h"
#include "services/hotkey.h"
#include "services/keys.h"
#include "services/login.h"
#include "services/notify.h"
#include "services/perm.h"
#include "services/share.h"
#include "services/shell.h"
#include "services/spotlight.h"
#include "services/winctrl.h"
#include "services/nowplaying.h"
#include "services/speech.h"
#include "services/sound.h"
#include "services/power.h"
#include "services/keychain.h"
#include "services/auth.h"
#include "services/osa.h"
#include "web/nav.h"
#include "windows/chrome.h"
#include "windows/dialogs.h"
#include "windows/find_print.h"
#include "windows/window_cmds.h"
#include "windows/winop.h"
#include "windows/winopen.h"

namespace kivo {

namespace {

// For commands whose keyword is the whole message: it ignores the rest of the line, leaves the
// record pointer as it found it and reports success. Quit, Reload and SayStop use it, so their
// handlers must not count on this parser for a record; do_terminate, for one, ignores its
// argument.
bool parse_nothing(std::string_view, std::unique_ptr<Req>&) { return true; }

// Builds the table by value in a constant expression, which works because the address of a
// declared function is a constant. The order of the rows below carries no meaning, since each one
// names its own slot.
constexpr std::array<Parser, kCmdCount> parser_table() {
  // The empty braces set every slot to null, so a command without a row below has a null parser.
  // The block rows rely on this: Cmd::Item, for instance, stays null.
  std::array<Parser, kCmdCount> t{};
  // The command's numeric value is the index. A second row for the same command would silently
  // replace the first.
  auto set = [&t](Cmd c, Parser p) { t[static_cast<size_t>(c)] = p; };
  set(Cmd::Ret, parse_ret);
  set(Cmd::Eval, parse_eval);
  set(Cmd::TitleWin, parse_title_win);
  set(Cmd::Title, parse_title);
  set(Cmd::SizeWin, parse_size_win);
  set(Cmd::Size, parse_size);
  set(Cmd::WinOpen, parse_winopen);
  set(Cmd::WinClose, parse_winclose);
  set(Cmd::MenuReset, parse_menureset);
  set(Cmd::TrayRemove, parse_trayremove);
  set(Cmd::WinOpWin, parse_winop_win);
  set(Cmd::WinOp, parse_winop);
  set(Cmd::CtxClear, parse_ctxclear);
  set(Cmd::CtxSuppress, parse_ctxsuppress);
  set(Cmd::AboutHook, parse_abouthook);
  set(Cmd::MenuUpd, parse_menuupd);
  set(Cmd::Get, parse_get);
  set(Cmd::Chrome, parse_chrome);
  set(Cmd::DragWin, parse_dragwin);
  set(Cmd::ResizeWin, parse_resizewin);
  set(Cmd::Quit, parse_nothing);
  set(Cmd::Dlg, parse_dlg);
  set(Cmd::Find, parse_find);
  set(Cmd::StopFind, parse_stopfind);
  set(Cmd::Print, parse_print);
  set(Cmd::PrintWin, parse_print_win);
  set(Cmd::Pdf, parse_pdf);
  set(Cmd::Reload, parse_nothing);
  set(Cmd::ClipWrite, parse_clipwrite);
  set(Cmd::ClipWatch, parse_clipwatch);
  set(Cmd::AudioTapStop, parse_audiotap_stop);
  set(Cmd::AudioTap, parse_audiotap);
  set(Cmd::AudioFilterSet, parse_audiofilterset);
  set(Cmd::AudioFilters, parse_audiofilters);
  set(Cmd::AudioBalance, parse_audiobalance);
  set(Cmd::HkReg, parse_hkreg);
  set(Cmd::HkUnreg, parse_hkunreg);
  set(Cmd::Keystroke, parse_keystroke);
  set(Cmd::Perm, parse_perm);
  set(Cmd::Shell, parse_shell);
  set(Cmd::Login, parse_login);
  set(Cmd::Notify, parse_notify);
  set(Cmd::DragOut, parse_dragout);
  set(Cmd::NavR, parse_navr);
  set(Cmd::PopupR, parse_popupr);
  set(Cmd::Badge, parse_badge);
  set(Cmd::Attention, parse_attention);
  set(Cmd::Progress, parse_progress);
  set(Cmd::AppIcon, parse_appicon);
  set(Cmd::Share, parse_share);
  set(Cmd::Spotlight, parse_spotlight);
  set(Cmd::WinCtrl, parse_winctrl);
  set(Cmd::Capture, parse_capture);
  set(Cmd::Ocr, parse_ocr);
  set(Cmd::Thumb, parse_thumb);
  set(Cmd::PickColor, parse_pickcolor);
  set(Cmd::QuickLook, parse_quicklook);
  set(Cmd::Record, parse_record);
  set(Cmd::NowPlaying, parse_nowplaying);
  set(Cmd::Say, parse_say);
  set(Cmd::SayStop, parse_nothing);
  set(Cmd::Voices, parse_voices);
  set(Cmd::Sound, parse_sound);
  set(Cmd::Power, parse_power);
  set(Cmd::Secret, parse_secret);
  set(Cmd::Auth, parse_auth);
  set(Cmd::Osa, parse_osa);
  set(Cmd::Ai, parse_ai);
  set(Cmd::AiToolResult, parse_aitoolresult);
  return t;
}

// Block rows are the block parser's; a line parser there would take them
// from it.
constexpr bool block_rows_have_no_parser(const std::array<Parser, kCmdCount>& t) {
  // Commands such as MenuReset, TrayRemove and CtxClear are absent because they have line parsers
  // of their own. The list is kept by hand: a new block row is checked only once it is added here.
  for (Cmd c : {Cmd::MenuBegin, Cmd::Menu, Cmd::MenuRole, Cmd::RoleItem, Cmd::Item, Cmd::Sep,
                Cmd::Sub, Cmd::SubEnd, Cmd::MenuEnd, Cmd::TrayBegin, Cmd::TrayEnd,
                Cmd::CtxBegin, Cmd::CtxEnd})
    if (t[static_cast<size_t>(c)]) return false;
  return true;
}
// A row such as one for Cmd::Sep above would make the check give false and stop the build. The
// check and g_parsers call the same function, so what is verified here is what runs.
static_assert(block_rows_have_no_parser(parser_table()));

}  // namespace

// constinit demands that the table be filled before any dynamic initialization runs, so start-up
// code in other files can't see it half built. Being const, it can be read from several threads
// without a lock.
constinit const std::array<Parser, kCmdCount> g_parsers = parser_table();

// Each call makes a new MenuParser that the caller owns, so two callers never share one parser
// object. Callers see only the BlockParser interface.
std::unique_ptr<BlockParser> new_block_parser() { return std::make_unique<MenuParser>(); }

}  // namespace kivo
