#include "core/reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/bridge.h"
#include "core/link.h"
#include "windows/chrome.h"
#include "windows/window_cmds.h"
#include "windows/winop.h"
#include "windows/winopen.h"

namespace kivo {

std::array<Handler, kCmdCount> g_handlers{};

namespace {

bool parse_nothing(std::string_view, std::unique_ptr<Req>&) { return true; }

using M = Match;

// Matching order matters where one literal is a prefix of a later one.
constexpr KeywordRow kTable[] = {
    {"RET ", M::Prefix, Cmd::Ret, parse_ret},
    {"EVAL", M::PrefixSpaceOrAt, Cmd::Eval, parse_eval},
    {"TITLE@", M::Prefix, Cmd::TitleWin, parse_title_win},
    {"TITLE ", M::Prefix, Cmd::Title, parse_title},
    {"SIZE@", M::Prefix, Cmd::SizeWin, parse_size_win},
    {"SIZE ", M::Prefix, Cmd::Size, parse_size},
    {"WINOPEN ", M::Prefix, Cmd::WinOpen, parse_winopen},
    {"WINCLOSE ", M::Prefix, Cmd::WinClose, parse_winclose},
    {"DLG ", M::Prefix, Cmd::Dlg, nullptr},
    {"NAVR ", M::Prefix, Cmd::NavR, nullptr},
    {"POPUPR ", M::Prefix, Cmd::PopupR, nullptr},
    {"FIND ", M::Prefix, Cmd::Find, nullptr},
    {"STOPFIND ", M::Prefix, Cmd::StopFind, nullptr},
    {"MENUBEGIN", M::Exact, Cmd::MenuBegin, nullptr},
    {"MENUBEGIN@", M::Prefix, Cmd::MenuBegin, nullptr},
    {"MENURESET@", M::Prefix, Cmd::MenuReset, parse_menureset},
    {"MENU ", M::PrefixInMenu, Cmd::Menu, nullptr},
    {"MENUROLE ", M::PrefixInMenu, Cmd::MenuRole, nullptr},
    {"ROLEITEM ", M::PrefixInBlock, Cmd::RoleItem, nullptr},
    {"ITEM ", M::PrefixInBlock, Cmd::Item, nullptr},
    {"SEP", M::ExactInBlock, Cmd::Sep, nullptr},
    {"SUB ", M::PrefixInBlock, Cmd::Sub, nullptr},
    {"SUBEND", M::ExactInBlock, Cmd::SubEnd, nullptr},
    {"MENUEND", M::Exact, Cmd::MenuEnd, nullptr},
    {"TRAYBEGIN", M::Prefix, Cmd::TrayBegin, nullptr},
    {"TRAYEND", M::Exact, Cmd::TrayEnd, nullptr},
    {"TRAYREMOVE", M::Exact, Cmd::TrayRemove, parse_trayremove},
    {"WINOP@", M::Prefix, Cmd::WinOpWin, parse_winop_win},
    {"WINOP ", M::Prefix, Cmd::WinOp, parse_winop},
    {"CTXBEGIN", M::Exact, Cmd::CtxBegin, nullptr},
    {"CTXEND", M::Exact, Cmd::CtxEnd, nullptr},
    {"CTXCLEAR", M::Exact, Cmd::CtxClear, parse_ctxclear},
    {"CTXSUPPRESS ", M::Prefix, Cmd::CtxSuppress, parse_ctxsuppress},
    {"ABOUTHOOK ", M::Prefix, Cmd::AboutHook, parse_abouthook},
    {"HKREG ", M::Prefix, Cmd::HkReg, nullptr},
    {"HKUNREG ", M::Prefix, Cmd::HkUnreg, nullptr},
    {"AUDIOTAP STOP", M::Prefix, Cmd::AudioTapStop, nullptr},
    {"AUDIOTAP ", M::Prefix, Cmd::AudioTap, nullptr},
    {"AUDIOFILTERSET ", M::Prefix, Cmd::AudioFilterSet, nullptr},
    {"AUDIOFILTERS", M::PrefixEndOrSpace, Cmd::AudioFilters, nullptr},
    {"AUDIOBALANCE", M::Prefix, Cmd::AudioBalance, nullptr},
    {"MENUUPD", M::PrefixSpaceOrAt, Cmd::MenuUpd, parse_menuupd},
    {"GET ", M::Prefix, Cmd::Get, parse_get},
    {"NOTIFY ", M::Prefix, Cmd::Notify, nullptr},
    {"CHROME", M::PrefixSpaceOrAt, Cmd::Chrome, parse_chrome},
    {"DRAGWIN", M::PrefixEndOrAt, Cmd::DragWin, parse_dragwin},
    {"RESIZEWIN", M::PrefixSpaceOrAt, Cmd::ResizeWin, parse_resizewin},
    {"CLIPWRITE ", M::Prefix, Cmd::ClipWrite, nullptr},
    {"CLIPWATCH ", M::Prefix, Cmd::ClipWatch, nullptr},
    {"DRAGOUT", M::PrefixSpaceOrAt, Cmd::DragOut, nullptr},
    {"PERMCHK ", M::Prefix, Cmd::Perm, nullptr},
    {"PERMREQ ", M::Prefix, Cmd::Perm, nullptr},
    {"SHELL ", M::Prefix, Cmd::Shell, nullptr},
    {"LOGIN ", M::Prefix, Cmd::Login, nullptr},
    {"POWER ", M::Prefix, Cmd::Power, nullptr},
    {"SOUND ", M::Prefix, Cmd::Sound, nullptr},
    {"SHARE", M::PrefixSpaceOrAt, Cmd::Share, nullptr},
    {"NOWPLAYING", M::Exact, Cmd::NowPlaying, nullptr},
    {"NOWPLAYING ", M::Prefix, Cmd::NowPlaying, nullptr},
    {"SAY ", M::Prefix, Cmd::Say, nullptr},
    {"RECORD ", M::Prefix, Cmd::Record, nullptr},
    {"WINCTRL ", M::Prefix, Cmd::WinCtrl, nullptr},
    {"SAYSTOP", M::Exact, Cmd::SayStop, nullptr},
    {"VOICES ", M::Prefix, Cmd::Voices, nullptr},
    {"PICKCOLOR ", M::Prefix, Cmd::PickColor, nullptr},
    {"OCR ", M::Prefix, Cmd::Ocr, nullptr},
    {"THUMB ", M::Prefix, Cmd::Thumb, nullptr},
    {"SECRET ", M::Prefix, Cmd::Secret, nullptr},
    {"AUTH ", M::Prefix, Cmd::Auth, nullptr},
    {"OSA ", M::Prefix, Cmd::Osa, nullptr},
    {"QUICKLOOK", M::Exact, Cmd::QuickLook, nullptr},
    {"QUICKLOOK ", M::Prefix, Cmd::QuickLook, nullptr},
    {"CAPTURE ", M::Prefix, Cmd::Capture, nullptr},
    {"BADGE", M::Exact, Cmd::Badge, nullptr},
    {"BADGE ", M::Prefix, Cmd::Badge, nullptr},
    {"ATTENTION", M::Prefix, Cmd::Attention, nullptr},
    {"PROGRESS", M::Prefix, Cmd::Progress, nullptr},
    {"PDF ", M::Prefix, Cmd::Pdf, nullptr},
    {"PDF@", M::Prefix, Cmd::Pdf, nullptr},
    {"APPICON", M::Exact, Cmd::AppIcon, nullptr},
    {"APPICON ", M::Prefix, Cmd::AppIcon, nullptr},
    {"SPOTLIGHT ", M::Prefix, Cmd::Spotlight, nullptr},
    {"AI ", M::Prefix, Cmd::Ai, nullptr},
    {"AITOOLRESULT ", M::Prefix, Cmd::AiToolResult, nullptr},
    {"PRINT", M::Exact, Cmd::Print, nullptr},
    {"PRINT@", M::Prefix, Cmd::PrintWin, nullptr},
    {"RELOAD", M::Exact, Cmd::Reload, nullptr},
    {"QUIT", M::Exact, Cmd::Quit, parse_nothing},
};
constexpr size_t kRows = sizeof(kTable) / sizeof(kTable[0]);

constexpr size_t kMaxRowsPerFirstByte = 16;

constexpr size_t most_rows_sharing_a_first_byte() {
  size_t most = 0;
  for (size_t i = 0; i < kRows; ++i) {
    size_t n = 0;
    for (size_t j = 0; j < kRows; ++j) n += kTable[j].literal[0] == kTable[i].literal[0];
    most = n > most ? n : most;
  }
  return most;
}
static_assert(most_rows_sharing_a_first_byte() <= kMaxRowsPerFirstByte);

// The first 16 bytes of a text, zero-padded, as two words. Every literal
// is shorter than that, so a row is matched with two masked compares.
struct Head {
  uint64_t lo = 0, hi = 0;
};

Head head_of(std::string_view s) {
  unsigned char b[16] = {};
  std::memcpy(b, s.data(), s.size() < 16 ? s.size() : 16);
  Head h;
  std::memcpy(&h.lo, b, 8);
  std::memcpy(&h.hi, b + 8, 8);
  return h;
}

constexpr size_t kMaxLiteral = 15;

constexpr bool literals_fit() {
  for (const auto& row : kTable)
    if (row.literal.empty() || row.literal.size() > kMaxLiteral) return false;
  return true;
}
static_assert(literals_fit());

struct PackedRow {
  Head literal, mask;
  uint8_t row;
};

// Rows grouped by their first byte, each group in table order, so a line is
// only compared with the few rows that could take it.
struct FirstByteIndex {
  std::array<std::array<PackedRow, kMaxRowsPerFirstByte>, 256> rows{};
  std::array<uint8_t, 256> count{};
  FirstByteIndex() {
    for (size_t i = 0; i < kRows; ++i) {
      const auto lit = kTable[i].literal;
      auto c = static_cast<unsigned char>(lit[0]);
      PackedRow& p = rows[c][count[c]++];
      p.literal = head_of(lit);
      p.mask = head_of(std::string(lit.size(), '\xff'));
      p.row = static_cast<uint8_t>(i);
    }
  }
};
const FirstByteIndex kIndex;

// The literal is known to be at the front of the line; the rule decides.
bool rule_holds(const KeywordRow& row, std::string_view line, const BlockState& b) {
  const bool exact = line.size() == row.literal.size();
  const char next = exact ? '\0' : line[row.literal.size()];
  switch (row.match) {
    case M::Prefix: return true;
    case M::Exact: return exact;
    case M::PrefixInMenu: return b.menu;
    case M::PrefixInBlock: return b.any();
    case M::ExactInBlock: return exact && b.any();
    case M::PrefixSpaceOrAt: return !exact && (next == ' ' || next == '@');
    case M::PrefixEndOrSpace: return exact || next == ' ';
    case M::PrefixEndOrAt: return exact || next == '@';
  }
  return false;
}

}  // namespace

const KeywordRow* match_command(std::string_view line, const BlockState& blocks) {
  if (line.empty()) return nullptr;
  const auto c = static_cast<unsigned char>(line[0]);
  const uint8_t n = kIndex.count[c];
  if (n == 0) return nullptr;
  const Head h = head_of(line);
  for (uint8_t k = 0; k < n; ++k) {
    const PackedRow& p = kIndex.rows[c][k];
    if ((h.lo & p.mask.lo) != p.literal.lo || (h.hi & p.mask.hi) != p.literal.hi) continue;
    const KeywordRow& row = kTable[p.row];
    if (line.size() >= row.literal.size() && rule_holds(row, line, blocks)) return &row;
  }
  return nullptr;
}

void LineReader::handle_line(std::string_view line) {
  // Ids and texts end up as C strings in the toolkit, which would cut them
  // at a NUL while the launcher's own maps keep them whole: the two would
  // disagree about which window or item is meant. No field may hold one.
  if (std::memchr(line.data(), '\0', line.size())) return;
  const KeywordRow* row = match_command(line, menus_.blocks);
  if (!row) return;

  // Block rows have no line parser: the block state takes them.
  if (!row->parse) {
    if (row->cmd >= Cmd::MenuBegin && row->cmd <= Cmd::CtxEnd) handle_block_line(row->cmd, line);
    return;
  }
  std::unique_ptr<Req> req;
  if (!row->parse(line, req)) return;
  Handler h = g_handlers[static_cast<size_t>(row->cmd)];
  if (!h) return;
  batch_.push_back(Task{g_w, h, std::move(req)});
}

// Only end lines hand anything over: the finished block as one record.
bool LineReader::handle_block_line(Cmd cmd, std::string_view line) {
  std::unique_ptr<Req> done;
  switch (cmd) {
    case Cmd::MenuBegin: menus_.menu_begin(line); break;
    case Cmd::Menu: menus_.menu(line); break;
    case Cmd::MenuRole: menus_.menu_role(line); break;
    case Cmd::RoleItem: menus_.role_item(line); break;
    case Cmd::Item: menus_.item(line); break;
    case Cmd::Sep: menus_.sep(); break;
    case Cmd::Sub: menus_.sub(line); break;
    case Cmd::SubEnd: menus_.sub_end(); break;
    case Cmd::MenuEnd: done = menus_.menu_end(); break;
    case Cmd::TrayBegin: menus_.tray_begin(line); break;
    case Cmd::TrayEnd: done = menus_.tray_end(); break;
    case Cmd::CtxBegin: menus_.ctx_begin(); break;
    case Cmd::CtxEnd: done = menus_.ctx_end(); break;
    default: return false;
  }
  if (!done) return false;
  Handler h = g_handlers[static_cast<size_t>(cmd)];
  if (!h) return false;
  batch_.push_back(Task{g_w, h, std::move(done)});
  return true;
}

void LineReader::flush() {
  if (!batch_.empty()) sink_(batch_);
  batch_.clear();
}

void LineReader::feed(const char* data, size_t n) {
  const char* p = data;
  const char* const end = data + n;
  if (!buf_.empty()) {
    // Finish the line an earlier read left open; only its own bytes are
    // copied, the rest of this read is cut in place.
    const void* lf = std::memchr(p, '\n', n);
    if (!lf) {
      buf_.append(p, n);
      return;
    }
    const char* e = static_cast<const char*>(lf);
    buf_.append(p, static_cast<size_t>(e - p));
    handle_line(buf_);
    buf_.clear();
    p = e + 1;
  }
  while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
    const char* e = static_cast<const char*>(lf);
    handle_line(std::string_view(p, static_cast<size_t>(e - p)));
    p = e + 1;
  }
  buf_.assign(p, static_cast<size_t>(end - p));
  flush();
}

void sock_read_loop() {
  if (g_listen_fd != -1) {
    int fd = ::accept4(g_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      launcher_dispatch(g_w, g_handlers[static_cast<size_t>(Cmd::Quit)], nullptr);
      return;
    }
    sock_set_connected(fd);
  }
  LineReader reader;
  char scratch[4096];
  const int fd = g_sock.load();
  for (;;) {
    ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR) continue;  // a signal, not a broken link
    if (n <= 0) break;
    reader.feed(scratch, static_cast<size_t>(n));
  }
  launcher_dispatch(g_w, g_handlers[static_cast<size_t>(Cmd::Quit)], nullptr);
}

}  // namespace kivo
