// "SPOTLIGHT": a file search over the user's home folder by name and by
// the text of small text files, answered once per query id.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kivo {

struct SpotlightReq : Req {
  std::string qid;
  std::string query;
};

bool parse_spotlight(std::string_view line, std::unique_ptr<Req>& out);

// Text as it is compared: decomposed, combining marks dropped, case
// folded, so "Résumé", "RESUME" and "resume" are one. Latin letters with
// marks (Latin-1 and Latin Extended-A), and Latin, Greek and Cyrillic case
// pairs are folded; everything else passes as it is.
std::string fold_text(std::string_view utf8);

// Whether `text` contains the already folded `needle`.
bool folded_contains(std::string_view text, std::string_view folded_needle);

// The most paths one search answers.
inline constexpr size_t kSpotlightMaxHits = 100;

struct WalkLimits {
  // Directory entries looked at before the walk stops and answers what it
  // has: a home folder larger than this is searched only in part.
  size_t max_entries = 400000;
  // The same for time, counted from the walk's start.
  std::chrono::milliseconds max_time{8000};
  // Only files at most this large are read for their text.
  uint64_t max_text_bytes = 1 << 20;
  size_t max_hits = kSpotlightMaxHits;
  // Threads reading text files at once, the walk's own included. Opening
  // and reading thousands of small files one after another is most of a
  // walk's time; the extra threads come from a few shared by every walk in
  // the process (kSpotlightTextHelpers), so searches side by side split
  // them instead of each taking more. 1 reads on the walk's thread alone.
  int text_readers = 4;
};

// Helper threads for reading text, shared by all walks at once.
inline constexpr int kSpotlightTextHelpers = 4;

// The clock the walk reads; tests give their own.
using WalkClock = std::function<std::chrono::steady_clock::time_point()>;

struct WalkResult {
  std::vector<std::string> paths;
  size_t entries = 0;           // directory entries looked at
  bool stopped_early = false;   // a limit ended the walk before it was done
};

// Breadth first from `root`, entries in byte order within each folder;
// hidden entries (a leading dot) are skipped, symbolic links are neither
// followed nor reported, unreadable folders are passed over. A file or
// folder whose name matches is a hit; so is a text file whose text does.
// Hits come in walk order.
WalkResult spotlight_walk(const std::string& root, std::string_view query,
                          const WalkLimits& limits = {}, const WalkClock& clock = {});

// Whether a file with this name is read for its text (a text type by
// extension); its first bytes must then hold no NUL as well.
bool is_text_name(std::string_view name);

// {"ok":true,"paths":[...]}
std::string spotlight_json(const std::vector<std::string>& paths);

void do_spotlight(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
