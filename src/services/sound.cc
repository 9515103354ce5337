/*
 * Splits a sound request into query id and target, and sorts targets and file headers into the
 * playback route that do_sound takes.
 */
#include "services/sound.h"

#include "core/wire.h"

namespace kivo {

bool parse_sound(std::string_view line, std::unique_ptr<Req>& out) {
  const std::string_view rest = line.substr(6);
  auto r = std::make_unique<SoundReq>();
  const size_t sp = rest.find(' ');
  // Without a space the whole rest is the id, and the empty target means the beep.
  r->qid = rest.substr(0, sp);
  if (sp != std::string_view::npos) r->target = wire_unescape(rest.substr(sp + 1));
  out = std::move(r);
  return true;
}

SoundKind sound_kind(std::string_view target) {
  if (target.empty()) return SoundKind::Beep;
  return target[0] == '/' ? SoundKind::File : SoundKind::Name;
}

bool decodes_natively(std::string_view head) {
  // Bytes 4 to 7 hold the RIFF size, so they are not compared.
  const bool wav = head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE";
  const bool ogg = head.size() >= 4 && head.substr(0, 4) == "OggS";
  return wav || ogg;
}

std::string sound_json(bool ok) { return ok ? "{\"ok\":true}" : "{\"ok\":false}"; }

}  // namespace kivo
