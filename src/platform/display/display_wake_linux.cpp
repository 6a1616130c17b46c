#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "platform/display/display_wake.h"
#include "platform/display/x_display.h"

namespace tolm::platform {

bool wake_display(std::string& error) {
    Display* display = open_x_display("display wake", error);
    if (display == nullptr) return false;
    XResetScreenSaver(display);
    int event_base = 0, error_base = 0;
    if (DPMSQueryExtension(display, &event_base, &error_base) && DPMSCapable(display))
        DPMSForceLevel(display, DPMSModeOn);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace tolm::platform
