// State-query JSON and the clipboard's rules, without a display.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "core/reader.h"
#include "services/clipboard.h"
#include "services/state_query.h"

namespace kivo {
namespace {

using nlohmann::json;

// Wire positions are relative to the primary monitor's top left corner. The fraction is dropped
// toward zero after the subtraction, so 1199.9 - 400 = 799.9 gives 799. Results beyond the int
// range come out as its limits, because converting such a double directly is undefined in C++.
TEST(WireCoordinates, SubtractThenTruncate) {
  const RootRect primary{100, 400, 1280, 800};
  struct Case {
    double root_x, root_y;
    int x, y;
  } cases[] = {
      {100, 400, 0, 0},
      {0, 0, -100, -400},        // a monitor above and left of the primary
      {100.7, 399.5, 0, 0},      // -0.5 truncates to 0; rounding first would give -1
      {99.5, 1199.9, 0, 799},
      {1e300, -1e300, INT32_MAX, INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire_x(c.root_x, primary), c.x) << c.root_x;
    EXPECT_EQ(wire_y(c.root_y, primary), c.y) << c.root_y;
  }
}

// Matching is exact and case-sensitive: "windowz" does not pass as "windows", nor "Win" as "win".
// What follows the colon of "win:" or "mouse:" is kept whole as the window id, spaces included,
// and a bare "win:" means the same as "win". The longer "clipboard:count" has to be told apart
// from "clipboard".
TEST(GetKeys, FirstMatchInOrder) {
  struct Case {
    const char* key;
    GetKey want;
    const char* win;
  } cases[] = {
      {"windows", GetKey::Windows, ""},   {"win", GetKey::Win, ""},
      {"win:", GetKey::Win, ""},          {"win:prefs", GetKey::Win, "prefs"},
      {"win:a b", GetKey::Win, "a b"},    {"mouse", GetKey::Mouse, ""},
      {"mouse:x", GetKey::Mouse, "x"},    {"clipboard:count", GetKey::ClipboardCount, ""},
      {"clipboard", GetKey::Clipboard, ""}, {"item:save", GetKey::Menu, ""},
      {"item@w:save", GetKey::Menu, ""},  {"traypos", GetKey::Menu, ""},
      {"debug:tray", GetKey::Menu, ""},   {"debug:icon", GetKey::Icon, ""},
      {"audiofilters", GetKey::AudioFilters, ""}, {"windowz", GetKey::Unknown, ""},
      {"", GetKey::Unknown, ""},          {"Win", GetKey::Unknown, ""},
  };
  for (const Case& c : cases) {
    GetTarget t = classify_get_key(c.key);
    EXPECT_EQ(t.key, c.want) << c.key;
    EXPECT_EQ(t.win, c.win) << c.key;
  }
}

// Compares the whole text, so a change in member order or number format fails here even when the
// JSON means the same.
TEST(WinJson, MembersInOrder) {
  // Facts left unset keep their defaults, and the expected text depends on them: decorated,
  // minimize and maximize offered, normal level, scale 1.
  WinFacts f;
  // The frame supplies the position and the "outer" size, while the top-level width and height
  // come from the page. Fractions are cut, not rounded: 10.9 gives 10 and 645.5 gives 645.
  f.frame = {10.9, 30.2, 802, 645.5};
  f.page_w = 800;
  f.page_h = 600;
  f.visible = f.focused = f.resizable = true;
  // This is finished JSON that goes into the output as an object, without being quoted again.
  f.controls_pos_json = R"({"x":8,"y":8})";
  f.screen = {0, 0, 1280, 800};
  EXPECT_EQ(win_json(f, RootRect{0, 0, 1280, 800}),
            R"({"x":10,"y":30,"width":800,"height":600,"outer":{"width":802,"height":645},)"
            R"("fullscreen":false,"minimized":false,"visible":true,"focused":true,)"
            R"("alwaysOnTop":false,"resizable":true,"clickThrough":false,"level":"normal",)"
            R"("allSpaces":false,"chrome":{"frame":true,)"
            R"("windowControls":["close","minimize","maximize"],"windowControlsPos":{"x":8,"y":8},)"
            R"("transparent":false,"vibrancy":null,"squareCorners":false,"acceptsFirstMouse":false},)"
            R"("screen":{"width":1280,"height":800,"scale":1.00}})");
}

// Each case changes one fact of a default window and looks at one member of the result. Both sides
// are compared as parsed values, so the printed 2.00 equals the wanted 2.0.
TEST(WinJson, Cases) {
  struct Case {
    const char* name;
    void (*set)(WinFacts&);
    const char* member;  // a JSON pointer
    const char* want;
  } cases[] = {
      {"desktop level is on top", [](WinFacts& f) { f.level = WinLevel::Desktop; }, "/alwaysOnTop", "true"},
      {"desktop level name", [](WinFacts& f) { f.level = WinLevel::Desktop; }, "/level", R"("desktop")"},
      {"overlay", [](WinFacts& f) { f.level = WinLevel::Overlay; }, "/level", R"("overlay")"},
      {"floating", [](WinFacts& f) { f.level = WinLevel::Floating; }, "/alwaysOnTop", "true"},
      {"borderless: no frame", [](WinFacts& f) { f.decorated = false; }, "/chrome/frame", "false"},
      {"borderless: square", [](WinFacts& f) { f.decorated = false; }, "/chrome/squareCorners", "true"},
      {"borderless: no controls", [](WinFacts& f) { f.decorated = false; }, "/chrome/windowControls", "[]"},
      {"controls offered", [](WinFacts& f) { f.minimize = false; }, "/chrome/windowControls", R"(["close","maximize"])"},
      {"vibrancy", [](WinFacts& f) { f.vibrancy = "sidebar"; }, "/chrome/vibrancy", R"("sidebar")"},
      {"scale", [](WinFacts& f) { f.scale = 2; }, "/screen/scale", "2.0"},
      {"above the primary", [](WinFacts& f) { f.frame.y = -300.5; }, "/y", "-300"},
  };
  for (const Case& c : cases) {
    WinFacts f;
    c.set(f);
    // The last argument turns exceptions off, so malformed output comes back as a discarded value.
    // It has to be checked before at(), which throws on such a value.
    json j = json::parse(win_json(f, RootRect{0, 0, 1280, 800}), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.name;
    EXPECT_EQ(j.at(json::json_pointer(c.member)), json::parse(c.want)) << c.name;
  }
}

// The empty id names the first window just as "main" does. Another id gets an empty string,
// whatever the setting is.
TEST(WinJson, VibrancyOnlyForTheFirstWindow) {
  for (auto [id, want] : {std::pair{"main", "sidebar"}, {"", "sidebar"}, {"prefs", ""}})
    EXPECT_EQ(win_vibrancy(id, "sidebar"), want) << id;
  EXPECT_EQ(win_vibrancy("main", ""), "");
}

// The page spans 100 to 131 across and 50 to 70 down, with the far edges outside. At y = 70 the
// pointer is 20 below the top of a page 20 high, so "inside" is false although 130.6 is within the
// width.
TEST(MouseJson, WindowPartRelativeToThePage) {
  MouseFacts f;
  f.x = 130.6;
  f.y = 70;
  f.screen = {0, 0, 1280, 800};
  f.content = RootRect{100, 50, 31, 20};
  EXPECT_EQ(mouse_json(f, RootRect{0, 0, 1280, 800}),
            R"({"x":130,"y":70,"window":{"x":30,"y":20,"inside":false},)"
            R"("screen":{"x":0,"y":0,"width":1280,"height":800,"scale":1.00}})");
  // 69.9 - 50 = 19.9 is still less than the height of 20, so this small move alone turns "inside"
  // to true.
  f.y = 69.9;
  EXPECT_NE(mouse_json(f, RootRect{0, 0, 1280, 800}).find(R"("inside":true)"), std::string::npos);
  // Without a page rectangle the whole "window" member becomes null, while the pointer and screen
  // parts remain.
  f.content.reset();
  EXPECT_NE(mouse_json(f, RootRect{0, 0, 1280, 800}).find(R"("window":null)"), std::string::npos);
}

// The frame and the visible area are both shifted by the primary's origin: the visible top 430 -
// 400 gives 30, and the second screen's top 0 - 400 gives -400.
TEST(ScreensJson, PrimaryFirstOthersRelative) {
  std::vector<ScreenFacts> s(2);
  s[0] = {66, "Acme X1", {0, 400, 1280, 800}, {0, 430, 1280, 770}, 1};
  // The literal is split because a hex escape takes every hex digit that follows, and the "c" of
  // "cran" is one. The Latin-1 byte must come out as UTF-8.
  s[1] = {0, "\xe9" "cran", {0, 0, 1024, 400}, {0, 0, 1024, 400}, 2};
  EXPECT_EQ(screens_json(s, s[0].frame),
            R"([{"id":66,"name":"Acme X1","x":0,"y":0,"width":1280,"height":800,)"
            R"("visible":{"x":0,"y":30,"width":1280,"height":770},"scale":1.00,"primary":true},)"
            R"({"id":0,"name":"écran","x":0,"y":-400,"width":1024,"height":400,)"
            R"("visible":{"x":0,"y":-400,"width":1024,"height":400},"scale":2.00,"primary":false}])");
}

TEST(MachineJson, BatteryWifiIdleFrontmost) {
  struct Case {
    std::string got, want;
  };
  // The percentage is rounded, 41.5 to 42, and the remaining 5400 seconds become 90 minutes.
  BatteryFacts charging{true, 41.5, 1, false, 5400, 0};
  // With both times at zero there is no estimate yet, which is reported as null rather than as 0
  // minutes.
  BatteryFacts estimating{true, 80, 2, true, 0, 0};
  // A machine without a battery gives the same null as a failed query, which is the nullopt case
  // below.
  BatteryFacts desktop{false, 0, 0, false, 0, 0};
  // Strength 70 maps to -100 + 70 * 0.6 = -58. The rate is divided by 1000 and cut, so 866700
  // gives 866.
  WifiFacts fast{"Caf\xe9", "00:11:22:33:44:55", 70, 866700, true};
  // With the last flag false, signal and rate are reported as 0. The rate of 54000 is ignored, and
  // the signal is not the -100 that strength 0 would otherwise map to.
  WifiFacts off_net{std::nullopt, std::nullopt, 0, 54000, false};
  const Case cases[] = {
      {battery_json(charging), R"({"percent":42,"charging":true,"plugged":true,"minutesRemaining":90})"},
      {battery_json(estimating), R"({"percent":80,"charging":false,"plugged":false,"minutesRemaining":null})"},
      {battery_json(desktop), "null"},
      {battery_json(std::nullopt), "null"},
      // Not UTF-8 (Latin-1): converted, not passed through.
      {wifi_json(fast), R"({"ssid":"Café","bssid":"00:11:22:33:44:55","rssi":-58,"noise":null,"txRate":866})"},
      {wifi_json(off_net), R"({"ssid":null,"bssid":null,"rssi":0,"noise":null,"txRate":0})"},
      {wifi_json(std::nullopt), "null"},
      {idle_json(1.23456), R"({"seconds":1.235})"},
      {frontmost_json(AppFacts{"Files", std::nullopt, 42}), R"({"name":"Files","bundleId":null,"pid":42})"},
      {frontmost_json(std::nullopt), "null"},
      {selected_text_json(std::string("a\"b")), R"("a\"b")"},
      {selected_text_json(std::nullopt), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_FALSE(json::parse(c.got, nullptr, false).is_discarded()) << c.got;
  }
  // The two ends of the linear scale from percent to signal level.
  EXPECT_EQ(rssi_from_strength(100), -40);
  EXPECT_EQ(rssi_from_strength(0), -100);
}

// The index is the window's place in its application's full list. The unreadable first window is
// left out of the output but still uses up 0, so "Doc" keeps index 1.
TEST(OtherWindowsJson, IndexCountsSkippedWindows) {
  OtherApp a{"Editor", "org.example.Editor", 7, {}};
  a.windows.push_back(std::nullopt);  // geometry not readable
  a.windows.push_back(OtherWindow{"Doc", {10, 20, 300, 200}});
  OtherApp b{"", std::nullopt, 9, {OtherWindow{"T\xe4st", {0, -50, 5, 5}}}};
  EXPECT_EQ(other_windows_json({a, b}, RootRect{0, 0, 1, 1}),
            R"([{"app":"Editor","bundleId":"org.example.Editor","title":"Doc","pid":7,"index":1,)"
            R"("x":10,"y":20,"width":300,"height":200},)"
            R"({"app":"","bundleId":null,"title":"Täst","pid":9,"index":0,"x":0,"y":-50,"width":5,"height":5}])");
  EXPECT_EQ(other_windows_json({}, RootRect{}), "[]");
}

TEST(DesktopEntry, NameOfTheMainGroup) {
  // The Name of the action group comes first and must be passed over, as must the translated
  // Name[de]. The carriage return at the line's end is not part of the name.
  EXPECT_EQ(desktop_entry_name("[Desktop Action new]\nName=New\n[Desktop Entry]\r\nName[de]=X\r\nName=Files\r\n"),
            "Files");
  // A Name before any group header belongs to no group, so there is no result.
  EXPECT_EQ(desktop_entry_name("Name=Loose\n"), std::nullopt);
}

// --- clipboard --------------------------------------------------------------

TEST(ClipWire, Parsers) {
  std::unique_ptr<Req> r;
  // Real tabs separate the fields: text, html, image, colour, then any number of paths. The
  // escaped tab in the text is decoded only after the split, or it would shift the later fields.
  // The empty field between the two paths is dropped.
  ASSERT_TRUE(parse_clipwrite("CLIPWRITE a\\tb\t<p>\t\t#fff000\t/x y\t\t/z", r));
  // The cast is unchecked and relies on the parser having stored a ClipWriteReq. The reference
  // points into what r owns, so it is not used after the next parse.
  auto& w = static_cast<ClipWriteReq&>(*r);
  EXPECT_EQ(w.text, "a\tb");
  EXPECT_EQ(w.html, "<p>");
  EXPECT_EQ(w.image, "");
  EXPECT_EQ(w.color, "#fff000");
  EXPECT_EQ(w.paths, (std::vector<std::string>{"/x y", "/z"}));
  ASSERT_TRUE(parse_clipwrite("CLIPWRITE ", r));
  EXPECT_EQ(static_cast<ClipWriteReq&>(*r).text, "");

  // The interval is read as a leading number: spaces before it are skipped, text after it is
  // ignored, and no number at all gives 0. The parser keeps even -5 as it is.
  for (auto [line, want] : {std::pair{"CLIPWATCH 250", 250}, {"CLIPWATCH 0", 0},
                            {"CLIPWATCH abc", 0}, {"CLIPWATCH -5", -5}, {"CLIPWATCH  20ms", 20}}) {
    ASSERT_TRUE(parse_clipwatch(line, r));
    EXPECT_EQ(static_cast<ClipWatchReq&>(*r).interval, want) << line;
  }
  // The lower limit of 100 is applied here, separately from parsing.
  EXPECT_EQ(clip_watch_period(20), 100);
  EXPECT_EQ(clip_watch_period(250), 250);
}

// Clipboard content often comes in several forms at once, so the order of the rules decides.
// Files, an image or a colour each win over accompanying text or html.
TEST(ClipKind, FirstRuleThatApplies) {
  struct Case {
    const char* name;
    void (*set)(ClipFacts&);
    const char* kind;
  } cases[] = {
      {"nothing", [](ClipFacts&) {}, "empty"},
      {"files win over text", [](ClipFacts& f) { f.paths = {"/a"}; f.text = "a"; }, "files"},
      {"image", [](ClipFacts& f) { f.image_path = "/t.png"; f.text = "a"; }, "image"},
      {"colour", [](ClipFacts& f) { f.color = "#fff"; f.html = "x"; }, "color"},
      {"html alone is text", [](ClipFacts& f) { f.html = "<b>"; }, "text"},
  };
  for (const Case& c : cases) {
    ClipFacts f;
    c.set(f);
    EXPECT_EQ(clip_kind(f), c.kind) << c.name;
  }
}

TEST(ClipJson, MembersAndNulls) {
  ClipFacts f;
  f.count = 12;
  f.text = "hi";
  f.image_path = "/tmp/kivojs-a/x.png";
  f.image_w = 3;
  f.image_h = 2;
  // An empty bundle id is written as null, the same as an unknown one.
  f.source_json = clip_source_json(std::string("Files"), std::string(""));
  EXPECT_EQ(clipboard_json(f),
            R"({"kind":"image","changeCount":12,"text":"hi","html":null,"paths":[],)"
            R"("image":"/tmp/kivojs-a/x.png","imageSize":{"width":3,"height":2},"color":null,)"
            R"("concealed":false,"sourceApp":{"name":"Files","bundleId":null},"sourceURL":null})");
  f.image_w = 0;  // did not decode: no size
  EXPECT_NE(clipboard_json(f).find(R"("imageSize":null)"), std::string::npos);
  EXPECT_EQ(clipboard_count_json(5), R"({"changeCount":5})");
}

// An own write raises the count at once, and the ownership change it causes later must not raise
// it again. The second number in CLIPCHANGE is 1 when the latest change was an own write.
TEST(ClipCount, OwnWriteCountsOnce) {
  ClipCounter c;
  ClipWatchState watch;
  // Starting from the current count keeps the first tick from announcing old content.
  watch.seen = c.count;
  EXPECT_EQ(watch.tick(c.count, c.self), std::nullopt);  // the content already there
  EXPECT_TRUE(c.owner_changed(false));                   // another app copies
  EXPECT_EQ(watch.tick(c.count, c.self), "CLIPCHANGE 1 0");
  EXPECT_EQ(c.own_write(), 2);
  EXPECT_EQ(watch.tick(c.count, c.self), "CLIPCHANGE 2 1");
  EXPECT_FALSE(c.owner_changed(true));  // our write's own ownership change
  EXPECT_EQ(watch.tick(c.count, c.self), std::nullopt);
  EXPECT_TRUE(c.owner_changed(true));   // a copy in a page of ours: a change
  EXPECT_EQ(watch.tick(c.count, c.self), "CLIPCHANGE 3 0");
  // Two writes before their ownership changes arrive.
  c.own_write();
  c.own_write();
  // Both writes are still owed an ownership change, so the counter has to remember how many are
  // pending. A plain flag would be used up by the first, and the second would raise the count to
  // 6.
  EXPECT_FALSE(c.owner_changed(true));
  EXPECT_FALSE(c.owner_changed(true));
  EXPECT_EQ(c.count, 5);
  // A tick reports only the latest count, so 4 is never announced.
  EXPECT_EQ(watch.tick(c.count, c.self), "CLIPCHANGE 5 1");
}

TEST(ClipFiles, UriLists) {
  // Lines may end in CRLF or LF. Comments, other schemes and files on another host are skipped,
  // while "localhost" and the form without a host both mean this machine.
  EXPECT_EQ(paths_from_uri_list("# comment\r\nfile:///a%20b\r\nhttp://x/y\r\nfile://localhost/c\r\n"
                                "file://other/d\nfile:/e\n"),
            (std::vector<std::string>{"/a b", "/c", "/e"}));
  // Escaping works on UTF-8 bytes, so "é" becomes two escapes. Each line, the last included, ends
  // in CRLF.
  EXPECT_EQ(uri_list_for_paths({"/a b", "/é"}), "file:///a%20b\r\nfile:///%C3%A9\r\n");
  // This format starts with the action word and has no newline at the end, unlike the URI list.
  EXPECT_EQ(gnome_copied_files({"/a", "/b"}), "copy\nfile:///a\nfile:///b");
  // The percent sign itself has to be escaped, or "%y" would be read as a broken escape on the way
  // back.
  EXPECT_EQ(paths_from_uri_list(uri_list_for_paths({"/x%y z"})), (std::vector<std::string>{"/x%y z"}));
}

TEST(ClipImage, DataUrlEqualsBareBase64) {
  // The eight signature bytes and four more are not a complete image, so is_png can only be
  // looking at the start.
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  const std::string b64 = "iVBORw0KGgpyZXN0";
  EXPECT_EQ(decode_image_field(b64, "/h"), png);
  // The media type in the data URL is not consulted: PNG bytes labelled as JPEG decode to the same
  // result.
  EXPECT_EQ(decode_image_field("data:image/jpeg;base64," + b64, "/h"), png);
  EXPECT_EQ(decode_image_field("iVBO Rw0K\nGgpy ZXN0==", "/h"), png);  // outside the alphabet: skipped
  EXPECT_EQ(decode_image_field("", "/h"), std::nullopt);
  EXPECT_EQ(decode_image_field("!!!", "/h"), std::nullopt);
  // A slash is also a base64 character, so this text could be decoded. A missing file must give
  // nothing instead of those meaningless bytes.
  EXPECT_EQ(decode_image_field("/no/such/file", "/h"), std::nullopt);
  const std::string dir = ::testing::TempDir();
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before it is read below.
  std::ofstream(dir + "/img.bin", std::ios::binary) << png;
  EXPECT_EQ(decode_image_field(dir + "/img.bin", "/h"), png);
  // The second argument is the home directory that replaces the leading "~".
  EXPECT_EQ(decode_image_field("~/img.bin", dir), png);
  EXPECT_TRUE(is_png(png));
  EXPECT_FALSE(is_png("\xff\xd8\xff\xe0 jpeg"));
}

// One leading "#" is optional, and then exactly six or eight characters must follow. The last pair
// of eight is the alpha: 0xcc is 204, and 204 / 255 = 0.8.
TEST(ClipColour, HexAndX11Form) {
  struct Case {
    const char* text;
    std::optional<std::array<double, 4>> want;
  } cases[] = {
      {"#ff0000", std::array<double, 4>{1, 0, 0, 1}},
      {"00ff00", std::array<double, 4>{0, 1, 0, 1}},
      {"#0000ffcc", std::array<double, 4>{0, 0, 1, 0.8}},
      {"#fff", std::nullopt},
      {"#ff00000", std::nullopt},
      {"zz0000", std::nullopt},  // no hex digit at all
      {"##ff0000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_hex_color(c.text);
    // Stops the test on a mismatch, so neither optional is read below while empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got)
      for (int i = 0; i < 4; ++i) EXPECT_NEAR((*got)[i], (*c.want)[i], 1e-9) << c.text;
  }
  // "%x" stops at the first non-hex character: "ff00zz" reads as 0xff00.
  auto partial = parse_hex_color("ff00zz");
  ASSERT_TRUE(partial);
  // 0xff00 seen as six digits is 00ff00, so the 0xff ends up in green.
  EXPECT_NEAR((*partial)[1], 0xff / 255.0, 1e-9);
  // Round trips through GTK's 16-bit form; opaque prints six digits.
  EXPECT_EQ(color_text_from_rgba16(rgba16_bytes({1, 0.5, 0, 1})), "#ff8000");
  // An alpha below full has to survive the round trip, so all eight digits are printed.
  EXPECT_EQ(color_text_from_rgba16(rgba16_bytes(*parse_hex_color("12345678"))), "#12345678");
  // Four 16-bit channels take eight bytes, and these five cannot hold a colour.
  EXPECT_EQ(color_text_from_rgba16("short"), std::nullopt);
}

TEST(ClipFacts, ConcealedMarkersAndFileName) {
  for (const char* t : {"x-kde-passwordManagerHint", "org.nspasteboard.ConcealedType",
                        "org.nspasteboard.TransientType"})
    EXPECT_TRUE(is_concealed_target(t)) << t;
  EXPECT_FALSE(is_concealed_target("UTF8_STRING"));
  EXPECT_EQ(clip_png_name(123, 45), "kivojs-clip-123-45.png");
}

}  // namespace
}  // namespace kivo
