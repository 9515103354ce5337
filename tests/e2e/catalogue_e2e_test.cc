// Every backend call of window.kivo, member by member: the test is the
// backend, makes the page call one member at a time, and checks the
// method and params of each call that arrives, answering it so the
// member's promise settles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"

namespace kivo::test {
namespace {

using nlohmann::json;

// A null pointer, tested as such by expected_payload. It is not the same as "{}" or "null": "quit"
// with kNoParams expects {"method":"quit"}, while "win.close" with "{}" expects
// {"method":"win.close","params":{}}. Payloads are compared whole, so taking one for the other
// fails the case.
constexpr const char* kNoParams = nullptr;

// One call the member must send, and what the backend answers it with.
struct Call {
  // The name sent to the backend, which need not be the member's own path: clipboard.read sends
  // "clip.read" and app.beep sends "sound.play".
  const char* method;
  // Compared as parsed JSON, so key order and the line breaks in the longer raw strings do not
  // count. The text must be valid JSON, because expected_payload parses it with exceptions on.
  const char* params;  // JSON; kNoParams: the payload has no "params"
  // JSON text as well, so a string answer carries its own quotes, as in "\"granted\"". The default
  // does for members where the call matters and the result does not. Where a member works on the
  // answer, the value steers what follows: "true" from dialog.confirm makes system.promptMissing
  // go on to clip.write, "false" ends it there.
  const char* ret = "null";
};

// One expression run in the page, with the calls it must cause. A member has several rows when its
// arguments change the payload or the way it settles. The rows are aggregates filled by position,
// so a new field belongs at the end with a default, or the table has to be changed with it.
struct Case {
  // Split at the dots and walked from window.kivo. The object before the last step becomes "this"
  // for the call, so "audio.sampler.load" runs on kivo.audio.sampler. It is pasted between single
  // quotes in the script and must not hold one itself.
  const char* member;  // path below window.kivo
  // Pasted as the right side of an assignment, so it has to be an expression, not a statement. Its
  // final value travels through JSON.stringify, which drops functions: the clipboard.onChange rows
  // therefore wrap the call in typeof and report "function", and the sampler rows that use the
  // play handle end in null.
  const char* expr;    // run in the page; m(...) calls the member on its object
  // In the order they must arrive, since the test matches them by position. An empty list says
  // that the member must send nothing, as for audio.sampler.load with the number 42, which is
  // rejected in the page.
  std::vector<Call> calls;
  // How the member's promise settles, when that is part of the API:
  // {"resolved": value} or {"rejected": {"message", "code"}} for an Error.
  const char* settles = nullptr;
};

// What system.requirements answers in the promptMissing cases: two
// missing features whose installers overlap, one present.
constexpr const char* kTwoMissing = R"([
  {"id":"media.aac","ok":false,"feature":"AAC audio","detail":"Needs the libav plugins.",
   "install":{"manager":"apt","packages":["gstreamer1.0-libav","gstreamer1.0-plugins-bad"],
              "command":"sudo apt install gstreamer1.0-libav gstreamer1.0-plugins-bad"}},
  {"id":"tray","ok":true,"feature":"Tray icon","detail":"","install":null},
  {"id":"speech","ok":false,"feature":"Speech","detail":"Needs speech-dispatcher.",
   "install":{"manager":"apt","packages":["speech-dispatcher","gstreamer1.0-libav"],
              "command":"sudo apt install speech-dispatcher"}}])";

// All rows run in this order in one page, so what a row leaves behind is still there for the next.
// Two rows worth tracing: kTwoMissing lists the packages libav, bad and speech-dispatcher, libav,
// and the joined command names libav, bad, speech-dispatcher, with the repeated one kept at its
// first place. The sampler views cover bytes 1 to 4 of 9 0 1 2 255 7, so they must send the same
// AAEC/w== as the plain buffer 0 1 2 255, without the 9 and the 7.
const Case kCases[] = {
    // Top level.
    {"api.call", "m('custom.thing', {a: 1, b: [true, null, 'x']})",
     {{"custom.thing", R"({"a":1,"b":[true,null,"x"]})"}}},
    {"api.call", "m('custom.bare')", {{"custom.bare", kNoParams}}},
    {"log", "m('hello log')", {{"log", R"({"msg":"hello log"})"}}},
    {"quit", "m()", {{"quit", kNoParams}}},
    {"notify", "m('Title', 'Body')", {{"notify", R"({"title":"Title","body":"Body"})"}}},
    {"notify", "m('Only a title')", {{"notify", R"({"title":"Only a title"})"}}},
    {"notify", "m('T', 'B', {id: 'n1', subtitle: 'S', sound: 'default', actions: ['Open', 'Later']})",
     {{"notify", R"({"title":"T","body":"B","id":"n1","subtitle":"S","sound":"default",
                     "actions":["Open","Later"]})"}}},
    {"notify", "m('T', 'B', {title: 'option wins', body: 'this too'})",
     {{"notify", R"({"title":"option wins","body":"this too"})"}}},

    // system
    {"system.info", "m()", {{"system.info", kNoParams}}},
    {"system.architecture", "m()",
     {{"system.info", kNoParams, R"({"os":"linux","arch":"x86_64","session":"x11","desktop":"GNOME"})"}},
     R"({"resolved":"x86_64"})"},
    {"system.capabilities", "m()", {{"system.capabilities", kNoParams}}},
    {"system.locale", "m()", {{"system.locale", kNoParams}}},
    {"system.battery", "m()", {{"system.battery", kNoParams}}},
    {"system.wifi", "m()", {{"system.wifi", kNoParams}}},
    {"system.idleTime", "m()", {{"system.idleTime", kNoParams}}},
    {"system.requirements", "m()", {{"system.requirements", R"({"ids":null,"refresh":false})"}}},
    {"system.requirements", "m(['tray'])", {{"system.requirements", R"({"ids":["tray"],"refresh":false})"}}},
    {"system.requirements", "m(['tray', 'speech'], {refresh: true})",
     {{"system.requirements", R"({"ids":["tray","speech"],"refresh":true})"}}},
    {"system.missing", "m()",
     {{"system.requirements", R"({"ids":null})",
       R"([{"id":"tray","ok":true},{"id":"speech","ok":false},{"id":"media.mp3","ok":false}])"}},
     R"({"resolved":[{"id":"speech","ok":false},{"id":"media.mp3","ok":false}]})"},
    {"system.missing", "m(['speech'])", {{"system.requirements", R"({"ids":["speech"]})", "[]"}},
     R"({"resolved":[]})"},
    {"system.promptMissing", "m()",
     {{"system.requirements", R"({"ids":null})", R"([{"id":"tray","ok":true}])"}},
     R"({"resolved":{"missing":[],"copied":false}})"},
    {"system.promptMissing", "m(['media.aac', 'tray', 'speech'])",
     {{"system.requirements", R"({"ids":["media.aac","tray","speech"]})", kTwoMissing},
      {"dialog.confirm",
       R"({"message":"Some features need system packages",
           "detail":"• AAC audio — Needs the libav plugins.\n\n• Speech — Needs speech-dispatcher.\n\nsudo apt install gstreamer1.0-libav gstreamer1.0-plugins-bad speech-dispatcher",
           "ok":"Copy install command","cancel":"Not now"})",
       "true"},
      {"clip.write", R"({"text":"sudo apt install gstreamer1.0-libav gstreamer1.0-plugins-bad speech-dispatcher"})"}},
     R"({"resolved":{"copied":true,"missing":[
          {"id":"media.aac","ok":false,"feature":"AAC audio","detail":"Needs the libav plugins.",
           "install":{"manager":"apt","packages":["gstreamer1.0-libav","gstreamer1.0-plugins-bad"],
                      "command":"sudo apt install gstreamer1.0-libav gstreamer1.0-plugins-bad"}},
          {"id":"speech","ok":false,"feature":"Speech","detail":"Needs speech-dispatcher.",
           "install":{"manager":"apt","packages":["speech-dispatcher","gstreamer1.0-libav"],
                      "command":"sudo apt install speech-dispatcher"}}]}})"},
    {"system.promptMissing", "m(['media.aac', 'speech'], {ok: 'Copy', cancel: 'Skip'})",
     {{"system.requirements", R"({"ids":["media.aac","speech"]})", kTwoMissing},
      {"dialog.confirm",
       R"({"message":"Some features need system packages",
           "detail":"• AAC audio — Needs the libav plugins.\n\n• Speech — Needs speech-dispatcher.\n\nsudo apt install gstreamer1.0-libav gstreamer1.0-plugins-bad speech-dispatcher",
           "ok":"Copy","cancel":"Skip"})",
       "false"}},
     R"({"resolved":{"copied":false,"missing":[
          {"id":"media.aac","ok":false,"feature":"AAC audio","detail":"Needs the libav plugins.",
           "install":{"manager":"apt","packages":["gstreamer1.0-libav","gstreamer1.0-plugins-bad"],
                      "command":"sudo apt install gstreamer1.0-libav gstreamer1.0-plugins-bad"}},
          {"id":"speech","ok":false,"feature":"Speech","detail":"Needs speech-dispatcher.",
           "install":{"manager":"apt","packages":["speech-dispatcher","gstreamer1.0-libav"],
                      "command":"sudo apt install speech-dispatcher"}}]}})"},
    {"system.promptMissing", "m(['windowPosition'])",
     {{"system.requirements", R"({"ids":["windowPosition"]})",
       R"([{"id":"windowPosition","ok":false,"feature":"Window placement","detail":"Not available under Wayland.","install":null}])"},
      {"dialog.alert", R"({"message":"Window placement needs a system package",
                           "detail":"• Window placement — Not available under Wayland."})"}},
     R"({"resolved":{"copied":false,"missing":[{"id":"windowPosition","ok":false,
          "feature":"Window placement","detail":"Not available under Wayland.","install":null}]}})"},
    {"system.promptMissing", "m(['speech'], {title: 'Speech is off'})",
     {{"system.requirements", R"({"ids":["speech"]})",
       R"([{"id":"speech","ok":false,"feature":"Speech","detail":"Needs speech-dispatcher.",
            "install":{"manager":"apt","packages":["speech-dispatcher"],"command":"sudo apt install speech-dispatcher"}}])"},
      {"dialog.confirm", R"({"message":"Speech is off",
           "detail":"• Speech — Needs speech-dispatcher.\n\nsudo apt install speech-dispatcher",
           "ok":"Copy install command","cancel":"Not now"})", "true"},
      {"clip.write", R"({"text":"sudo apt install speech-dispatcher"})", "null"}}},

    // win
    {"win.open", "m('w2', {url: 'second.html', width: 400})",
     {{"win.open", R"({"id":"w2","url":"second.html","width":400})"}}},
    {"win.open", "m('w3')", {{"win.open", R"({"id":"w3"})"}}},
    {"win.open", "m('w4', {id: 'w5'})", {{"win.open", R"({"id":"w5"})"}}},
    {"win.close", "m()", {{"win.close", "{}"}}},
    {"win.close", "m('w2')", {{"win.close", R"({"id":"w2"})"}}},
    {"win.windows", "m()", {{"win.windows", kNoParams}}},
    {"win.setTitle", "m('New title')", {{"win.setTitle", R"({"title":"New title"})"}}},
    {"win.setSize", "m(800, 600)", {{"win.setSize", R"({"width":800,"height":600})"}}},
    {"win.hide", "m()", {{"win.hide", "{}"}}},
    {"win.hide", "m({keepFocus: false})", {{"win.hide", R"({"keepFocus":false})"}}},
    {"win.show", "m()", {{"win.show", "{}"}}},
    {"win.show", "m({focus: true})", {{"win.show", R"({"focus":true})"}}},
    {"win.center", "m()", {{"win.center", kNoParams}}},
    {"win.minimize", "m()", {{"win.minimize", kNoParams}}},
    {"win.fullscreen", "m()", {{"win.fullscreen", kNoParams}}},
    {"win.setAlwaysOnTop", "m(true)", {{"win.setAlwaysOnTop", R"({"enabled":true})"}}},
    {"win.setResizable", "m(false)", {{"win.setResizable", R"({"enabled":false})"}}},
    {"win.setMinSize", "m(320, 240)", {{"win.setMinSize", R"({"width":320,"height":240})"}}},
    {"win.setZoom", "m(1.5)", {{"win.setZoom", R"({"factor":1.5})"}}},
    {"win.setClickThrough", "m(true)", {{"win.setClickThrough", R"({"enabled":true})"}}},
    {"win.setLevel", "m('floating')", {{"win.setLevel", R"({"level":"floating"})"}}},
    {"win.setAllSpaces", "m(true)", {{"win.setAllSpaces", R"({"enabled":true})"}}},
    {"win.setPosition", "m(10, -20)", {{"win.setPosition", R"({"x":10,"y":-20})"}}},
    {"win.ensureOnScreen", "m()", {{"win.ensureOnScreen", kNoParams}}},
    {"win.restore", "m()", {{"win.restore", kNoParams}}},
    {"win.setFullscreen", "m(false)", {{"win.setFullscreen", R"({"enabled":false})"}}},
    {"win.getState", "m()", {{"win.getState", kNoParams}}},
    {"win.setHideOnClose", "m(true)", {{"win.setHideOnClose", R"({"enabled":true})"}}},
    {"win.setChrome", "m({frame: false, windowControls: 'hidden', transparent: true, extra: [1]})",
     {{"win.setChrome", R"({"frame":false,"windowControls":"hidden","transparent":true,"extra":[1]})"}}},
    // Its object as is, with no empty-object default: nothing passed, no params.
    {"win.setChrome", "m()", {{"win.setChrome", kNoParams}}},
    {"win.startDrag", "m()", {{"win.startDrag", kNoParams}}},
    {"win.startDrag", "m({image: '/tmp/drag.png'})", {{"win.startDrag", kNoParams}}},
    {"win.startDrag", "m({files: ['/tmp/a.txt'], image: '/tmp/drag.png'})",
     {{"win.dragOut", R"({"files":["/tmp/a.txt"],"image":"/tmp/drag.png"})"}}},
    {"win.startResize", "m('se')", {{"win.startResize", R"({"edge":"se"})"}}},
    {"win.dragOut", "m({files: ['/tmp/a.txt', '/tmp/b.txt']})",
     {{"win.dragOut", R"({"files":["/tmp/a.txt","/tmp/b.txt"]})"}}},
    {"win.zoom", "m()", {{"win.zoom", kNoParams}}},
    {"win.print", "m()", {{"win.print", kNoParams}}},
    {"win.printToPDF", "m('/tmp/out.pdf')", {{"win.printToPDF", R"({"path":"/tmp/out.pdf"})"}}},
    {"win.find", "m('needle')",
     {{"win.find", R"({"term":"needle","forward":true,"matchCase":false})"}}},
    {"win.find", "m('needle', {forward: false, matchCase: true})",
     {{"win.find", R"({"term":"needle","forward":false,"matchCase":true})"}}},
    {"win.find", "m('needle', {matchCase: 'yes', extra: 1})",
     {{"win.find", R"({"term":"needle","forward":true,"matchCase":true})"}}},
    {"win.stopFind", "m()", {{"win.stopFind", kNoParams}}},
    {"win.share", "m()", {{"win.share", "{}"}}},
    {"win.share", "m({text: 'hi', url: 'https://example.com/', x: 5, y: 6})",
     {{"win.share", R"({"text":"hi","url":"https://example.com/","x":5,"y":6})"}}},
    {"win.menu.set", "m([{title: 'File', items: [{id: 'open', label: 'Open'}]}])",
     {{"win.menu.set", R"({"menus":[{"title":"File","items":[{"id":"open","label":"Open"}]}]})"}}},
    {"win.menu.reset", "m()", {{"win.menu.reset", kNoParams}}},
    {"win.menu.update", "m('open', {label: 'Open…', enabled: false})",
     {{"win.menu.update", R"({"id":"open","label":"Open…","enabled":false})"}}},
    {"win.menu.update", "m('open')", {{"win.menu.update", R"({"id":"open"})"}}},
    {"win.menu.get", "m('open')", {{"win.menu.get", R"({"id":"open"})"}}},

    // menu
    {"menu.set",
     "m([{title: 'Edit', items: [{id: 'copy', label: 'Copy', key: 'CmdOrCtrl+C'}, {separator: true}]}])",
     {{"menu.set", R"({"menus":[{"title":"Edit","items":[{"id":"copy","label":"Copy","key":"CmdOrCtrl+C"},
                                                         {"separator":true}]}]})"}}},
    {"menu.update", "m('copy', {checked: true, enabled: false})",
     {{"menu.update", R"({"id":"copy","checked":true,"enabled":false})"}}},
    {"menu.update", "m('copy', {id: 'paste'})", {{"menu.update", R"({"id":"paste"})"}}},
    {"menu.get", "m('copy')", {{"menu.get", R"({"id":"copy"})"}}},
    {"menu.setContext", "m([{id: 'inspect', label: 'Inspect'}])",
     {{"menu.setContext", R"({"items":[{"id":"inspect","label":"Inspect"}]})"}}},
    {"menu.setContext", "m(null)", {{"menu.setContext", R"({"items":null})"}}},

    // store
    {"store.get", "m('volume')", {{"store.get", R"({"key":"volume"})"}}},
    {"store.set", "m('volume', {level: 0.5, list: [1, 'two']})",
     {{"store.set", R"({"key":"volume","value":{"level":0.5,"list":[1,"two"]}})"}}},
    {"store.set", "m('volume', null)", {{"store.set", R"({"key":"volume","value":null})"}}},
    {"store.delete", "m('volume')", {{"store.delete", R"({"key":"volume"})"}}},
    {"store.all", "m()", {{"store.all", kNoParams}}},

    // hotkey
    {"hotkey.register", "m('toggle', 'CmdOrCtrl+Shift+K')",
     {{"hotkey.register", R"({"id":"toggle","combo":"CmdOrCtrl+Shift+K"})"}}},
    {"hotkey.unregister", "m('toggle')", {{"hotkey.unregister", R"({"id":"toggle"})"}}},

    // audio
    {"audio.filters", "m([{type: 'peaking', freq: 1000, q: 1.2, gain: 3, gainR: 2}, {type: 'gain', gain: 0.5}])",
     {{"audio.filters", R"({"filters":[{"type":"peaking","freq":1000,"q":1.2,"gain":3,"gainR":2},
                                      {"type":"gain","gain":0.5}]})"}}},
    {"audio.filters", "m()", {{"audio.filters", R"({"filters":[]})"}}},
    {"audio.filter", "m(1, {gain: -6})", {{"audio.filterSet", R"({"index":1,"filter":{"gain":-6}})"}}},
    {"audio.filter", "m(0)", {{"audio.filterSet", R"({"index":0,"filter":{}})"}}},
    {"audio.balance", "m(-0.25)", {{"audio.balance", R"({"value":-0.25})"}}},
    {"audio.clear", "m()",
     {{"audio.balance", R"({"value":0})", "\"balanced\""}, {"audio.filters", R"({"filters":[]})", "\"cleared\""}},
     R"({"resolved":"cleared"})"},
    {"audio.sampler.load", "m('kick', '/tmp/kick.wav')",
     {{"sampler.load", R"({"name":"kick","path":"/tmp/kick.wav"})"}}},
    {"audio.sampler.load", "m(42, new Uint8Array([0, 1, 2, 255]).buffer)",
     {{"sampler.load", R"({"name":"42","bytesB64":"AAEC/w=="})"}}},
    {"audio.sampler.load", "m('view', new Uint8Array([9, 0, 1, 2, 255, 7]).subarray(1, 5))",
     {{"sampler.load", R"({"name":"view","bytesB64":"AAEC/w=="})"}}},
    {"audio.sampler.load", "m('dv', new DataView(new Uint8Array([9, 0, 1, 2, 255, 7]).buffer, 1, 4))",
     {{"sampler.load", R"({"name":"dv","bytesB64":"AAEC/w=="})"}}},
    {"audio.sampler.load", "m('blob', new Blob([new Uint8Array([0, 1, 2, 255])]))",
     {{"sampler.load", R"({"name":"blob","bytesB64":"AAEC/w=="})"}}},
    {"audio.sampler.load", "m('bad', 42)", {},
     R"({"rejected":{"message":"sampler.load: pass a path or an ArrayBuffer"}})"},
    {"audio.sampler.play", "m('kick')", {{"sampler.play", R"({"name":"kick"})", "7"}},
     R"({"resolved":{"id":7}})"},
    {"audio.sampler.play", "m('kick', {vol: 0.5, pan: -1, rate: 2, loop: true})",
     {{"sampler.play", R"({"name":"kick","vol":0.5,"pan":-1,"rate":2,"loop":true})", "8"}}},
    {"audio.sampler.play",
     "m('snare').then(h => h.set({vol: 0.25, rate: 1.5})).then(() => null)",
     {{"sampler.play", R"({"name":"snare"})", "9"}, {"sampler.set", R"({"id":9,"vol":0.25,"rate":1.5})"}}},
    {"audio.sampler.play", "m('snare').then(h => h.set()).then(() => null)",
     {{"sampler.play", R"({"name":"snare"})", "10"}, {"sampler.set", R"({"id":10})"}}},
    {"audio.sampler.play", "m('snare').then(h => h.stop()).then(() => null)",
     {{"sampler.play", R"({"name":"snare"})", "11"}, {"sampler.stop", R"({"id":11})"}}},
    {"audio.sampler.stopAll", "m()", {{"sampler.stopAll", kNoParams}}},
    {"audio.sampler.master", "m(0.8)", {{"sampler.master", R"({"value":0.8})"}}},
    {"audio.sampler.unload", "m(42)", {{"sampler.unload", R"({"name":"42"})"}}},

    // audioTap
    {"audioTap.start", "m()", {{"audioTap.start", "{}", R"({"ok":true})"}}, R"({"resolved":true})"},
    {"audioTap.start", "m({scope: 'system', excludeSelf: true, interval: 50})",
     {{"audioTap.start", R"({"scope":"system","excludeSelf":true,"interval":50})", R"({"ok":true})"}},
     R"({"resolved":true})"},
    {"audioTap.start", "m({scope: 'app'})",
     {{"audioTap.start", R"({"scope":"app"})", R"({"ok":false,"code":"denied","message":"Recording is not allowed"})"}},
     R"({"rejected":{"message":"Recording is not allowed","code":"denied"}})"},
    {"audioTap.start", "m()", {{"audioTap.start", "{}", R"({"ok":false,"code":"unsupported"})"}},
     R"({"rejected":{"message":"audioTap: unsupported","code":"unsupported"}})"},
    {"audioTap.start", "m()", {{"audioTap.start", "{}", "null"}},
     R"({"rejected":{"message":"audioTap: failed","code":"failed"}})"},
    {"audioTap.stop", "m()", {{"audioTap.stop", kNoParams}}},

    // clipboard. The watch cases run in this order: onChange starts a
    // watch only while the page has none.
    {"clipboard.read", "m()", {{"clip.read", kNoParams}}},
    {"clipboard.write", "m({text: 'hello', html: '<b>hello</b>'})",
     {{"clip.write", R"({"text":"hello","html":"<b>hello</b>"})"}}},
    {"clipboard.changeCount", "m()", {{"clip.changeCount", kNoParams}}},
    {"clipboard.watch", "m(250)", {{"clip.watch", R"({"intervalMs":250})"}}},
    {"clipboard.watch", "m()", {{"clip.watch", "{}"}}},
    {"clipboard.unwatch", "m()", {{"clip.unwatch", kNoParams}}},
    {"clipboard.onChange", "typeof m(() => {})", {{"clip.watch", "{}"}}, R"({"resolved":"function"})"},
    {"clipboard.onChange", "typeof m(() => {})", {}, R"({"resolved":"function"})"},
    {"clipboard.unwatch", "m()", {{"clip.unwatch", kNoParams}}},

    // macos
    {"macos.applescript", "m('return 1')", {{"macos.applescript", R"({"source":"return 1"})"}}},
    {"macos.quickLook", "m(['/tmp/a.png'])", {{"macos.quickLook", R"({"paths":["/tmp/a.png"]})"}}},
    {"macos.ocr", "m('/tmp/a.png')", {{"macos.ocr", R"({"path":"/tmp/a.png"})"}}},
    {"macos.recorder.start", "m()", {{"macos.recorder.start", "{}"}}},
    {"macos.recorder.start", "m({screenId: 1, path: '/tmp/rec.mov'})",
     {{"macos.recorder.start", R"({"screenId":1,"path":"/tmp/rec.mov"})"}}},
    {"macos.recorder.stop", "m()", {{"macos.recorder.stop", kNoParams}}},
    {"macos.ai.availability", "m()", {{"macos.ai.availability", kNoParams}}},
    {"macos.ai.generate", "m('Hi')", {{"macos.ai.generate", R"({"prompt":"Hi"})"}}},
    {"macos.ai.generate", "m('Hi', {instructions: 'Be brief', tools: [{name: 'x'}], temperature: 0.2})",
     {{"macos.ai.generate", R"({"prompt":"Hi","instructions":"Be brief"})"}}},
    {"macos.selectedText", "m()", {{"macos.selectedText", kNoParams}}},
    {"macos.otherWindows", "m()", {{"macos.otherWindows", kNoParams}}},
    {"macos.moveWindow", "m(123, {x: 0, y: 25, width: 800, height: 600})",
     {{"macos.moveWindow", R"({"pid":123,"x":0,"y":25,"width":800,"height":600})"}}},

    // dialog
    {"dialog.openFile", "m({types: ['png', 'jpg']})", {{"dialog.openFile", R"({"types":["png","jpg"]})"}}},
    {"dialog.openFile", "m({types: ['png'], title: 'not sent'})", {{"dialog.openFile", R"({"types":["png"]})"}}},
    {"dialog.openFile", "m()", {{"dialog.openFile", "{}"}}},
    {"dialog.openFiles", "m({types: ['txt']})", {{"dialog.openFiles", R"({"types":["txt"]})"}}},
    {"dialog.openFiles", "m()", {{"dialog.openFiles", "{}"}}},
    {"dialog.pickFolder", "m()", {{"dialog.pickFolder", kNoParams}}},
    {"dialog.saveFile", "m({types: ['txt'], name: 'notes.txt'})",
     {{"dialog.saveFile", R"({"types":["txt"],"name":"notes.txt"})"}}},
    {"dialog.saveFile", "m()", {{"dialog.saveFile", "{}"}}},
    {"dialog.alert", "m('Saved')", {{"dialog.alert", R"({"message":"Saved"})"}}},
    {"dialog.alert", "m('Saved', 'All 3 files')", {{"dialog.alert", R"({"message":"Saved","detail":"All 3 files"})"}}},
    {"dialog.confirm", "m('Delete?')", {{"dialog.confirm", R"({"message":"Delete?"})", "true"}},
     R"({"resolved":true})"},
    {"dialog.confirm", "m('Delete?', {detail: 'For good', ok: 'Delete', message: 'Really delete?'})",
     {{"dialog.confirm", R"({"message":"Really delete?","detail":"For good","ok":"Delete"})", "false"}},
     R"({"resolved":false})"},
    {"dialog.prompt", "m('Name?')", {{"dialog.prompt", R"({"message":"Name?"})", "\"Ada\""}},
     R"({"resolved":"Ada"})"},
    {"dialog.prompt", "m('Name?', {default: 'Ada', placeholder: 'Your name'})",
     {{"dialog.prompt", R"({"message":"Name?","default":"Ada","placeholder":"Your name"})"}}},

    // theme
    {"theme.get", "m()", {{"theme.get", kNoParams, R"({"dark":true})"}}, R"({"resolved":{"dark":true}})"},

    // app
    {"app.info", "m()", {{"app.info", kNoParams}}},
    {"app.update.check", "m()", {{"update.check", kNoParams}}},
    {"app.update.install", "m()", {{"update.install", kNoParams}}},
    {"app.keystroke", "m('CmdOrCtrl+V')", {{"app.keystroke", R"({"combo":"CmdOrCtrl+V"})"}}},
    {"app.paste", "m()", {{"app.paste", kNoParams}}},
    {"app.permissions.check", "m('automation:com.example.mail')",
     {{"perm.check", R"({"name":"automation:com.example.mail"})", "\"granted\""}}, R"({"resolved":"granted"})"},
    {"app.permissions.request", "m('screen')", {{"perm.request", R"({"name":"screen"})"}}},
    {"app.mousePosition", "m()", {{"app.mouse", kNoParams}}},
    {"app.mouseTracking.start", "m()", {{"app.mouseTracking.start", kNoParams, R"({"ok":true})"}},
     R"({"resolved":{"ok":true}})"},
    {"app.mouseTracking.start", "m()", {{"app.mouseTracking.start", kNoParams, R"({"ok":false,"code":"denied"})"}},
     R"({"rejected":{"message":"mouseTracking: denied","code":"denied"}})"},
    {"app.mouseTracking.start", "m()",
     {{"app.mouseTracking.start", kNoParams, R"({"ok":false,"code":"not-declared","message":"Declare it first"})"}},
     R"({"rejected":{"message":"Declare it first","code":"not-declared"}})"},
    {"app.mouseTracking.stop", "m()", {{"app.mouseTracking.stop", kNoParams}}},
    {"app.screens", "m()", {{"app.screens", kNoParams}}},
    {"app.paths", "m()", {{"app.paths", kNoParams}}},
    {"app.setAsDefaultHandler", "m('md')", {{"app.setAsDefaultHandler", R"({"ext":"md"})"}}},
    {"app.shell.open", "m('https://example.com/')", {{"shell.open", R"({"target":"https://example.com/"})", "true"}},
     R"({"resolved":true})"},
    {"app.shell.reveal", "m('/tmp/a.txt')", {{"shell.reveal", R"({"path":"/tmp/a.txt"})"}}},
    {"app.shell.trash", "m('/tmp/b.txt')", {{"shell.trash", R"({"path":"/tmp/b.txt"})"}}},
    {"app.launchAtLogin.get", "m()", {{"login.get", kNoParams}}},
    {"app.launchAtLogin.set", "m(true)", {{"login.set", R"({"enabled":true})"}}},
    {"app.badge", "m('3')", {{"app.badge", R"({"text":"3"})"}}},
    {"app.attention", "m()", {{"app.attention", "{}"}}},
    {"app.attention", "m({critical: true})", {{"app.attention", R"({"critical":true})"}}},
    {"app.icon", "m('/tmp/icon.png')", {{"app.icon", R"({"path":"/tmp/icon.png"})"}}},
    {"app.progress", "m(0.5)", {{"app.progress", R"({"value":0.5})"}}},
    {"app.progress", "m(null)", {{"app.progress", R"({"value":null})"}}},
    {"app.presence", "m('menubar')", {{"app.presence", R"({"mode":"menubar"})"}}},
    {"app.power.preventSleep", "m('Exporting')", {{"power.prevent", R"({"reason":"Exporting"})"}}},
    {"app.power.preventSleep", "m('Exporting', {display: true})",
     {{"power.prevent", R"({"reason":"Exporting","display":true})"}}},
    {"app.power.allowSleep", "m()", {{"power.allow", kNoParams}}},
    {"app.frontmostApp", "m()", {{"app.frontmost", kNoParams}}},
    {"app.spotlight", "m('notes')", {{"app.spotlight", R"({"query":"notes"})"}}},
    {"app.beep", "m()", {{"sound.play", "{}"}}},
    {"app.playSound", "m('success')", {{"sound.play", R"({"target":"success"})"}}},
    {"app.captureScreen", "m(2)", {{"app.captureScreen", R"({"screenId":2})"}}},
    {"app.captureScreen", "m()", {{"app.captureScreen", "{}"}}},
    {"app.pickColor", "m()", {{"app.pickColor", kNoParams}}},
    {"app.thumbnail", "m('/tmp/a.png', 256)", {{"app.thumbnail", R"({"path":"/tmp/a.png","size":256})"}}},
    {"app.secrets.get", "m('token')", {{"secrets.get", R"({"key":"token"})"}}},
    {"app.secrets.set", "m('token', 's3cret')", {{"secrets.set", R"({"key":"token","value":"s3cret"})"}}},
    {"app.secrets.delete", "m('token')", {{"secrets.delete", R"({"key":"token"})"}}},
    {"app.authenticate", "m('Unlock the vault')", {{"app.authenticate", R"({"reason":"Unlock the vault"})"}}},
    {"app.nowPlaying.set", "m()", {{"nowplaying.set", "{}"}}},
    {"app.nowPlaying.set", "m({title: 'Song', artist: 'Band', duration: 180, playing: true})",
     {{"nowplaying.set", R"({"title":"Song","artist":"Band","duration":180,"playing":true})"}}},
    {"app.nowPlaying.clear", "m()", {{"nowplaying.clear", kNoParams}}},
    {"app.say", "m('Hello')", {{"app.say", R"({"text":"Hello"})"}}},
    {"app.say", "m('Hello', {voice: 'en-GB', rate: 1.2})",
     {{"app.say", R"({"text":"Hello","voice":"en-GB","rate":1.2})"}}},
    {"app.stopSpeaking", "m()", {{"app.stopSpeaking", kNoParams}}},
    {"app.voices", "m()", {{"app.voices", kNoParams}}},

    // tray
    {"tray.set", "m({title: 'K', tooltip: 'Kivo', menu: [{id: 'quit', label: 'Quit'}]})",
     {{"tray.set", R"({"title":"K","tooltip":"Kivo","menu":[{"id":"quit","label":"Quit"}]})"}}},
    {"tray.remove", "m()", {{"tray.remove", kNoParams}}},
    {"tray.position", "m()", {{"tray.position", kNoParams}}},
};

// The page side of one case. It finds the member, runs the expression and
// always ends with a "done:<n>:" call telling how it went, so a missing
// member or a throwing one fails its case instead of stalling the test.
std::string case_script(size_t n, const Case& c) {
  // The outer function keeps these names out of the page's globals and allows the early returns. A
  // step through null or undefined gives undefined instead of throwing, so a wrong path is
  // reported as missing. JSON.stringify drops undefined values: a result of undefined is therefore
  // turned into null to keep the "resolved" key, while an Error without a code is reported with
  // its message alone. Promise.resolve lets members that return a plain value end the same way as
  // those that return a promise.
  return "(() => {\n"
         "  const done = o => __invoke('done:" + std::to_string(n) + ":' + JSON.stringify(o));\n"
         "  const error = e => e instanceof Error ? {message: e.message, code: e.code} : e;\n"
         "  let owner, f = window.kivo;\n"
         "  for (const k of '" + std::string(c.member) + "'.split('.')) {\n"
         "    owner = f;\n"
         "    f = f == null ? undefined : f[k];\n"
         "  }\n"
         "  if (typeof f !== 'function') return done({missing: typeof f});\n"
         "  const m = (...a) => f.apply(owner, a);\n"
         "  let r;\n"
         "  try { r = " + std::string(c.expr) + "; } catch (e) { return done({rejected: error(e)}); }\n"
         "  Promise.resolve(r).then(v => done({resolved: v === undefined ? null : v}),\n"
         "                          e => done({rejected: error(e)}));\n"
         "})()";
}

// A CALL line taken apart for the test loop. A line that cannot be taken apart is handed on too,
// with an empty id and the whole line as payload.
struct Received {
  // Kept as text and sent back unchanged in the RET line, which is how an answer is paired with
  // its call.
  std::string id;
  // The string the page gave to __invoke, with the JSON escaping of the line removed. It is either
  // a member's call, itself JSON text with a method, or the script's "done:<n>:" report, so the
  // caller looks at its start before parsing it.
  std::string payload;
};

// The next CALL line, split into its id and its payload string.
std::optional<Received> next_call(Backend& b) {
  // Goes on until a CALL line turns up or read_line has nothing more to give. Anything else the
  // launcher writes in between is passed over without a check.
  for (;;) {
    auto line = b.read_line();
    // Handed on as an empty result rather than as a failure here, because the caller knows which
    // case was running and can name it.
    if (!line) return std::nullopt;
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test: a line with "CALL " further along does not count.
    if (line->rfind("CALL ", 0) != 0) continue;
    // The search starts at 5, the length of "CALL ", to find the space after the id. In CALL 12
    // ["x"] that space is at 7, so the id is the two characters from 5, and the arguments begin at
    // 8.
    size_t sp = line->find(' ', 5);
    // Returned, not skipped: the raw line is no valid JSON payload, so the test loop reports it as
    // a wrong or unexpected call and the text shows up in the failure message.
    if (sp == std::string::npos) return Received{"", *line};
    // The last argument turns exceptions off. Text that does not parse gives a discarded value,
    // which is not an array and so falls into the next check.
    json args = json::parse(line->substr(sp + 1), nullptr, false);
    // The order counts: args[0] is looked at once it is known that there is an array with
    // something in it. Further arguments are ignored, as the shim's calls and the done report are
    // both read from the first.
    if (!args.is_array() || args.empty() || !args[0].is_string()) return Received{"", *line};
    // Taking the string out of the JSON undoes one level of quoting. CALL 3 ["done:0:{}"] becomes
    // the id 3 and the payload done:0:{}, ready for the prefix test and the second parse in the
    // loop.
    return Received{line->substr(5, sp - 5), args[0].get<std::string>()};
  }
}

// Builds the whole object a call must equal. {"clip.watch", {"intervalMs":250}} in the table
// becomes {"method":"clip.watch","params":{"intervalMs":250}}. The same function serves the
// comparison and the message for a call that never came, so both show the same form.
json expected_payload(const Call& c) {
  // The double braces make this an object with one key. With a single pair the library would build
  // an array of two strings, and no payload would ever equal it.
  json p = {{"method", c.method}};
  // Tests the pointer, not the text, so a "params" key is left out altogether for kNoParams but
  // present for "{}". Malformed text in the table throws here and fails the test.
  if (c.params) p["params"] = json::parse(c.params);
  return p;
}

// Holds the one launcher and page that the whole table runs in. Starting them once keeps the run
// short, at the price that the rows share the page's state.
class Catalogue : public ::testing::Test {
 protected:
  // Here and not in a constructor, because a failed ASSERT returns from the function it stands in
  // and needs one that returns void. GoogleTest then leaves out the test body, so no script is
  // sent to a page that never came up.
  void SetUp() override {
    ASSERT_TRUE(b.start());
    // The first script looks up window.kivo as soon as it runs, so nothing is sent before the page
    // has reported itself ready.
    ASSERT_TRUE(b.wait_page_ready());
  }
  // A member, so that the link made in SetUp is still open in the test body and is given up after
  // it.
  Backend b;
};

// Rows run strictly one after the other: the next script is sent after the previous one has
// reported its end. A wrong call, a missing member or a wrong result is a non-fatal failure, so
// one run shows the trouble in all rows. Silence from the page is fatal, since later rows would
// have nobody to answer them.
TEST_F(Catalogue, EveryMemberSendsItsCall) {
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const Case& c = kCases[n];
    // The expression is part of the label because many rows share a member. A failure reads, for
    // example, "kivo.log with m('hello log')".
    const std::string label = std::string("kivo.") + c.member + " with " + c.expr;
    // Must match what case_script writes. The closing colon keeps row 1 from taking "done:12:" for
    // its own, and the number keeps a report from another row from ending this one.
    const std::string done_tag = "done:" + std::to_string(n) + ":";
    // The result does not come back as the answer to this line. It arrives as a CALL like the
    // member's own, so the loop below reads both from one stream, in the order the page sent them.
    b.send(eval(case_script(n, c)));

    // Counts the member's calls so far and is at the same time the index of the next one expected.
    // It may run past the end of c.calls when there are too many.
    size_t seen = 0;
    // Stays null until the done report is read. The contains checks below are false for null and
    // for unparsable text, so a garbled report ends as a failure and not as a pass.
    json outcome;
    // Left by the done report or by the fatal check below. That report follows the settling of the
    // member's promise, which often waits for answers, so every call has to be answered here or
    // the row would stall.
    for (;;) {
      // An empty result means that the link has no further line for this row, not that the member
      // is finished.
      auto call = next_call(b);
      ASSERT_TRUE(call) << label << ": the page sent nothing more";
      // Checked before the payload is parsed, because the tag in front makes it invalid JSON. The
      // report gets no RET: the script does not wait for one.
      if (call->payload.rfind(done_tag, 0) == 0) {
        // What follows the tag is the object given to done, so done:0:{"resolved":null} leaves
        // {"resolved":null}.
        outcome = json::parse(call->payload.substr(done_tag.size()), nullptr, false);
        break;
      }
      // Parsed without exceptions: a payload that is not JSON should fail this row with its text
      // shown, not end the test.
      json got = json::parse(call->payload, nullptr, false);
      // The shim's own greeting of a new document is no member's call.
      if (got.is_object() && got.contains("method") && got["method"] == "client.hello") {
        // Answered like any other call, but the loop starts over before seen is raised, so a
        // greeting in the middle does not shift the expected calls.
        b.send("RET " + call->id + " 0 null");
        continue;
      }
      // A discarded value would print as a placeholder, so the text as received is shown in its
      // place.
      const std::string shown = got.is_discarded() ? call->payload : got.dump();
      // Guards the index into c.calls. A row with an empty list goes straight to the other branch,
      // as when the second clipboard.onChange sends another clip.watch.
      if (seen < c.calls.size()) {
        const json want = expected_payload(c.calls[seen]);
        // The whole object has to match, so a key too many fails as well: dialog.openFile with a
        // title must send the types alone. The check is non-fatal, because the call still needs
        // its answer for the promise to settle and the row to end.
        EXPECT_TRUE(got == want) << label << ", call " << seen + 1
                                 << "\n  expected: " << want.dump() << "\n  received: " << shown;
        // Parsing and dumping again puts the answer on one line. The protocol is read line by
        // line, and answers such as kTwoMissing are written over several. For the first
        // sampler.play row the line is RET, the id, then 0 7.
        b.send("RET " + call->id + " 0 " + json::parse(c.calls[seen].ret).dump());
      } else {
        ADD_FAILURE() << label << ": unexpected call " << seen + 1 << ": " << shown;
        // Answered all the same, so that a member which waits for this call can finish and the row
        // can reach its done report.
        b.send("RET " + call->id + " 0 null");
      }
      // Raised for matching, differing and surplus calls alike. One wrong payload therefore does
      // not push the following calls out of step with the table.
      ++seen;
    }

    // The script sends this when the path does not lead to a function, before running the
    // expression. Skipping the rest of the row avoids a second failure for each call that could
    // not have come.
    if (outcome.contains("missing")) {
      ADD_FAILURE() << label << ": no such member (found " << outcome["missing"] << ")";
      continue;
    }
    // Starts where the arrivals stopped: if three calls are listed and one came, calls 2 and 3 are
    // reported. With enough or too many arrivals the loop does not run.
    for (size_t k = seen; k < c.calls.size(); ++k)
      ADD_FAILURE() << label << ", call " << k + 1 << " never came\n  expected: "
                    << expected_payload(c.calls[k]).dump();
    if (c.settles) {
      // Compared whole, like the payloads. A rejection listed with a message alone fails if the
      // error also carries a code, and one listed with a code fails without it.
      EXPECT_TRUE(outcome == json::parse(c.settles))
          << label << "\n  expected to settle as: " << json::parse(c.settles).dump()
          << "\n  settled as: " << outcome.dump();
    } else if (!outcome.contains("resolved")) {
      // With no settles in the row any resolved value will do, including the null that stands for
      // undefined. What fails is a rejection, a thrown error or a report that could not be read.
      ADD_FAILURE() << label << ": did not resolve: " << outcome.dump();
    }
  }
}

}  // namespace
}  // namespace kivo::test
