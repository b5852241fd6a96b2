/*
 * Empties the process-wide record and gives locked access to its shared fields. The destructor
 * runs Release. The display information, the input manager and the window manager are each read
 * and replaced under their own mutex, because different threads set and read them.
 */
#include "globals.h"

#include <utility>

#include "kel_input_manager.h"

namespace peloos {

Globals::~Globals() { Release(); }

// Resets the members in reverse order of their declaration, from remoteOutput back to compositor,
// so objects bound later go before the globals they came from. A second call, as the destructor
// makes, finds every member empty.
void Globals::Release() {
  remoteOutput.reset();
  platform = nullptr;
  SetWindowManager(nullptr);
  {
    std::lock_guard<std::mutex> lock(displayInfoLock);
    displayInfo.reset();
  }
  defaultScaleFactor = 0;
  SetInputManager(nullptr);
  waylandGamepad.reset();
  waylandKeyboard.reset();
  waylandTouch.reset();
  waylandPointer.reset();
  touch.reset();
  keyboard.reset();
  pointer.reset();
  textInputManager.reset();
  remoteShell.reset();
  remoteShellV1.reset();
  gamingInput.reset();
  shell.reset();
  auraOutput.reset();
  auraShell.reset();
  explicitSync.reset();
  seat.reset();
  presentation.reset();
  viewporter.reset();
  surfaceAugmenter.reset();
  vsyncTiming.reset();
  vsyncFeedback.reset();
  output.reset();
  subcompositor.reset();
  linuxDmabuf.reset();
  compositor.reset();
}

std::optional<DisplayInfo> Globals::GetDisplayInfo() const {
  std::lock_guard<std::mutex> lock(displayInfoLock);
  if (!displayInfo) return std::nullopt;
  // Copied under the lock, so the caller keeps a whole value after the display thread replaces or
  // resets it.
  return *displayInfo;
}

}  // namespace peloos

namespace peloos {

void Globals::SetInputManager(const ::android::sp<KelInputManager>& manager) {
  ::android::sp<KelInputManager> old;
  std::lock_guard<std::mutex> lock(inputManagerLock);
  // old is declared before the lock, so it is destroyed after the lock; a destructor run by
  // dropping the last reference never runs with inputManagerLock held.
  old = std::move(inputManager);  // released after the lock
  inputManager = manager;
}

::android::sp<KelInputManager> Globals::GetInputManager() const {
  std::lock_guard<std::mutex> lock(inputManagerLock);
  return inputManager;
}

::android::sp<::vendor::kel::display::V1_0::IWindowManager> Globals::SetWindowManager(
    const ::android::sp<::vendor::kel::display::V1_0::IWindowManager>& manager) {
  std::lock_guard<std::mutex> lock(windowManagerLock);
  // Hands back the previous manager so the caller can move its death link.
  return std::exchange(windowManager, manager);
}

::android::sp<::vendor::kel::display::V1_0::IWindowManager> Globals::GetWindowManager() const {
  std::lock_guard<std::mutex> lock(windowManagerLock);
  return windowManager;
}

}  // namespace peloos
