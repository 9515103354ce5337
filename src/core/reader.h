// The reader side of the link: line cutting, the keyword table and the
// hand-over of parsed commands.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

// One value per row of the keyword table (rows with two literals share one).
enum class Cmd : uint8_t {
  Ret, Eval, TitleWin, Title, SizeWin, Size, WinOpen, WinClose, Dlg, NavR,
  PopupR, Find, StopFind, MenuBegin, MenuReset, Menu, MenuRole, RoleItem,
  Item, Sep, Sub, SubEnd, MenuEnd, TrayBegin, TrayEnd, TrayRemove, WinOpWin,
  WinOp, CtxBegin, CtxEnd, CtxClear, CtxSuppress, AboutHook, HkReg, HkUnreg,
  AudioTapStop, AudioTap, AudioFilterSet, AudioFilters, AudioBalance, MenuUpd,
  Get, Notify, Chrome, DragWin, ResizeWin, ClipWrite, ClipWatch, DragOut,
  Perm, Shell, Login, Power, Sound, Share, NowPlaying, Say, Record, WinCtrl,
  SayStop, Voices, PickColor, Ocr, Thumb, Secret, Auth, Osa, QuickLook,
  Capture, Badge, Attention, Progress, Pdf, AppIcon, Spotlight, Ai,
  AiToolResult, Print, PrintWin, Reload, Quit, Keystroke,
  None,  // no row takes the line
};
inline constexpr size_t kCmdCount = static_cast<size_t>(Cmd::None);

enum class Match : uint8_t {
  Prefix,           // line starts with the literal
  Exact,            // line is the literal
  PrefixInMenu,     // prefix, inside a menu block
  PrefixInBlock,    // prefix, inside any block
  ExactInBlock,     // exact, inside any block
  PrefixSpaceOrAt,  // prefix, then a space or "@"
  PrefixEndOrSpace, // prefix, then the end of the line or a space
  PrefixEndOrAt,    // prefix, then the end of the line or "@"
};

// Turns a matched line into a request record. Gives false to drop the line
// (a required space is missing, say); a command without fields leaves
// `out` empty and gives true.
using Parser = bool (*)(std::string_view line, std::unique_ptr<Req>& out);

struct KeywordRow {
  std::string_view literal;
  Match match;
  Cmd cmd;
};

// Which block the reader is inside: some lines are commands only there.
struct BlockState {
  bool menu = false;
  bool tray = false;
  bool ctx = false;
  bool any() const { return menu || tray || ctx; }
};

// Menu, tray and context blocks span many lines; their parser keeps the
// state between them and hands over only the finished block.
class BlockParser {
 public:
  virtual ~BlockParser() = default;
  virtual const BlockState& state() const = 0;
  // One line of a block row (MENUBEGIN to CTXEND); the finished block's
  // record on an end line that closes one, otherwise null.
  virtual std::unique_ptr<Req> take(Cmd cmd, std::string_view line) = 0;
};

// Each command's parser comes from the feature that owns the command; the
// start-up code that wires the features together provides this table and
// the block parser. A row without a parser (a block row, or a feature not
// built yet) is matched and then dropped.
extern const std::array<Parser, kCmdCount> g_parsers;
std::unique_ptr<BlockParser> new_block_parser();

// The first row that takes the line, or null.
const KeywordRow* match_command(std::string_view line, const BlockState& blocks);

// The UI-thread handler of each command, filled in by the platform side at
// start-up. Rows without a handler are parsed and then dropped.
extern std::array<Handler, kCmdCount> g_handlers;

// Cuts a byte stream into LF-terminated lines and handles each in order.
// Everything parsed from one feed() is handed over as one batch.
class LineReader {
 public:
  // `sink` receives each batch; launcher_dispatch_batch unless given.
  using Sink = void (*)(std::vector<Task>& batch);
  explicit LineReader(Sink sink = launcher_dispatch_batch)
      : sink_(sink), blocks_(new_block_parser()) {}

  void feed(const char* data, size_t n);
  void handle_line(std::string_view line);

  const BlockState& blocks() const { return blocks_->state(); }
  size_t buffered() const { return buf_.size(); }

 private:
  void flush();

  Sink sink_;
  std::string buf_;
  std::unique_ptr<BlockParser> blocks_;
  std::vector<Task> batch_;
};

// The reader thread's body: accept (bundle mode), then read until the link
// ends, and hand the "QUIT" handler (do_terminate) to the UI thread.
void sock_read_loop();

// Handler of "QUIT" and of the end of the link; provided by the platform.
void do_terminate(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
