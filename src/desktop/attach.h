// Puts the wallpaper window where a wallpaper belongs: sized to the primary monitor and either
// embedded behind the desktop icons (a child of the desktop shell's "WorkerW") or, when
// clickable, a top-level window of its own at the bottom of the Z-order.
//
// Both calls run on the caller's thread (the media watcher's, or the main thread) and take no
// AppState lock; the shell's queries wait for the main thread. Nothing is reported: a step that
// fails is passed over and the remaining steps run. The windowing layer is the one in the
// shell's state registry; without one, no handle is a window handle.
#pragma once

#include <memory>

#include "platform/shell.h"
#include "platform/win32.h"

namespace orvelle {

// Sizes the window to the primary monitor, adds the no-activate and tool-window styles, sets the
// parent of the mode and places the window over the primary monitor, then push_to_bottom.
void attach_to_desktop(platform::App& app, const std::shared_ptr<platform::Window>& window,
                       bool clickable);

// Clickable mode: puts the window at the bottom of the Z-order. Embedded mode: nothing.
void push_to_bottom(platform::App& app, const std::shared_ptr<platform::Window>& window,
                    bool clickable);

// The window visit of the WorkerW search: when `candidate` hosts the icon view, the next
// top-level "WorkerW" after it (if any) goes into `found`. Always goes on with the next window.
bool find_worker_w(platform::Win32& desktop, platform::WindowHandle candidate,
                   platform::WindowHandle& found);

}  // namespace orvelle
