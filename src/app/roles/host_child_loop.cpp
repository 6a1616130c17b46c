#include "app/roles/host_child_loop.h"

#include <unistd.h>

namespace tolm::app {

HostChildEnd run_host_child_loop(const HostChildLoop& loop) {
    HostChildEnd end = HostChildEnd::stop_requested;
    for (;;) {
        if (loop.stop_requested()) break;
        if (!loop.parent_alive()) {
            end = HostChildEnd::parent_gone;
            break;
        }
        loop.tick();
        if (loop.after_tick) loop.after_tick();
        loop.wait_for_control_work(loop.client_connected() ? kHostChildActiveWaitMs
                                                           : kHostChildIdleWaitMs);
    }
    loop.stop();
    return end;
}

std::function<bool()> parent_process_watch() {
    const pid_t parent = ::getppid();
    return [parent] { return ::getppid() == parent; };
}

}  // namespace tolm::app
