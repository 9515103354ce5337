// Staying awake against logind and a screen saver mocked by
// python3-dbusmock, each on a bus of the test's own; speech and sounds
// heard on a PulseAudio server of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <cmath>
#include <atomic>
#include <mutex>

#include "desktop_needs.h"
#include "fixture.h"
#include "services_fixture.h"
#include "sound_server.h"

namespace kivo::test {
namespace {

// Fixture for the POWER command. The backend is given two private buses: logind() puts its mock on
// the system one and screensaver() on the session one. Each test chooses which mocks exist, and
// whether before or after start().
class Power : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_NEED(path_exists("/usr/bin/dbus-daemon"), "dbus-daemon");
    KIVO_NEED(path_exists("/usr/lib/python3/dist-packages/dbusmock"), "python3-dbusmock");
    session = std::make_unique<PrivateBus>(b.dir());
    // The system bus gets a subdirectory, so it does not share b.dir() itself with the session
    // bus.
    const std::string sysdir = b.dir() + "/system";
    std::filesystem::create_directories(sysdir);
    system = std::make_unique<PrivateBus>(sysdir);
    ASSERT_FALSE(session->address().empty());
    ASSERT_FALSE(system->address().empty());
    env = session->env();
    // D-Bus clients look for the system bus at this address, so the backend finds the mocked
    // logind and not the machine's own.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = system->address();
  }

  void logind() {
    login = system->mock({"-l", b.dir() + "/logind.log", "--template", "logind"});
    ASSERT_TRUE(system->wait_name("org.freedesktop.login1"));
  }
  void screensaver() {
    ss_log = b.dir() + "/screensaver.log";
    saver = session->mock({"-l", ss_log, "org.freedesktop.ScreenSaver",
                           "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"});
    ASSERT_TRUE(session->wait_name("org.freedesktop.ScreenSaver"));
    // Each row is a method's name, input signature, output signature and Python body. Inhibit
    // returns the cookie 7, which must come back as "UnInhibit 7" when the backend lets go.
    for (const auto& m : {std::vector<std::string>{"Inhibit", "ss", "u", "ret = 7"},
                          std::vector<std::string>{"UnInhibit", "u", "", ""}})
      ASSERT_TRUE(session->gdbus({"call", "--session", "--dest", "org.freedesktop.ScreenSaver",
                                  "--object-path", "/org/freedesktop/ScreenSaver", "--method",
                                  "org.freedesktop.DBus.Mock.AddMethod",
                                  "org.freedesktop.ScreenSaver", m[0], m[1], m[2], m[3]}));
  }
  void start() {
    Env e = env;
    e["KIVOJS_APP_ID"] = "org.example.Awake";
    ASSERT_TRUE(b.start(page_path("hello.html"), {"Awake"}, e));
  }

  // logind's inhibitors, as "what|who|why|mode" lines.
  std::vector<std::string> inhibitors() {
    // The mock sits on the system bus, yet the call says --session: the PrivateBus object decides
    // which bus is asked, not the flag.
    auto out = system->gdbus({"call", "--session", "--dest", "org.freedesktop.login1",
                              "--object-path", "/org/freedesktop/login1", "--method",
                              "org.freedesktop.login1.Manager.ListInhibitors"});
    std::vector<std::string> v;
    // A failed call must not look like an empty list, or inhibitors_become({}) would succeed with
    // logind not answering.
    if (!out) return {"<no answer>"};
    // Takes the four leading strings of each row and leaves the numbers after them. "('idle',
    // 'Awake', 'Presenting', 'block', ..." becomes "idle|Awake|Presenting|block". A string with an
    // apostrophe would not match, since GVariant prints it in double quotes.
    const std::regex row(R"(\('([^']*)', '([^']*)', '([^']*)', '([^']*)', )");
    for (std::sregex_iterator it(out->begin(), out->end(), row), end; it != end; ++it)
      v.push_back((*it)[1].str() + "|" + (*it)[2].str() + "|" + (*it)[3].str() + "|" +
                  (*it)[4].str());
    return v;
  }
  // Waits until logind holds these (a released descriptor reaches it
  // after the reply).
  std::vector<std::string> inhibitors_become(const std::vector<std::string>& want) {
    std::vector<std::string> last;
    // The predicate stores each list it reads, so after a timeout the caller's EXPECT_EQ shows
    // what logind really held.
    poll_until([&] { return (last = inhibitors()) == want; }, 10s);
    return last;
  }
  std::string saver_calls() {
    std::ifstream in(ss_log);
    std::string text(std::istreambuf_iterator<char>(in), {}), out;
    // Drops the time before each logged call and keeps only the two methods of interest: "12.345
    // UnInhibit 7" gives "UnInhibit 7;". With no log file the result is empty.
    const std::regex call(R"(\d+\.\d+ ((Un)?Inhibit[^\n]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
      out += (*it)[1].str() + ";";
    return out;
  }
  std::string power(const std::string& qid, const std::string& fields) {
    b.send("POWER " + qid + " " + fields);
    return got(b, qid);
  }

  // Members are destroyed in reverse order: the mocks go before their buses, and the backend,
  // whose directory the buses were given, goes last.
  Backend b;
  std::unique_ptr<PrivateBus> session, system;
  Process login, saver;
  std::string ss_log;
  Env env;
};

TEST_F(Power, OneInhibitorAtATime) {
  logind();
  screensaver();
  start();
  const std::string held = R"({"ok":true,"active":true})";
  EXPECT_EQ(power("p1", "on\t0\tExporting video"), held);
  EXPECT_EQ(inhibitors_become({"idle|Awake|Exporting video|block"}),
            std::vector<std::string>{"idle|Awake|Exporting video|block"});
  // The second "on" replaces the first; an empty reason has a name.
  EXPECT_EQ(power("p2", "on\t0\t"), held);
  // The whole list is compared, so a first inhibitor left behind would show up as a second row.
  EXPECT_EQ(inhibitors_become({"idle|Awake|kivojs app|block"}),
            std::vector<std::string>{"idle|Awake|kivojs app|block"});
  EXPECT_EQ(saver_calls(), "");  // the display was not asked for
  EXPECT_EQ(power("p3", "off\t0\t"), R"({"ok":true,"active":false})");
  EXPECT_EQ(inhibitors_become({}), std::vector<std::string>{});
  // With the display, the screen saver too; "off" lets both go.
  EXPECT_EQ(power("p4", "on\t1\tPresenting"), held);
  EXPECT_EQ(inhibitors_become({"idle|Awake|Presenting|block"}),
            std::vector<std::string>{"idle|Awake|Presenting|block"});
  EXPECT_EQ(power("p5", "off\t1\t"), R"({"ok":true,"active":false})");
  EXPECT_EQ(inhibitors_become({}), std::vector<std::string>{});
  // The reply to "off" does not prove that the mock has logged UnInhibit yet. Without this wait
  // the exact comparison below could read the log too early.
  ASSERT_TRUE(poll_until([&] { return saver_calls().find("UnInhibit") != std::string::npos; }, 10s));
  EXPECT_EQ(saver_calls(), "Inhibit \"Awake\" \"Presenting\";UnInhibit 7;");
}

TEST_F(Power, NothingHeldWithoutTheServices) {
  start();  // neither logind nor a screen saver
  EXPECT_EQ(power("p1", "on\t0\tx"), R"({"ok":false,"active":false})");
  EXPECT_EQ(power("p2", "off\t0\tx"), R"({"ok":true,"active":false})");
  // logind without a screen saver: the display cannot be kept awake, and
  // the half taken is let go.
  logind();
  EXPECT_EQ(power("p3", "on\t1\tx"), R"({"ok":false,"active":false})");
  EXPECT_EQ(inhibitors_become({}), std::vector<std::string>{});
  // The same kind of request failed as p1. It works now without a restart of the backend, although
  // logind appeared only after the backend did.
  EXPECT_EQ(power("p4", "on\t0\tx"), R"({"ok":true,"active":true})");
  b.send("POWER p5");  // no space: dropped
  EXPECT_EQ(power("p6", "on\t0\ty"), R"({"ok":true,"active":true})");
  EXPECT_EQ(inhibitors_become({"idle|Awake|y|block"}), std::vector<std::string>{"idle|Awake|y|block"});
}

// The app's Now Playing as the desktop's media controls see it, on a
// session bus of the test's own.
class NowPlaying : public ::testing::Test {
 protected:
  // The MPRIS prefix followed by the KIVOJS_APP_ID set in SetUp; the two must be changed together.
  static constexpr const char* kName = "org.mpris.MediaPlayer2.org.example.Player";

  void SetUp() override {
    KIVO_NEED(path_exists("/usr/bin/dbus-daemon"), "dbus-daemon");
    bus = std::make_unique<PrivateBus>(b.dir());
    ASSERT_FALSE(bus->address().empty());
    env = bus->env();
    env["KIVOJS_APP_ID"] = "org.example.Player";
  }
  void start() { ASSERT_TRUE(b.start(page_path("hello.html"), {"Player"}, env)); }

  std::string prop(const std::string& name, const std::string& iface = "org.mpris.MediaPlayer2.Player") {
    auto out = bus->gdbus({"call", "--session", "--dest", player, "--object-path",
                           "/org/mpris/MediaPlayer2", "--method", "org.freedesktop.DBus.Properties.Get",
                           iface, name});
    if (!out) return "<no answer>";
    std::string s = *out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Polls until the property reads `want`; gives what it read last.
  std::string prop_becomes(const std::string& name, const std::string& want) {
    std::string last;
    poll_until([&] { return (last = prop(name)) == want; }, 10s);
    return last;
  }
  void call(const std::string& method, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"call", "--session", "--dest", player, "--object-path",
                                  "/org/mpris/MediaPlayer2", "--method",
                                  "org.mpris.MediaPlayer2.Player." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(bus->gdbus(argv)) << method;
  }
  std::string next_key() {
    while (auto line = b.read_line())
      if (line->rfind("MEDIAKEY", 0) == 0) return *line;
    return "<nothing>";
  }
  // The position in microseconds, or -1 if there is none to read. For "(<int64 10000000>,)" the
  // number starts 6 characters after the match and atoll stops at the ">", giving 10 s.
  int64_t position() {
    const std::string p = prop("Position");  // (<int64 N>,)
    const size_t at = p.find("int64 ");
    return at == std::string::npos ? -1 : std::atoll(p.c_str() + at + 6);
  }

  Backend b;
  std::unique_ptr<PrivateBus> bus;
  Env env;
  std::string player = kName;
};

TEST_F(NowPlaying, PublishedToTheBusAndItsKeysReachTheBackend) {
  start();
  b.send("NOWPLAYING {\"title\":\"Song\",\"artist\":\"Band\",\"album\":\"LP\","
         "\"duration\":200,\"elapsed\":10}");
  ASSERT_TRUE(bus->wait_name(kName));
  // Without "playing": paused, at the normal rate (the bus allows no 0).
  EXPECT_EQ(prop_becomes("PlaybackStatus", "(<'Paused'>,)"), "(<'Paused'>,)");
  EXPECT_EQ(prop("Rate"), "(<1.0>,)");
  EXPECT_EQ(prop("Metadata"),
            "(<{'mpris:trackid': <objectpath '/app/kivojs/track/1'>, 'xesam:title': <'Song'>, "
            "'xesam:artist': <['Band']>, 'xesam:album': <'LP'>, 'mpris:length': <int64 200000000>}>,)");
  EXPECT_EQ(position(), 10000000);
  EXPECT_EQ(prop("Identity", "org.mpris.MediaPlayer2"), "(<'Player'>,)");

  // The desktop hears of the change without asking.
  const std::string signals = b.dir() + "/signals";
  // The monitor has to be listening before the next NOWPLAYING, or its signal is missed. stdbuf
  // makes each line reach the file at once, and exec leaves no shell between the Process and the
  // monitor.
  Process monitor({"/bin/sh", "-c",
                   "exec stdbuf -oL dbus-monitor --session "
                   "\"type=signal,interface=org.freedesktop.DBus.Properties\" "
                   "\"type=signal,interface=org.mpris.MediaPlayer2.Player\" > " + signals},
                  bus->env());
  // Listening once the bus has made it a monitor (it loses its own name).
  ASSERT_TRUE(poll_until([&] {
    std::ifstream in(signals);
    return std::string(std::istreambuf_iterator<char>(in), {}).find("member=NameLost") !=
           std::string::npos;
  }, 10s));
  b.send("NOWPLAYING {\"title\":\"Song\",\"artist\":\"Band\",\"album\":\"LP\","
         "\"duration\":200,\"elapsed\":10,\"playing\":true}");
  EXPECT_EQ(prop_becomes("PlaybackStatus", "(<'Playing'>,)"), "(<'Playing'>,)");
  EXPECT_TRUE(poll_until([&] {
    std::ifstream in(signals);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const size_t at = text.find("path=/org/mpris/MediaPlayer2; interface=org.freedesktop.DBus.Properties; "
                                "member=PropertiesChanged");
    return at != std::string::npos &&
           text.find("string \"org.mpris.MediaPlayer2.Player\"", at) != std::string::npos &&
           text.find("string \"Playing\"", at) != std::string::npos;
  }, 10s));
  // No further NOWPLAYING is sent meanwhile, so a position beyond the 10 s given must come from
  // the backend counting on while it plays.
  EXPECT_TRUE(poll_until([&] { return position() > 10000000; }, 10s)) << position();
  // Same track: same id. Moved by the app: the desktop hears of the jump.
  EXPECT_NE(prop("Metadata").find("'/app/kivojs/track/1'"), std::string::npos);
  b.send("NOWPLAYING {\"title\":\"Song\",\"artist\":\"Band\",\"album\":\"LP\","
         "\"duration\":200,\"elapsed\":120,\"playing\":true}");
  EXPECT_TRUE(poll_until([&] {
    std::ifstream in(signals);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const size_t at = text.find("interface=org.mpris.MediaPlayer2.Player; member=Seeked");
    // Only the leading digits are matched: 120 s is 120000000 microseconds, and playback may have
    // moved it on slightly by the time the signal is sent.
    return at != std::string::npos && text.find("int64 120", at) != std::string::npos;
  }, 10s));

  // A bus method with its arguments and the line the backend must then write. Stop is reported as
  // pause. SetPosition takes microseconds and the line gives seconds to three places: 12345600 is
  // 12.3456 s, written 12.346.
  struct Case {
    std::string method;
    std::vector<std::string> args;
    const char* key;
  } cases[] = {
      {"PlayPause", {}, "MEDIAKEY toggle"},
      {"Next", {}, "MEDIAKEY next"},
      {"Previous", {}, "MEDIAKEY previous"},
      {"Play", {}, "MEDIAKEY play"},
      {"Pause", {}, "MEDIAKEY pause"},
      {"Stop", {}, "MEDIAKEY pause"},
      {"SetPosition", {"/app/kivojs/track/1", "12345600"}, "MEDIAKEY seek\t12.346"},
  };
  for (const Case& c : cases) {
    call(c.method, c.args);
    EXPECT_EQ(next_key(), c.key) << c.method;
  }

  // A new track gets a new id; a stale id's position request is ignored.
  b.send("NOWPLAYING {\"title\":\"Other\",\"elapsed\":30}");
  // The status was Playing until now, so reading Paused also proves that the new description has
  // arrived and the metadata can be read once, without polling.
  EXPECT_EQ(prop_becomes("PlaybackStatus", "(<'Paused'>,)"), "(<'Paused'>,)");
  EXPECT_EQ(prop("Metadata"),
            "(<{'mpris:trackid': <objectpath '/app/kivojs/track/2'>, 'xesam:title': <'Other'>}>,)");
  // If this stale request were obeyed, "seek 1.000" would come out first and the check for 35.000
  // (30 s plus 5 s) would fail.
  call("SetPosition", {"/app/kivojs/track/1", "1000000"});
  call("Seek", {"5000000"});  // relative to the paused position
  EXPECT_EQ(next_key(), "MEDIAKEY seek\t35.000");
  // The "--" keeps gdbus from taking the negative number for an option. Going back 99 s from 30 s
  // would end before the start, so the target is held at 0.
  call("Seek", {"--", "-99000000"});
  EXPECT_EQ(next_key(), "MEDIAKEY seek\t0.000");

  // Bad JSON: paused, nothing known.
  b.send("NOWPLAYING {\"title\":");
  // The status is Paused before and after the bad line, so only the metadata can show that the
  // line was handled.
  EXPECT_EQ(prop_becomes("Metadata", "(<@a{sv} {}>,)"), "(<@a{sv} {}>,)");
  EXPECT_EQ(prop("PlaybackStatus"), "(<'Paused'>,)");

  // Cleared: stopped, no metadata; the keys still come.
  b.send("NOWPLAYING clear");
  EXPECT_EQ(prop_becomes("PlaybackStatus", "(<'Stopped'>,)"), "(<'Stopped'>,)");
  EXPECT_EQ(prop("Metadata"), "(<@a{sv} {}>,)");
  call("Next");
  EXPECT_EQ(next_key(), "MEDIAKEY next");
  // A line with no argument at all gets no reply; the key that follows shows that the player still
  // works after it.
  b.send("NOWPLAYING");
  call("PlayPause");
  EXPECT_EQ(next_key(), "MEDIAKEY toggle");
}

TEST_F(NowPlaying, ASecondCopyOfTheAppTakesItsOwnName) {
  // Something else holds the app's name already.
  Process other = bus->mock({kName, "/x", "org.example.X"});
  // The other owner must have the name before the backend starts, or the backend could get it
  // first and would need no suffix.
  ASSERT_TRUE(bus->wait_name(kName));
  start();
  // Nothing is published before the first description.
  player = std::string(kName) + ".instance" + std::to_string(b.launcher().pid());
  b.send("NOWPLAYING {\"title\":\"Mine\",\"playing\":true}");
  ASSERT_TRUE(bus->wait_name(player));
  EXPECT_EQ(prop("PlaybackStatus"), "(<'Playing'>,)");
}

TEST(NowPlayingWithoutBus, NothingBreaks) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {},
                      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + b.dir() + "/no-bus"}}));
  // The NOWPLAYING lines have no replies. SOUND is last because its answer shows that the backend
  // got past them all without a bus.
  b.send_raw("NOWPLAYING {\"title\":\"x\",\"playing\":true}\nNOWPLAYING clear\n"
             "NOWPLAYING {\"title\":\"y\"}\nSOUND q1 /nothing-here\n");
  EXPECT_EQ(got(b, "q1"), R"({"ok":false})");
  b.send("QUIT");
  EXPECT_EQ(b.wait_exit(), 0);
}

// What the null sink plays, as the loudest sample of each 10 ms, from the
// moment it is made until it goes.
class Recorder {
 public:
  explicit Recorder(const std::string& server) {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, kRate, 2};
    pa_buffer_attr attr;
    // All bits set is PulseAudio's way of saying "server default" for a buffer field; only
    // fragsize is then chosen here.
    std::memset(&attr, 0xff, sizeof attr);
    // 10 ms of sound in bytes: a frame is two channels of 4-byte floats, so 8 bytes. A rate of
    // 48000 would give 480 frames, or 3840 bytes.
    attr.fragsize = kRate / 100 * 8;
    int err = 0;
    s_ = pa_simple_new(server.c_str(), "kivo test", PA_STREAM_RECORD, "kivo_sink.monitor", "check",
                       &ss, nullptr, &attr, &err);
    // Started in the body, when every member exists: thread_ is declared before stop_, mu_ and
    // peaks_, which loop() uses. Without a connection no thread runs, hence the joinable() check
    // in the destructor.
    if (s_) thread_ = std::thread([this] { loop(); });
  }
  ~Recorder() {
    // The order matters: the thread may be inside pa_simple_read, so the stream can be freed only
    // after the join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (s_) pa_simple_free(s_);
  }
  bool ok() const { return s_ != nullptr; }
  // A point in the recording.
  size_t mark() {
    std::lock_guard<std::mutex> lock(mu_);
    return peaks_.size();
  }
  // The loudest sample between two marks (to now when `to` is 0).
  float peak(size_t from, size_t to = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    // Marks count entries of 10 ms each. An end beyond the recording is cut back to what exists,
    // and an empty range gives 0, which reads as silence.
    if (!to || to > peaks_.size()) to = peaks_.size();
    float p = 0;
    for (size_t i = from; i < to; ++i) p = std::max(p, peaks_[i]);
    return p;
  }

 private:
  void loop() {
    std::vector<float> buf(kRate / 100 * 2);
    int err = 0;
    while (!stop_ && pa_simple_read(s_, buf.data(), buf.size() * 4, &err) >= 0) {
      float p = 0;
      for (float v : buf) p = std::max(p, std::fabs(v));
      // Locked only after the blocking read, so mark() and peak() never wait for sound to arrive.
      std::lock_guard<std::mutex> lock(mu_);
      peaks_.push_back(p);
    }
  }
  pa_simple* s_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<float> peaks_;
};

// The level above which a recording counts as more than silence, on a scale where full volume is
// 1. For comparison, the tones of write_wav peak at 16000/32768, about 0.49.
constexpr float kHeard = 0.01f;

// A 16-bit mono WAV file of a sine tone.
void write_wav(const std::string& path, double freq, double seconds, int rate = 44100) {
  const uint32_t n = static_cast<uint32_t>(seconds * rate);
  std::string d;
  auto u32 = [&d](uint32_t v) { for (int i = 0; i < 4; ++i) d += static_cast<char>(v >> (8 * i)); };
  auto u16 = [&d](uint16_t v) { d += static_cast<char>(v); d += static_cast<char>(v >> 8); };
  d += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8, plus 2 bytes a
  // sample. One second at 44100 Hz has 88200 bytes of data and the size 88236.
  u32(36 + n * 2);
  d += "WAVEfmt ";
  u32(16); u16(1); u16(1); u32(static_cast<uint32_t>(rate)); u32(static_cast<uint32_t>(rate) * 2);
  u16(2); u16(16);
  d += "data";
  u32(n * 2);
  for (uint32_t i = 0; i < n; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(16000 * std::sin(2 * M_PI * freq * i / rate))));
  write_file(path, d);
}

class Sounds : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_NEED(path_exists("/usr/bin/pulseaudio"), "pulseaudio");
    sound = std::make_unique<SoundServer>();
    KIVO_NEED(sound->ok(), "a PulseAudio server of the test's own");
    // The backend is passed no server address here, so the sound server has to be up before it
    // starts.
    ASSERT_TRUE(b.start(page_path("hello.html"), {"Speaker"}));
    rec = std::make_unique<Recorder>(sound->server());
    ASSERT_TRUE(rec->ok());
  }
  // The next "GOT" of any query.
  std::string next_got() {
    // Speech is answered only once it has been spoken, hence the long wait. Taking whichever
    // answer comes next lets the tests check the order of answers too.
    while (auto line = b.read_line(30s))
      if (line->rfind("GOT ", 0) == 0) return line->substr(4);
    return "<nothing>";
  }

  // Destroyed last, after the recorder and the backend, which both use the server.
  std::unique_ptr<SoundServer> sound;
  Backend b;
  std::unique_ptr<Recorder> rec;
};

TEST_F(Sounds, TwoUtterancesHeardInTurnEachAnsweredWhenDone) {
  const size_t m0 = rec->mark();
  b.send_raw("SAY a Hello there. This is the first one.\t\t0.7\n"
             "SAY b And here comes the second.\ten-US\n");
  EXPECT_EQ(next_got(), R"(a {"ok":true})");
  // The answer to "a" is the border between the two utterances: sound before this mark is credited
  // to the first, sound after it to the second.
  const size_t m1 = rec->mark();
  EXPECT_GT(rec->peak(m0, m1), kHeard);
  EXPECT_EQ(next_got(), R"(b {"ok":true})");
  EXPECT_GT(rec->peak(m1), kHeard);
}

TEST_F(Sounds, StoppingAnswersEveryQueuedUtteranceOnce) {
  const std::string talk = "This sentence is long enough to still be spoken when the stop comes, "
                           "and then it goes on for a while longer, and longer still.";
  // Sent in one write, so that the stop arrives while "c" is still being spoken and "d" is
  // waiting.
  b.send_raw("SAY c " + talk + "\nSAY d " + talk + "\nSAYSTOP\n");
  EXPECT_EQ(next_got(), R"(c {"ok":false})");
  EXPECT_EQ(next_got(), R"(d {"ok":false})");
  // The next one is spoken, and no late answer to the others comes first.
  b.send("SAY e Done.");
  EXPECT_EQ(next_got(), R"(e {"ok":true})");
  b.send("SAYSTOP");  // nothing queued: nothing to answer
  b.send("VOICES v");
  const std::string voices = next_got();
  ASSERT_EQ(voices.rfind("v {\"ok\":true,\"voices\":[", 0), 0u) << voices.substr(0, 200);
  EXPECT_NE(voices.find(R"x({"id":"gmw/en-US","name":"English (America)","lang":"en-US","quality":"default"})x"),
            std::string::npos)
      << voices.substr(0, 400);
  EXPECT_EQ(voices.find("\"mb/"), std::string::npos);
}

TEST_F(Sounds, ThemeSoundsAndFilesPlayedWhatDoesNotLoadIsFalse) {
  const std::string wav = b.dir() + "/tone.wav", junk = b.dir() + "/junk.wav",
                    text = b.dir() + "/notes.mp3";
  write_wav(wav, 660, 1.0);
  // The length is given because the literal holds zero bytes, at which it would otherwise be cut.
  // The 24 bytes are a proper RIFF/WAVE start followed by junk in place of the chunks.
  write_file(junk, std::string("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24));
  write_file(text, "not a sound at all");
  struct Case {
    std::string target;
    bool ok;
    bool heard;
  } cases[] = {
      {"dialog-information", true, true},
      {wav, true, true},
      {"", true, true},  // the bell
      {b.dir() + "/missing.wav", false, false},
      {"no-such-sound-anywhere", false, false},
      {junk, false, false},
      {text, false, false},  // through GStreamer: nothing it can play
      {b.dir(), false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string qid = "s" + std::to_string(++n);
    const size_t m = rec->mark();
    b.send("SOUND " + qid + (c.target.empty() ? "" : " " + c.target));
    EXPECT_EQ(next_got(), qid + (c.ok ? R"( {"ok":true})" : R"( {"ok":false})")) << c.target;
    // The answer can come before the sound has reached the recorder, so the peak since the mark is
    // polled.
    if (c.heard)
      EXPECT_TRUE(poll_until([&] { return rec->peak(m) > kHeard; }, 10s)) << c.target;
  }
}

// How strong one frequency is in the left channel of a recording (Goertzel).
double tone_level(const std::vector<float>& stereo, double freq) {
  const size_t n = stereo.size() / 2;
  if (!n) return 0;
  const double c = 2 * std::cos(2 * M_PI * freq / kRate);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = stereo[i * 2] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Scaled to the tone's amplitude: a sine peaking at 0.5 gives about 0.5, silence gives 0.
  // Rounding can push the sum just below zero, which the max keeps out of the square root.
  return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / static_cast<double>(n);
}

TEST_F(Sounds, TheNextSoundStopsTheLastOneThatDoesNotLoadChangesNothing) {
  const std::string long_tone = b.dir() + "/long.wav", beep = b.dir() + "/beep.wav";
  // This tone has to outlast the recording and the polls below, or silence at the end would say
  // nothing about t3. The beep's 1000 Hz is far enough from 660 not to be mistaken for it.
  write_wav(long_tone, 660, 30);
  write_wav(beep, 1000, 0.2);
  const auto hears_660 = [&] { return tone_level(record_sink(sound->server(), 0.3), 660) > 0.05; };
  b.send("SOUND t1 " + long_tone);
  EXPECT_EQ(next_got(), R"(t1 {"ok":true})");
  ASSERT_TRUE(poll_until(hears_660, 10s));
  b.send("SOUND t2 " + b.dir() + "/missing.wav");
  EXPECT_EQ(next_got(), R"(t2 {"ok":false})");
  // Still playing well after anything already on its way out would be:
  // the last part of a few seconds' recording.
  const auto later = record_sink(sound->server(), 3);
  // At least one second of stereo samples; this also keeps the iterator arithmetic below inside
  // the vector.
  ASSERT_GE(later.size(), size_t{kRate * 2});
  // The last 0.3 s: two samples a frame, three tenths of a second.
  EXPECT_GT(tone_level(std::vector<float>(later.end() - kRate * 2 * 3 / 10, later.end()), 660), 0.05);
  b.send("SOUND t3 " + beep);
  EXPECT_EQ(next_got(), R"(t3 {"ok":true})");
  EXPECT_TRUE(poll_until([&] { return !hears_660(); }, 10s));
}

TEST_F(Sounds, AnMp3IsPlayedThroughGStreamer) {
  KIVO_NEED(path_exists("/usr/bin/gst-launch-1.0") &&
                std::system("gst-inspect-1.0 lamemp3enc >/dev/null 2>&1") == 0,
            "GStreamer with an MP3 encoder (gstreamer1.0-plugins-ugly)");
  const std::string mp3 = b.dir() + "/tone.mp3";
  ASSERT_EQ(std::system(("gst-launch-1.0 -q audiotestsrc num-buffers=200 freq=880 ! audioconvert ! "
                         "lamemp3enc ! filesink location=" + mp3 + " >/dev/null 2>&1").c_str()),
            0);
  const size_t m = rec->mark();
  b.send("SOUND m1 " + mp3);
  EXPECT_EQ(next_got(), R"(m1 {"ok":true})");
  EXPECT_TRUE(poll_until([&] { return rec->peak(m) > kHeard; }, 10s));
  b.send("SOUND m2 " + b.dir() + "/missing.mp3");
  EXPECT_EQ(next_got(), R"(m2 {"ok":false})");
}

TEST(SoundsWithoutServer, FalseAtOnceButTheBell) {
  Backend b;
  ASSERT_TRUE(b.start(page_path("hello.html"), {},
                      {{"PULSE_SERVER", "unix:" + b.dir() + "/no-such-server"}}));
  b.send_raw("SAY a Hello\nSOUND b dialog-information\nSOUND c\nVOICES d\n");
  EXPECT_EQ(got(b, "a"), R"({"ok":false})");
  EXPECT_EQ(got(b, "b"), R"({"ok":false})");
  EXPECT_EQ(got(b, "c"), R"({"ok":true})");  // the display's beep instead
  // The voices are listed even with no sound server, and the opening brace after the bracket shows
  // that there is at least one.
  EXPECT_EQ(got(b, "d").rfind(R"({"ok":true,"voices":[{"id":)", 0), 0u);
}

}  // namespace
}  // namespace kivo::test
