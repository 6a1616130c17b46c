// The program's interface addon: the windowed roles continue here, inside the
// interface host, with the same application code as the plain program.
#include <string_view>

#include "app/app.h"
#include "app/ui/interface.h"
#include "app/ui/node/node_backend.h"

int tolm::ui::node::addon_main(const std::vector<std::string>& args) {
    // The plain program decided on the tray start before handing over.
    bool start_in_tray = !args.empty() && args.front() == "--start-in-tray=1";
    tolm::App app(false, std::string(), false);
    return tolm::app::ui::run_interface(app, start_in_tray);
}
