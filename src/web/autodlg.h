// The automatic answer to modal dialogs that self-tests arm: which button
// or action answers a dialog, decided without the toolkit.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kivo {

// The first look comes this long after arming, and then again at the same
// pace, this many looks in all (about six seconds).
inline constexpr unsigned kAutodlgIntervalMs = 200;
inline constexpr int kAutodlgLooks = 31;

// The setting's value ("KIVOJS_TEST_AUTODLG"): unset or empty leaves the
// dialogs to a person; "cancel" cancels them; anything else confirms.
enum class AutoAnswer { Off, Cancel, Confirm };
AutoAnswer autodlg_answer(const char* setting);

// A message box's buttons, in the order of its widget tree.
struct AutoButton {
  bool cancels = false;     // has the cancel response (what Escape means)
  bool is_default = false;  // what Return presses
};
// The button to press: on Cancel the one that cancels, else the default;
// on Confirm the default; else the first. Nothing without buttons.
std::optional<size_t> autodlg_button(AutoAnswer answer, const std::vector<AutoButton>& buttons);

// A file chooser: cancel it, or press Return (its default action), or
// accept it. A chooser still loading its folder may not take either: one
// still up at the next look gets the other, and so on. A chooser for
// opening files with nothing chosen is cancelled, as confirming it with
// nothing chosen would answer. `attempt` counts the looks that found it.
enum class ChooserAction { Cancel, PressReturn, Accept };
ChooserAction autodlg_chooser_action(AutoAnswer answer, int attempt, bool opens_nothing_chosen);

}  // namespace kivo
