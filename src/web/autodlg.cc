/*
 * Chooses the button or chooser action from plain values, leaving the toolkit code to collect them
 * and carry out the choice.
 */
#include "web/autodlg.h"

#include <cstring>

namespace kivo {

AutoAnswer autodlg_answer(const char* setting) {
  if (!setting || !*setting) return AutoAnswer::Off;
  return std::strcmp(setting, "cancel") == 0 ? AutoAnswer::Cancel : AutoAnswer::Confirm;
}

std::optional<size_t> autodlg_button(AutoAnswer answer, const std::vector<AutoButton>& buttons) {
  if (answer == AutoAnswer::Off || buttons.empty()) return std::nullopt;
  auto first = [&](bool AutoButton::*flag) -> std::optional<size_t> {
    for (size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i].*flag) return i;
    return std::nullopt;
  };
  // If no button cancels, this falls through to the default button, then to index 0, which exists
  // because an empty list returned earlier.
  if (answer == AutoAnswer::Cancel)
    if (auto i = first(&AutoButton::cancels)) return i;
  if (auto i = first(&AutoButton::is_default)) return i;
  return size_t{0};
}

ChooserAction autodlg_chooser_action(AutoAnswer answer, int attempt, bool opens_nothing_chosen) {
  if (answer == AutoAnswer::Cancel || opens_nothing_chosen) return ChooserAction::Cancel;
  // Attempt 0 presses Return, 1 accepts, 2 presses Return again.
  return attempt % 2 == 0 ? ChooserAction::PressReturn : ChooserAction::Accept;
}

}  // namespace kivo
