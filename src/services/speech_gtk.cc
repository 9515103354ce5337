// Speech with eSpeak NG, played through PulseAudio by a thread of ours:
// no daemon to start, and since we write the samples ourselves we know
// when an utterance has been heard to its end, and can cut it short.
// eSpeak runs only on that thread (it is not thread-safe); what it reports
// goes back to the UI thread, which alone answers "SAY".
#include <espeak-ng/speak_lib.h>
#include <glib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/link.h"
#include "core/settings.h"
#include "services/speech.h"

namespace kivo {

namespace {

struct Utterance {
  uint64_t id;
  std::string text;
  std::string voice;  // the engine's identifier; empty: the default
  int wpm;            // 0: the default rate
};

// UI thread.
bool g_speech_tried = false;
bool g_speech_ok = false;
int g_speech_rate = 0;                  // samples per second
std::vector<Voice> g_voices;            // usable voices, in the engine's order
std::string g_default_voice;            // the user's language's voice, or empty
std::map<uint64_t, std::string> g_qids;  // pending utterances -> their query ids
uint64_t g_next_utterance = 1;

// Shared with the speaking thread.
std::mutex g_speech_mu;
std::condition_variable g_speech_cv;
std::deque<Utterance> g_speech_queue;
pa_simple* g_speech_out = nullptr;  // opened on the UI thread, written on the speaker's
// Everything started before this number is cancelled.
std::atomic<uint64_t> g_speech_cancel_below{0};
std::atomic<uint64_t> g_speaking{0};  // the utterance being spoken, 0 for none
bool g_speech_out_failed = false;     // speaking thread: the output stopped taking sound

// Small buffers: a cancelled utterance stops within about a tenth of a
// second, and an utterance is over soon after its last samples.
pa_simple* open_output(int rate) {
  pa_sample_spec ss{PA_SAMPLE_S16NE, static_cast<uint32_t>(rate), 1};
  pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(rate / 10 * 2),
                      static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1)};
  const std::string name = g_app_name.empty() ? std::string("kivojs app") : g_app_name;
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, name.c_str(), PA_STREAM_PLAYBACK, nullptr, "speech", &ss,
                               nullptr, &attr, &err);
  if (!s) std::fprintf(stderr, "launcher: speech: no sound output: %s\n", pa_strerror(err));
  return s;
}

bool cancelled(uint64_t id) { return id < g_speech_cancel_below.load(); }

// Called by eSpeak with each piece of sound it makes; non-zero stops it.
int on_samples(short* wav, int count, espeak_EVENT*) {
  const uint64_t id = g_speaking.load();
  if (cancelled(id)) return 1;
  if (!wav || count <= 0) return 0;
  pa_simple* out;
  {
    std::lock_guard<std::mutex> lock(g_speech_mu);
    out = g_speech_out;
  }
  int err = 0;
  if (!out || pa_simple_write(out, wav, static_cast<size_t>(count) * sizeof(short), &err) < 0) {
    g_speech_out_failed = true;
    return 1;
  }
  return 0;
}

struct Finished {
  uint64_t id;
  bool ok;
};

void finished_on_ui(uint64_t id, bool ok);

void speaker_loop() {
  std::string voice_set = "\x01";  // nothing set yet
  for (;;) {
    Utterance u;
    {
      std::unique_lock<std::mutex> lock(g_speech_mu);
      g_speech_cv.wait(lock, [] { return !g_speech_queue.empty(); });
      u = std::move(g_speech_queue.front());
      g_speech_queue.pop_front();
    }
    if (cancelled(u.id)) {
      finished_on_ui(u.id, false);
      continue;
    }
    const std::string voice = u.voice.empty() ? g_default_voice : u.voice;
    if (voice != voice_set && espeak_SetVoiceByName(voice.c_str()) == EE_OK) voice_set = voice;
    espeak_SetParameter(espeakRATE, u.wpm > 0 ? u.wpm : espeakRATE_NORMAL, 0);
    g_speaking = u.id;
    g_speech_out_failed = false;
    const espeak_ERROR e = espeak_Synth(u.text.c_str(), u.text.size() + 1, 0, POS_CHARACTER, 0,
                                        espeakCHARS_UTF8, nullptr, nullptr);
    bool ok = e == EE_OK && !cancelled(u.id);
    pa_simple* out;
    {
      std::lock_guard<std::mutex> lock(g_speech_mu);
      out = g_speech_out;
    }
    int err = 0;
    if (ok) ok = out && pa_simple_drain(out, &err) == 0 && !cancelled(u.id);
    else if (out && !g_speech_out_failed) pa_simple_flush(out, &err);
    if (!ok && !cancelled(u.id)) g_speech_out_failed = true;
    // A sound server that went away: the next utterance opens a new output.
    if (g_speech_out_failed && out) {
      std::lock_guard<std::mutex> lock(g_speech_mu);
      pa_simple_free(out);
      g_speech_out = nullptr;
    }
    g_speaking = 0;
    finished_on_ui(u.id, ok);
  }
}

void finished_on_ui(uint64_t id, bool ok) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<Finished> f(static_cast<Finished*>(p));
        const auto it = g_qids.find(f->id);
        if (it != g_qids.end()) {
          sock_write_line("GOT " + it->second + " " + say_json(f->ok));
          g_qids.erase(it);
        }
        return G_SOURCE_REMOVE;
      },
      new Finished{id, ok});
}

// The engine and its voices, once; false when there is no engine.
bool speech_ready() {
  if (g_speech_tried) return g_speech_ok;
  g_speech_tried = true;
  g_speech_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, 0);
  if (g_speech_rate <= 0) {
    std::fputs("launcher: speech: eSpeak NG cannot start (no voice data?)\n", stderr);
    return false;
  }
  espeak_SetSynthCallback(on_samples);
  for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v) {
    const espeak_VOICE* voice = *v;
    if (!voice->identifier || !voice->name || !voice->languages || !voice->languages[0]) continue;
    const std::string id = voice->identifier;
    // MBROLA voices need their own program and databases.
    if (id.rfind("mb/", 0) == 0) continue;
    g_voices.push_back({id, voice->name, language_tag(voice->languages + 1)});
  }
  // Without a voice of its own the user's language speaks, or else English.
  const char* locale = setlocale(LC_MESSAGES, nullptr);
  const int d = default_voice(g_voices, locale ? locale : "");
  g_default_voice = d >= 0 ? g_voices[static_cast<size_t>(d)].id : std::string("en");
  try {
    std::thread(speaker_loop).detach();
  } catch (const std::system_error&) {
    return false;
  }
  g_speech_ok = true;
  return true;
}

}  // namespace

void do_say(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<SayReq*>(req.get());
  bool can = speech_ready();
  if (can) {
    std::lock_guard<std::mutex> lock(g_speech_mu);
    // The output went away with its server: try again for this one.
    if (!g_speech_out) g_speech_out = open_output(g_speech_rate);
    can = g_speech_out != nullptr;
  }
  // Nothing would ever finish it: a page waiting on it would wait forever.
  if (!can) {
    sock_write_line("GOT " + r->qid + " " + say_json(false));
    return;
  }
  Utterance u;
  u.id = g_next_utterance++;
  u.text = std::move(r->text);
  const int v = choose_voice(g_voices, r->voice);
  if (v >= 0) u.voice = g_voices[static_cast<size_t>(v)].id;
  u.wpm = r->rate > 0 ? words_per_minute(r->rate) : 0;
  g_qids[u.id] = r->qid;
  {
    std::lock_guard<std::mutex> lock(g_speech_mu);
    g_speech_queue.push_back(std::move(u));
  }
  g_speech_cv.notify_one();
}

void do_saystop(webview_t, std::unique_ptr<Req>) {
  for (const auto& [id, qid] : g_qids) sock_write_line("GOT " + qid + " " + say_json(false));
  g_qids.clear();
  g_speech_cancel_below = g_next_utterance;
}

void do_voices(webview_t, std::unique_ptr<Req> req) {
  auto* r = static_cast<VoicesReq*>(req.get());
  speech_ready();
  sock_write_line("GOT " + r->qid + " " + voices_json(g_voices));
}

}  // namespace kivo
