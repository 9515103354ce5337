// "SOUND": the alert beep, a sound of the desktop's sound theme, or a file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kivo {

struct SoundReq : Req {
  std::string qid;
  std::string target;  // empty, a sound name, or an absolute file path
};

bool parse_sound(std::string_view line, std::unique_ptr<Req>& out);

enum class SoundKind {
  Beep,  // the alert sound
  File,  // an absolute path
  Name,  // an event sound of the theme
};
SoundKind sound_kind(std::string_view target);

// Whether the sound library decodes the file itself (by its first bytes:
// RIFF/WAVE or Ogg); other files go through the media framework.
bool decodes_natively(std::string_view head);

// {"ok":true} or {"ok":false}
std::string sound_json(bool ok);

void do_sound(webview_t w, std::unique_ptr<Req> req);

}  // namespace kivo
