#include <gtest/gtest.h>

#include "core/reader.h"
#include "recording/record.h"
#include "parse_line.h"

namespace kivo {
namespace {

TEST(Record, Lines) {
  struct Case {
    const char* line;
    bool taken, start;
    const char* qid;
    int64_t display;
    const char* path;
  } cases[] = {
      {"RECORD q1 start 0\t/tmp/a b.mp4", true, true, "q1", 0, "/tmp/a b.mp4"},
      {"RECORD q2 start 725\t/tmp/x\\ty.mp4", true, true, "q2", 725, "/tmp/x\ty.mp4"},
      {"RECORD q3 start ", true, true, "q3", 0, ""},
      {"RECORD q4 stop", true, false, "q4", 0, ""},
      {"RECORD q5 start", true, false, "q5", 0, ""},  // "start" without its space is a stop
      {"RECORD q6 ", true, false, "q6", 0, ""},
      {"RECORD q7", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto req = parse_line(c.line);
    ASSERT_EQ(req != nullptr, c.taken);
    if (!c.taken) continue;
    auto* r = dynamic_cast<RecordReq*>(req.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->qid, c.qid);
    EXPECT_EQ(r->start, c.start);
    EXPECT_EQ(r->display, c.display);
    EXPECT_EQ(r->path, c.path);
  }
}

TEST(Record, Answers) {
  EXPECT_EQ(record_started_json(), R"({"ok":true,"error":null})");
  EXPECT_EQ(record_stopped_json("/tmp/a\"b.mp4", 2.0),
            R"({"ok":true,"path":"/tmp/a\"b.mp4","duration":2.000,"error":null})");
  EXPECT_EQ(record_stopped_json("/v.mp4", 1.23456), R"({"ok":true,"path":"/v.mp4","duration":1.235,"error":null})");
}

TEST(Record, OddSidesLoseAPixel) {
  struct Case {
    RecordRegion in, out;
  } cases[] = {
      {{0, 0, 1280, 800}, {0, 0, 1280, 800}},
      {{1280, 0, 1025, 767}, {1280, 0, 1024, 766}},
  };
  for (const Case& c : cases) {
    const RecordRegion r = even_region(c.in);
    EXPECT_EQ(r.x, c.out.x);
    EXPECT_EQ(r.w, c.out.w);
    EXPECT_EQ(r.h, c.out.h);
  }
  const std::string chain = record_chain({1280, 0, 1024, 766}, 30);
  EXPECT_NE(chain.find("startx=1280 starty=0 endx=2303 endy=765"), std::string::npos) << chain;
}

using Act = RecEffects::Act;
const std::string kNotRecording = R"({"ok":false,"error":"not recording"})";
const std::string kAlready = R"({"ok":false,"error":"already recording"})";

// Brings a recorder into `s` by the events that lead there.
void bring_to(Recorder& r, RecState s) {
  if (s == RecState::Idle) return;
  r.start("s0", "/tmp/v.mp4");
  if (s == RecState::Starting) return;
  r.started();
  if (s == RecState::Recording) return;
  r.stop("e0");
}

TEST(Record, StartAndStopInEveryState) {
  struct Case {
    RecState from;
    bool start;  // else a stop
    std::vector<std::string> lines;
    Act act;
    RecState to;
  } cases[] = {
      {RecState::Idle, true, {}, Act::Build, RecState::Starting},
      {RecState::Starting, true, {"GOT q " + kAlready}, Act::None, RecState::Starting},
      {RecState::Recording, true, {"GOT q " + kAlready}, Act::None, RecState::Recording},
      {RecState::Finishing, true, {"GOT q " + kAlready}, Act::None, RecState::Finishing},
      {RecState::Idle, false, {"GOT q " + kNotRecording}, Act::None, RecState::Idle},
      // waits for the start's outcome
      {RecState::Starting, false, {}, Act::None, RecState::Starting},
      {RecState::Recording, false, {}, Act::SendEos, RecState::Finishing},
      {RecState::Finishing, false, {"GOT q " + kNotRecording}, Act::None, RecState::Finishing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << int(c.from) << (c.start ? " start" : " stop"));
    Recorder r;
    bring_to(r, c.from);
    const RecEffects e = c.start ? r.start("q", "/tmp/w.mp4") : r.stop("q");
    EXPECT_EQ(e.lines, c.lines);
    EXPECT_EQ(e.act, c.act);
    EXPECT_EQ(r.state(), c.to);
  }
}

TEST(Record, AStopWhileStartingIsAnsweredByTheStartsOutcome) {
  {
    Recorder r;
    r.start("s1", "/tmp/v.mp4");
    EXPECT_TRUE(r.stop("e1").lines.empty());
    // A second stop meanwhile has nothing left to stop.
    EXPECT_EQ(r.stop("e2").lines, std::vector<std::string>{"GOT e2 " + kNotRecording});
    const RecEffects e = r.started();
    EXPECT_EQ(e.lines, std::vector<std::string>{"GOT s1 {\"ok\":true,\"error\":null}"});
    EXPECT_EQ(e.act, Act::SendEos);
    EXPECT_EQ(r.state(), RecState::Finishing);
    EXPECT_EQ(r.finished(0, 0, 0).lines,
              std::vector<std::string>{R"(GOT e1 {"ok":false,"error":"no frames captured"})"});
    EXPECT_EQ(r.state(), RecState::Idle);
  }
  {
    Recorder r;
    r.start("s1", "/nowhere/v.mp4");
    r.stop("e1");
    const RecEffects e = r.failed("Could not open file");
    EXPECT_EQ(e.lines, (std::vector<std::string>{R"(GOT s1 {"ok":false,"error":"Could not open file"})",
                                                  "GOT e1 " + kNotRecording}));
    EXPECT_EQ(e.act, Act::Teardown);
    EXPECT_EQ(r.state(), RecState::Idle);
    EXPECT_EQ(r.start("s2", "/tmp/v.mp4").act, Act::Build);
  }
}

// The app's end finishes a running file without answering anyone; a
// stop the backend already sent is still answered.
TEST(Record, TheAppsEndFinishesTheFileInEveryState) {
  struct Case {
    RecState from;
    Act act;
    RecState to;
  } cases[] = {
      {RecState::Idle, Act::None, RecState::Idle},
      {RecState::Starting, Act::None, RecState::Starting},  // waits for the start
      {RecState::Recording, Act::SendEos, RecState::Finishing},
      {RecState::Finishing, Act::None, RecState::Finishing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.from));
    Recorder r;
    bring_to(r, c.from);
    const RecEffects e = r.end();
    EXPECT_TRUE(e.lines.empty());
    EXPECT_EQ(e.act, c.act);
    EXPECT_EQ(r.state(), c.to);
  }
  {
    // Ended while starting: once it plays, the start is answered and the
    // file finished; its end tells nobody.
    Recorder r;
    r.start("s1", "/tmp/v.mp4");
    r.end();
    RecEffects e = r.started();
    EXPECT_EQ(e.lines, std::vector<std::string>{"GOT s1 {\"ok\":true,\"error\":null}"});
    EXPECT_EQ(e.act, Act::SendEos);
    e = r.finished(30, 0, 1'000'000'000);
    EXPECT_TRUE(e.lines.empty());
    EXPECT_EQ(e.act, Act::Teardown);
    EXPECT_EQ(r.state(), RecState::Idle);
  }
  {
    // A stop sent just before the end keeps its answer.
    Recorder r;
    bring_to(r, RecState::Finishing);
    r.end();
    EXPECT_EQ(r.finished(31, 0, 1'000'000'000).lines,
              std::vector<std::string>{
                  R"(GOT e0 {"ok":true,"path":"/tmp/v.mp4","duration":1.000,"error":null})"});
  }
  {
    // A recording that already failed has nothing left to finish.
    Recorder r;
    bring_to(r, RecState::Recording);
    r.failed("disk full");
    const RecEffects e = r.end();
    EXPECT_TRUE(e.lines.empty());
    EXPECT_EQ(e.act, Act::None);
    EXPECT_EQ(r.state(), RecState::Idle);
  }
}

TEST(Record, FailuresAreAnsweredOnce) {
  // A setup failure answers the start, nothing is built.
  {
    Recorder r;
    const RecEffects e = r.start("s1", "/tmp/v.mp4", "no such display");
    EXPECT_EQ(e.lines, std::vector<std::string>{R"(GOT s1 {"ok":false,"error":"no such display"})"});
    EXPECT_EQ(e.act, Act::None);
    EXPECT_EQ(r.state(), RecState::Idle);
  }
  // A pipeline error while recording tears down at once and is the stop's
  // answer; later errors of the same pipeline add nothing.
  {
    Recorder r;
    bring_to(r, RecState::Recording);
    RecEffects e = r.failed("disk full");
    EXPECT_TRUE(e.lines.empty());
    EXPECT_EQ(e.act, Act::Teardown);
    EXPECT_TRUE(r.failed("later").lines.empty());
    EXPECT_EQ(r.start("s2", "/tmp/x.mp4").lines, std::vector<std::string>{"GOT s2 " + kAlready});
    e = r.stop("e1");
    EXPECT_EQ(e.lines, std::vector<std::string>{R"(GOT e1 {"ok":false,"error":"disk full"})"});
    EXPECT_EQ(r.state(), RecState::Idle);
    EXPECT_EQ(r.stop("e2").lines, std::vector<std::string>{"GOT e2 " + kNotRecording});
  }
  // A lost end of stream (the finishing deadline) answers the stop.
  {
    Recorder r;
    bring_to(r, RecState::Finishing);
    const RecEffects e = r.failed("the video file could not be finished");
    EXPECT_EQ(e.lines, std::vector<std::string>{
                           R"(GOT e0 {"ok":false,"error":"the video file could not be finished"})"});
    EXPECT_EQ(r.state(), RecState::Idle);
    EXPECT_TRUE(r.finished(10, 0, 1).lines.empty());  // too late: already answered
    EXPECT_TRUE(r.failed("x").lines.empty());
  }
  // The finished file: its path and the time between first and last frame.
  {
    Recorder r;
    r.start("s1", "/tmp/a\"b.mp4");
    r.started();
    r.stop("e1");
    EXPECT_EQ(r.finished(61, 1'000'000'000, 3'000'000'000).lines,
              std::vector<std::string>{
                  R"(GOT e1 {"ok":true,"path":"/tmp/a\"b.mp4","duration":2.000,"error":null})"});
  }
}

}  // namespace
}  // namespace kivo
