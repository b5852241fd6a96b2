#pragma once

// What the compositor says about its displays and the desktop: the internal display's
// description in Globals.displayInfo, reported to Android's window manager, and the activation
// changes told to the windows and to Android. The handlers are the platform's (data: the
// platform); their listener tables are here for the registry handler to add.

#include <functional>

#include "aura-shell-client-protocol.h"
#include "remote-shell-unstable-v2-client-protocol.h"

namespace peloos {

extern const zcr_remote_shell_v2_listener remote_shell_listener;
extern const zcr_remote_output_v2_listener remote_output_listener;
extern const zaura_shell_listener aura_shell_listener;
extern const zaura_output_listener aura_output_listener;

const char* layout_mode_to_string(uint32_t mode);
const char* desktop_focus_state_to_string(uint32_t state);

// Makes a call to Android's window manager. While this thread is delivering an activation change
// under observersLock, the call waits until the lock is let go: the window manager may call
// back into the display service, which takes windowsLock and, for windows it makes or drops,
// observersLock.
void CallWindowManager(std::function<void()> call);

}  // namespace peloos
