// The audio tap and the output filters on the sound server (PulseAudio, or
// PipeWire's PulseAudio server): the command handlers and the state query.
#pragma once

#include <memory>
#include <string>

#include "core/dispatch.h"

namespace kivo {

// Handlers of "AUDIOTAP", "AUDIOTAP STOP", "AUDIOFILTERS",
// "AUDIOFILTERSET" and "AUDIOBALANCE". None waits for the sound server:
// the work is done in order on the audio thread, and a tap's reply is
// written when its build is done.
void do_audiotap(webview_t w, std::unique_ptr<Req> req);
void do_audiofilters(webview_t w, std::unique_ptr<Req> req);
void do_audiofilterset(webview_t w, std::unique_ptr<Req> req);
void do_audiobalance(webview_t w, std::unique_ptr<Req> req);

// The "audiofilters" state query's JSON, from any thread.
std::string audiofilters_json();

// At start: connects in the background and removes the filter sinks of
// launchers that died without removing them.
void audio_start();
// At the end: filters undone (the app's streams back where they were, the
// private sink gone) and the tap stopped, within a bound.
void audio_shutdown();

}  // namespace kivo
