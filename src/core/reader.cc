/*
 * Cuts the socket's byte stream into lines, finds the keyword row of each line and turns the line
 * into a task for the UI thread. sock_read_loop passes what it reads to LineReader::feed, which
 * gives complete lines to handle_line; that asks match_command for the row, runs the command's
 * parser or the block parser, and queues the result with its handler until flush hands the batch
 * to the sink. The block parser's state feeds back into matching, so lines must be handled in the
 * order they arrive.
 */
#include "core/reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/link.h"

namespace kivo {

std::array<Handler, kCmdCount> g_handlers{};

namespace {

using M = Match;

// Matching order matters where one literal is a prefix of a later one.
constexpr KeywordRow kTable[] = {
    {"RET ", M::Prefix, Cmd::Ret},
    {"EVAL", M::PrefixSpaceOrAt, Cmd::Eval},
    {"TITLE@", M::Prefix, Cmd::TitleWin},
    {"TITLE ", M::Prefix, Cmd::Title},
    {"SIZE@", M::Prefix, Cmd::SizeWin},
    {"SIZE ", M::Prefix, Cmd::Size},
    {"WINOPEN ", M::Prefix, Cmd::WinOpen},
    {"WINCLOSE ", M::Prefix, Cmd::WinClose},
    {"DLG ", M::Prefix, Cmd::Dlg},
    {"NAVR ", M::Prefix, Cmd::NavR},
    {"POPUPR ", M::Prefix, Cmd::PopupR},
    {"FIND ", M::Prefix, Cmd::Find},
    {"STOPFIND ", M::Prefix, Cmd::StopFind},
    {"MENUBEGIN", M::Exact, Cmd::MenuBegin},
    {"MENUBEGIN@", M::Prefix, Cmd::MenuBegin},
    {"MENURESET@", M::Prefix, Cmd::MenuReset},
    {"MENU ", M::PrefixInMenu, Cmd::Menu},
    {"MENUROLE ", M::PrefixInMenu, Cmd::MenuRole},
    {"ROLEITEM ", M::PrefixInBlock, Cmd::RoleItem},
    {"ITEM ", M::PrefixInBlock, Cmd::Item},
    {"SEP", M::ExactInBlock, Cmd::Sep},
    {"SUB ", M::PrefixInBlock, Cmd::Sub},
    {"SUBEND", M::ExactInBlock, Cmd::SubEnd},
    {"MENUEND", M::Exact, Cmd::MenuEnd},
    {"TRAYBEGIN", M::Prefix, Cmd::TrayBegin},
    {"TRAYEND", M::Exact, Cmd::TrayEnd},
    {"TRAYREMOVE", M::Exact, Cmd::TrayRemove},
    {"WINOP@", M::Prefix, Cmd::WinOpWin},
    {"WINOP ", M::Prefix, Cmd::WinOp},
    {"CTXBEGIN", M::Exact, Cmd::CtxBegin},
    {"CTXEND", M::Exact, Cmd::CtxEnd},
    {"CTXCLEAR", M::Exact, Cmd::CtxClear},
    {"CTXSUPPRESS ", M::Prefix, Cmd::CtxSuppress},
    {"ABOUTHOOK ", M::Prefix, Cmd::AboutHook},
    {"HKREG ", M::Prefix, Cmd::HkReg},
    {"HKUNREG ", M::Prefix, Cmd::HkUnreg},
    {"AUDIOTAP STOP", M::Prefix, Cmd::AudioTapStop},
    {"AUDIOTAP ", M::Prefix, Cmd::AudioTap},
    {"AUDIOFILTERSET ", M::Prefix, Cmd::AudioFilterSet},
    {"AUDIOFILTERS", M::PrefixEndOrSpace, Cmd::AudioFilters},
    {"AUDIOBALANCE", M::Prefix, Cmd::AudioBalance},
    {"MENUUPD", M::PrefixSpaceOrAt, Cmd::MenuUpd},
    {"GET ", M::Prefix, Cmd::Get},
    {"NOTIFY ", M::Prefix, Cmd::Notify},
    {"CHROME", M::PrefixSpaceOrAt, Cmd::Chrome},
    {"DRAGWIN", M::PrefixEndOrAt, Cmd::DragWin},
    {"RESIZEWIN", M::PrefixSpaceOrAt, Cmd::ResizeWin},
    {"CLIPWRITE ", M::Prefix, Cmd::ClipWrite},
    {"CLIPWATCH ", M::Prefix, Cmd::ClipWatch},
    {"DRAGOUT", M::PrefixSpaceOrAt, Cmd::DragOut},
    {"PERMCHK ", M::Prefix, Cmd::Perm},
    {"PERMREQ ", M::Prefix, Cmd::Perm},
    {"SHELL ", M::Prefix, Cmd::Shell},
    {"LOGIN ", M::Prefix, Cmd::Login},
    {"POWER ", M::Prefix, Cmd::Power},
    {"SOUND ", M::Prefix, Cmd::Sound},
    {"SHARE", M::PrefixSpaceOrAt, Cmd::Share},
    {"NOWPLAYING", M::Exact, Cmd::NowPlaying},
    {"NOWPLAYING ", M::Prefix, Cmd::NowPlaying},
    {"SAY ", M::Prefix, Cmd::Say},
    {"RECORD ", M::Prefix, Cmd::Record},
    {"WINCTRL ", M::Prefix, Cmd::WinCtrl},
    {"SAYSTOP", M::Exact, Cmd::SayStop},
    {"VOICES ", M::Prefix, Cmd::Voices},
    {"PICKCOLOR ", M::Prefix, Cmd::PickColor},
    {"OCR ", M::Prefix, Cmd::Ocr},
    {"THUMB ", M::Prefix, Cmd::Thumb},
    {"SECRET ", M::Prefix, Cmd::Secret},
    {"AUTH ", M::Prefix, Cmd::Auth},
    {"OSA ", M::Prefix, Cmd::Osa},
    {"QUICKLOOK", M::Exact, Cmd::QuickLook},
    {"QUICKLOOK ", M::Prefix, Cmd::QuickLook},
    {"CAPTURE ", M::Prefix, Cmd::Capture},
    {"BADGE", M::Exact, Cmd::Badge},
    {"BADGE ", M::Prefix, Cmd::Badge},
    {"ATTENTION", M::Prefix, Cmd::Attention},
    {"PROGRESS", M::Prefix, Cmd::Progress},
    {"PDF ", M::Prefix, Cmd::Pdf},
    {"PDF@", M::Prefix, Cmd::Pdf},
    {"APPICON", M::Exact, Cmd::AppIcon},
    {"APPICON ", M::Prefix, Cmd::AppIcon},
    {"SPOTLIGHT ", M::Prefix, Cmd::Spotlight},
    {"AI ", M::Prefix, Cmd::Ai},
    {"AITOOLRESULT ", M::Prefix, Cmd::AiToolResult},
    {"PRINT", M::Exact, Cmd::Print},
    {"PRINT@", M::Prefix, Cmd::PrintWin},
    {"RELOAD", M::Exact, Cmd::Reload},
    {"QUIT", M::Exact, Cmd::Quit},
    {"KEYSTROKE ", M::Prefix, Cmd::Keystroke},
};
constexpr size_t kRows = sizeof(kTable) / sizeof(kTable[0]);

// Room for one group in the index. Rows starting with S form the largest group, 13 of them; the
// assertion below stops the build if a group outgrows this.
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

// Literals, masks and lines are all loaded this way, so the words compare correctly in either byte
// order.
Head head_of(std::string_view s) {
  unsigned char b[16] = {};
  std::memcpy(b, s.data(), s.size() < 16 ? s.size() : 16);
  Head h;
  std::memcpy(&h.lo, b, 8);
  std::memcpy(&h.hi, b + 8, 8);
  return h;
}

// The longest literal, "AUDIOFILTERSET " with its space, uses all 15 bytes.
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
      // Set bits cover just the literal's length, so later bytes of a line do not count: "GET "
      // masks four bytes, and "GET x" and "GET y" both compare equal to it.
      p.mask = head_of(std::string(lit.size(), '\xff'));
      p.row = static_cast<uint8_t>(i);
    }
  }
};
const FirstByteIndex kIndex;

// The literal is known to be at the front of the line; the rule decides.
bool rule_holds(const KeywordRow& row, std::string_view line, const BlockState& b) {
  // Needs a line at least as long as the literal, which match_command checks first; otherwise
  // reading the next character would run past the end.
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

// A row whose literal fits but whose rule refuses does not end the search. "MENUBEGIN@2" passes
// the masked compare of the exact "MENUBEGIN" row, fails its rule because the line is longer, and
// is then taken by the "MENUBEGIN@" row after it.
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
  // Matching uses the block state left by earlier lines; take() below may change it for the next
  // one.
  const KeywordRow* row = match_command(line, blocks_->state());
  if (!row) return;
  const auto cmd = static_cast<size_t>(row->cmd);
  std::unique_ptr<Req> req;
  if (const Parser parse = g_parsers[cmd]) {
    if (!parse(line, req)) return;
  } else if (row->cmd >= Cmd::MenuBegin && row->cmd <= Cmd::CtxEnd) {
    // Only end lines hand anything over: the finished block as one record.
    req = blocks_->take(row->cmd, line);
    if (!req) return;
  } else {
    return;
  }
  // The size adds one for the line feed that was cut off. The handler is looked up last, so a
  // block line has already reached the block parser even when its command has no handler.
  if (const Handler h = g_handlers[cmd]) batch_.push_back(Task{g_w, h, std::move(req), line.size() + 1});
}

void LineReader::flush() {
  if (!batch_.empty()) sink_(batch_);
  batch_.clear();
}

// Lines may be split anywhere between calls: after "GET a\nGE" the first line is handled and "GE"
// waits in buf_, and a following "T b\n" completes it to "GET b".
void LineReader::feed(const char* data, size_t n) {
  const char* p = data;
  const char* const end = data + n;
  if (!buf_.empty()) {
    // Finish the line an earlier read left open; only its own bytes are
    // copied, the rest of this read is cut in place.
    const void* lf = std::memchr(p, '\n', n);
    if (!lf) {
      // Still no line end, so this call has queued nothing and there is nothing to flush.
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
  // The unfinished tail must be copied, because the caller may reuse its memory, as the read loop
  // does with scratch. An empty tail leaves buf_ empty.
  buf_.assign(p, static_cast<size_t>(end - p));
  flush();
}

void sock_read_loop() {
  // With a listening socket, one connection is accepted and no more. Otherwise g_sock must already
  // hold the descriptor to read from.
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
    // Zero is the end of the stream and a negative value an error; both end the loop, and an
    // unfinished last line is dropped.
    if (n <= 0) break;
    reader.feed(scratch, static_cast<size_t>(n));
    // Called between reads, so while it holds this thread back no more bytes are taken from the
    // socket and the sender is slowed down in turn.
    dispatch_wait_for_room();
  }
  launcher_dispatch(g_w, g_handlers[static_cast<size_t>(Cmd::Quit)], nullptr);
}

}  // namespace kivo
