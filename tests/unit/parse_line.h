// The record the launcher makes of one wire line outside any block, as
// the reader and the parsers table hand it on.
#pragma once

#include <memory>
#include <string>

#include "core/reader.h"

namespace kivo {

// Null when the line is no command or its parser drops it.
inline std::unique_ptr<Req> parse_line(const std::string& line) {
  const KeywordRow* row = match_command(line, BlockState{});
  if (!row) return nullptr;
  const Parser p = g_parsers[static_cast<size_t>(row->cmd)];
  std::unique_ptr<Req> out;
  if (!p || !p(line, out)) return nullptr;
  return out;
}

// The same, as the record of command `want`: null for any other command.
template <class R>
std::unique_ptr<R> parse_as(const std::string& line, Cmd want) {
  const KeywordRow* row = match_command(line, BlockState{});
  if (!row || row->cmd != want) return nullptr;
  auto out = parse_line(line);
  return std::unique_ptr<R>(static_cast<R*>(out.release()));
}

}  // namespace kivo
