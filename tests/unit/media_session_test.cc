/*
 * Checks how media command lines become request objects and how their values are then read,
 * compared and formatted. parse_line builds the request; helpers such as read_nowplaying,
 * sound_kind and power_reason deal with the kind of value it carries. Other tests cover the way
 * back out: media key lines, bus names and JSON answers. The process's numeric locale is shared
 * state, which one test changes and puts back.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "core/reader.h"
#include "services/nowplaying.h"
#include "services/power.h"
#include "services/sound.h"
#include "services/speech.h"
#include "parse_line.h"

namespace kivo {
namespace {

// Escapes of the line are undone before the JSON is kept. A doubled backslash becomes a single
// one, so the JSON still holds its own \t escape, while a single \n turns into a real line break.
// Backslashes meant for the JSON must therefore be doubled by the sender.
TEST(NowPlaying, Lines) {
  struct Case {
    const char* line;
    const char* json;
  } cases[] = {
      {"NOWPLAYING", ""},
      {"NOWPLAYING ", ""},
      {"NOWPLAYING clear", "clear"},
      {"NOWPLAYING {\"title\":\"a\\\\tb\"}", "{\"title\":\"a\\tb\"}"},
      {"NOWPLAYING {\"title\":\"x\\ny\"}", "{\"title\":\"x\ny\"}"},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(static_cast<NowPlayingReq&>(*r).json, c.json) << c.line;
  }
  // dynamic_cast on a null pointer gives null, so this holds whether the line is rejected or
  // becomes some other request.
  EXPECT_FALSE(dynamic_cast<NowPlayingReq*>(parse_line("NOWPLAYINGX").get()));
}

// Only an empty text or the bare word clear sets the clear flag; broken JSON, an array or the
// quoted word gives a description without fields. A value of the wrong type counts as absent, so a
// duration of "200" is not read as a number. A negative elapsed is kept at this stage.
TEST(NowPlaying, Descriptions) {
  struct Case {
    const char* json;
    const char* want;  // clear|title|artist|album|duration|elapsed|playing; "-" absent
  } cases[] = {
      {"", "1|-|-|-|-|-|0"},
      {"clear", "1|-|-|-|-|-|0"},
      {R"({"title":"T","artist":"A","album":"L","duration":200,"elapsed":12.5,"playing":true})",
       "0|T|A|L|200|12.5|1"},
      {R"({"title":"T"})", "0|T|-|-|-|-|0"},  // no "playing": paused
      {R"({"title":5,"artist":["A"],"duration":"200","elapsed":null,"playing":"yes"})",
       "0|-|-|-|-|-|0"},
      {"{not json", "0|-|-|-|-|-|0"},
      {"[1,2]", "0|-|-|-|-|-|0"},
      {"\"clear\"", "0|-|-|-|-|-|0"},
      {R"({"playing":false,"elapsed":-3})", "0|-|-|-|-|-3|0"},
  };
  for (const Case& c : cases) {
    const NowPlaying np = read_nowplaying(c.json);
    auto s = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    auto n = [](const std::optional<double>& v) {
      if (!v) return std::string("-");
      char b[32];
      std::snprintf(b, sizeof b, "%g", *v);
      return std::string(b);
    };
    EXPECT_EQ(std::to_string(np.clear) + "|" + s(np.title) + "|" + s(np.artist) + "|" +
                  s(np.album) + "|" + n(np.duration) + "|" + n(np.elapsed) + "|" +
                  std::to_string(np.playing),
              c.want)
        << c.json;
  }
}

TEST(NowPlaying, TrackIdentityAndPosition) {
  const NowPlaying a = read_nowplaying(R"({"title":"T","duration":100,"elapsed":10,"playing":true})");
  const NowPlaying paused = read_nowplaying(R"({"title":"T","duration":100,"elapsed":50})");
  const NowPlaying b = read_nowplaying(R"({"title":"U","duration":100})");
  EXPECT_TRUE(same_track(a, paused));  // pausing or seeking is the same track
  EXPECT_FALSE(same_track(a, b));
  EXPECT_DOUBLE_EQ(position_after(a, 5), 15);
  EXPECT_DOUBLE_EQ(position_after(a, 500), 100);   // not past the end
  EXPECT_DOUBLE_EQ(position_after(paused, 5), 50);  // paused: it stays
  // With no duration there is no upper limit, but the lower one holds: -4 becomes 0.
  EXPECT_DOUBLE_EQ(position_after(read_nowplaying(R"({"elapsed":-4})"), 0), 0);
  // The new elapsed is held against the position predicted from the old state. Playing from 10 for
  // 5 seconds predicts 15, so 15.5 is within tolerance while 60 and 2 are jumps. A paused track
  // predicts 10 however long it waits, and after a clear there is no earlier position to jump
  // from.
  struct Jump {
    const char* prev;
    double since;
    const char* next;
    bool jumped;
  } jumps[] = {
      {R"({"title":"T","elapsed":10,"playing":true})", 5, R"({"title":"T","elapsed":15.5})", false},
      {R"({"title":"T","elapsed":10,"playing":true})", 5, R"({"title":"T","elapsed":60})", true},
      {R"({"title":"T","elapsed":10,"playing":true})", 5, R"({"title":"T","elapsed":2})", true},
      {R"({"title":"T","elapsed":10})", 5, R"({"title":"T","elapsed":10,"playing":true})", false},
      {R"({"title":"T","elapsed":10})", 5, R"({"title":"U","elapsed":90})", false},  // a new track
      {"clear", 5, R"({"title":"T","elapsed":90})", false},
  };
  for (const Jump& j : jumps)
    EXPECT_EQ(jumped(read_nowplaying(j.prev), j.since, read_nowplaying(j.next)), j.jumped) << j.next;
  // 12.3456 seconds are 12345600 microseconds. Negative input gives 0 and huge input the largest
  // value, since converting an out-of-range double to an integer is undefined in C++.
  EXPECT_EQ(to_micros(12.3456), 12345600);
  EXPECT_EQ(to_micros(-1), 0);
  EXPECT_EQ(to_micros(1e300), INT64_MAX);
}

TEST(NowPlaying, MediaKeyLines) {
  EXPECT_EQ(mediakey_line(MediaKey::Play), "MEDIAKEY play");
  EXPECT_EQ(mediakey_line(MediaKey::Pause), "MEDIAKEY pause");
  EXPECT_EQ(mediakey_line(MediaKey::Toggle), "MEDIAKEY toggle");
  EXPECT_EQ(mediakey_line(MediaKey::Next), "MEDIAKEY next");
  EXPECT_EQ(mediakey_line(MediaKey::Previous), "MEDIAKEY previous");
  // A user's locale with a decimal comma changes nothing.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the string the pointer refers
  // to.
  const std::string saved = old ? old : "C";
  // Where this locale is not installed, setlocale returns null and the old one stays in force for
  // the rows below.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  struct Case {
    double s;
    const char* line;
  } cases[] = {
      {12.3456, "MEDIAKEY seek\t12.346"}, {0, "MEDIAKEY seek\t0.000"},
      {-2, "MEDIAKEY seek\t0.000"},       {59.9996, "MEDIAKEY seek\t60.000"},
      {3600.5, "MEDIAKEY seek\t3600.500"},
  };
  // Seconds are rounded to three decimals, so 59.9996 gives 60.000, and negative ones become 0. An
  // ASSERT here could leave the test before the locale is restored.
  for (const Case& c : cases) EXPECT_EQ(mediakey_seek_line(c.s), c.line) << c.s;
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// Each part between dots must be a legal D-Bus name element: other characters become "_", a
// leading digit gets "_" in front, and empty parts are dropped. The replacement works on bytes, so
// the two-byte é turns into two underscores. If nothing is left, "kivojs" stands in.
TEST(NowPlaying, BusNames) {
  struct Case {
    const char* id;
    long instance;
    const char* name;
  } cases[] = {
      {"org.example.Player", 0, "org.mpris.MediaPlayer2.org.example.Player"},
      {"org.example.Player", 4242, "org.mpris.MediaPlayer2.org.example.Player.instance4242"},
      {"app.kivo.My Player", 0, "org.mpris.MediaPlayer2.app.kivo.My_Player"},
      {"com.3d.Viewer", 0, "org.mpris.MediaPlayer2.com._3d.Viewer"},
      {"a..b.", 0, "org.mpris.MediaPlayer2.a.b"},
      {"", 0, "org.mpris.MediaPlayer2.kivojs"},
      {"...", 7, "org.mpris.MediaPlayer2.kivojs.instance7"},
      {"caf\xc3\xa9.x-y_z", 0, "org.mpris.MediaPlayer2.caf__.x-y_z"},
  };
  for (const Case& c : cases) EXPECT_EQ(mpris_bus_name(c.id, c.instance), c.name) << c.id;
  // The 23-character prefix and 300 letters make 323, over the 255 that D-Bus allows, so the
  // fallback is used instead of a cut name.
  EXPECT_EQ(mpris_bus_name(std::string(300, 'a')), "org.mpris.MediaPlayer2.kivojs");
}

// Text, voice and rate are parted by real tabs, and escapes are undone after the split, so the \t
// inside q2's text does not end it. A rate that is no usable number, such as "fast" or "nan",
// becomes 0. Empty text after the space still parses; a missing space does not.
TEST(Speech, Lines) {
  struct Case {
    const char* line;
    bool parsed;
    const char* qid;
    const char* text;
    const char* voice;
    double rate;
  } cases[] = {
      {"SAY q1 Hello", true, "q1", "Hello", "", 0},
      {"SAY q1 Hello there\ten-AU\t0.5", true, "q1", "Hello there", "en-AU", 0.5},
      {"SAY q2 a\\tb\\nc\tgmw/en-US\tfast", true, "q2", "a\tb\nc", "gmw/en-US", 0},
      {"SAY q3 \t\t1.25", true, "q3", "", "", 1.25},
      {"SAY q4 x\t\tnan", true, "q4", "x", "", 0},
      {"SAY q5", false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    auto* s = dynamic_cast<SayReq*>(r.get());
    ASSERT_EQ(s != nullptr, c.parsed) << c.line;
    if (!s) continue;
    EXPECT_EQ(s->qid, c.qid);
    EXPECT_EQ(s->text, c.text);
    EXPECT_EQ(s->voice, c.voice);
    EXPECT_DOUBLE_EQ(s->rate, c.rate) << c.line;
  }
  auto v = parse_line("VOICES q9");
  ASSERT_TRUE(dynamic_cast<VoicesReq*>(v.get()));
  EXPECT_EQ(static_cast<VoicesReq&>(*v).qid, "q9");
  // SAYSTOP has to be the whole line, so a trailing word leaves no match.
  const KeywordRow* stop = match_command("SAYSTOP", BlockState{});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->cmd, Cmd::SayStop);
  EXPECT_FALSE(match_command("SAYSTOP now", BlockState{}));
}

// The result is an index into the list, or -1 for no match. No voice here has the bare tag "en",
// so that wish takes the first regional one, en-GB. It does not work the other way: "en-AU" is not
// widened to another kind of English.
TEST(Speech, VoiceChoice) {
  const std::vector<Voice> voices = {
      {"gmw/en", "English_(Great_Britain)", "en-GB"},
      {"gmw/en-US", "English_(America)", "en-US"},
      {"roa/fr", "French", "fr-FR"},
      {"gmw/de", "German", "de"},
  };
  struct Case {
    const char* wanted;
    int index;
  } cases[] = {
      {"", -1},
      {"gmw/en-US", 1},  // by identifier
      {"GMW/EN_us", 1},  // case and "_" do not matter
      {"en-US", 1},      // by language
      {"en_us", 1},
      {"fr-fr", 2},
      {"fr", 2},      // a bare language: its first regional voice
      {"de", 3},      // ... or the voice of the bare language
      {"en", 0},
      {"en-AU", -1},  // no voice for it: the default
      {"xx", -1},
      {"gmw", -1},    // a family is not a voice
  };
  for (const Case& c : cases) EXPECT_EQ(choose_voice(voices, c.wanted), c.index) << c.wanted;
}

// Unlike choose_voice, a locale does fall back on its language, so en_AU gives 0 where "en-AU"
// gave -1 above. Encoding and modifier are ignored: de_AT.UTF-8@euro finds no de-AT and takes de.
TEST(Speech, DefaultVoiceFollowsTheLocale) {
  const std::vector<Voice> voices = {
      {"gmw/en", "English", "en-GB"}, {"gmw/en-US", "English (America)", "en-US"},
      {"gmw/de", "German", "de"}, {"roa/pt", "Portuguese", "pt-PT"}, {"roa/pt-BR", "Portuguese (Brazil)", "pt-BR"},
  };
  struct Case {
    const char* locale;
    int index;
  } cases[] = {
      {"en_US.UTF-8", 1}, {"en_GB.UTF-8", 0}, {"en_AU.UTF-8", 0},  // the language's first voice
      {"de_AT.UTF-8@euro", 2}, {"pt_BR", 4}, {"pt_PT.UTF-8", 3}, {"C", -1}, {"C.UTF-8", -1},
      {"POSIX", -1}, {"", -1}, {"xx_YY.UTF-8", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(default_voice(voices, c.locale), c.index) << c.locale;
}

// Two straight lines meet at 0.5: from 80 to 175 below it and from 175 to 450 above. A rate of
// 0.25 gives 127.5 and 0.75 gives 312.5, both rounded up; rates outside 0 to 1 are clamped.
TEST(Speech, RateMap) {
  struct Case {
    double rate;
    int wpm;
  } cases[] = {
      {-1, 80}, {0, 80}, {0.25, 128}, {0.5, 175}, {0.75, 313}, {1, 450}, {7, 450},
      {0.1, 99}, {0.9, 395},
  };
  for (const Case& c : cases) EXPECT_EQ(words_per_minute(c.rate), c.wpm) << c.rate;
}

// A two-letter second part is a region and goes to upper case, while "029", "latn" and "scotland"
// stay as they are. An underscore becomes a hyphen.
TEST(Speech, VoiceList) {
  struct Case {
    const char* code;
    const char* tag;
  } cases[] = {
      {"en-us", "en-US"}, {"en", "en"}, {"en-029", "en-029"}, {"en-gb-scotland", "en-GB-scotland"},
      {"pt_br", "pt-BR"}, {"cmn-latn-pinyin", "cmn-latn-pinyin"}, {"EN-US", "en-US"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(language_tag(c.code), c.tag) << c.code;
  EXPECT_EQ(voices_json({}), "{\"ok\":true,\"voices\":[]}");
  EXPECT_EQ(voices_json({{"gmw/en-US", "English \"A\"", "en-US"}, {"x", "Y", "z"}}),
            "{\"ok\":true,\"voices\":[{\"id\":\"gmw/en-US\",\"name\":\"English \\\"A\\\"\","
            "\"lang\":\"en-US\",\"quality\":\"default\"},{\"id\":\"x\",\"name\":\"Y\",\"lang\":"
            "\"z\",\"quality\":\"default\"}]}");
}

// An empty target means the beep and a leading slash means a file. "rel/path.wav" is taken as a
// name, since a slash further in does not count.
TEST(Sound, LinesAndKinds) {
  struct Case {
    const char* line;
    const char* qid;
    const char* target;
    SoundKind kind;
  } cases[] = {
      {"SOUND q1", "q1", "", SoundKind::Beep},
      {"SOUND q1 ", "q1", "", SoundKind::Beep},
      {"SOUND q2 bell", "q2", "bell", SoundKind::Name},
      {"SOUND q3 /tmp/a b.wav", "q3", "/tmp/a b.wav", SoundKind::File},
      {"SOUND q4 /tmp/x\\\\y.ogg", "q4", "/tmp/x\\y.ogg", SoundKind::File},
      {"SOUND q5 rel/path.wav", "q5", "rel/path.wav", SoundKind::Name},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    auto* s = dynamic_cast<SoundReq*>(r.get());
    ASSERT_TRUE(s) << c.line;
    EXPECT_EQ(s->qid, c.qid);
    EXPECT_EQ(s->target, c.target);
    EXPECT_EQ(sound_kind(s->target), c.kind) << c.line;
  }
  // The explicit length of 16 is needed because the literal holds zero bytes, where std::string
  // would otherwise stop. RIFF alone is not enough, as the case below shows.
  EXPECT_TRUE(decodes_natively(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)));
  EXPECT_TRUE(decodes_natively("OggS\0\x02"));
  EXPECT_FALSE(decodes_natively("ID3\x04"));
  EXPECT_FALSE(decodes_natively("RIFF"));
  EXPECT_FALSE(decodes_natively(""));
}

// Fields left out read as false or empty. A misspelt word such as "ON" still makes a valid
// request, with on false, whereas a line with nothing after the qid is no request.
TEST(Power, Lines) {
  struct Case {
    const char* line;
    bool parsed;
    bool on, display;
    const char* reason;
  } cases[] = {
      {"POWER q1 on\t1\tExporting", true, true, true, "Exporting"},
      {"POWER q1 on\t0\t", true, true, false, ""},
      {"POWER q1 on", true, true, false, ""},
      {"POWER q1 off\t1\tx", true, false, true, "x"},
      {"POWER q1 ON\t1", true, false, true, ""},      // exactly "on"
      {"POWER q1 on\ttrue\ta\\tb", true, true, false, "a\tb"},  // exactly "1"
      {"POWER q1", false, false, false, ""},
  };
  for (const Case& c : cases) {
    auto r = parse_line(c.line);
    auto* p = dynamic_cast<PowerReq*>(r.get());
    ASSERT_EQ(p != nullptr, c.parsed) << c.line;
    if (!p) continue;
    EXPECT_EQ(p->qid, "q1");
    EXPECT_EQ(p->on, c.on) << c.line;
    EXPECT_EQ(p->display, c.display) << c.line;
    EXPECT_EQ(p->reason, c.reason) << c.line;
  }
  EXPECT_EQ(power_reason(""), "kivojs app");
  EXPECT_EQ(power_reason("Backing up"), "Backing up");
  EXPECT_EQ(power_json(false, false), "{\"ok\":false,\"active\":false}");
  EXPECT_EQ(power_json(true, true), "{\"ok\":true,\"active\":true}");
}

}  // namespace
}  // namespace kivo
