// The automatic answer to the next modal dialog, for self-tests.
#pragma once

namespace kivo {

// Call right before showing a modal dialog. With "KIVOJS_TEST_AUTODLG" set
// and not empty, looks for the app's modal window every 200 ms (31 looks)
// and answers the first one it finds: "cancel" cancels it, any other value
// confirms it. Otherwise does nothing. Returns at once; the looks run on
// the UI loop, nested or not. A dialog of the desktop portal is another
// process's window and out of reach.
void kivo_test_autodlg_arm();

}  // namespace kivo
