#include "drive.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/ui/runtime/runtime.h"

namespace tolm::ui::testing {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 256> buf;
    while (fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string window_id(const std::string& title) {
    std::string id;
    drive([&] {
        id = run("xdotool search --sync --onlyvisible --name '^" + title + "$' | head -n 1");
    });
    return id;
}

void drive(const std::function<void()>& script) {
    std::thread worker([&] {
        script();
        // Give the loop time to handle the last events before it is stopped.
        std::this_thread::sleep_for(300ms);
        invoke_from_event_loop([] { quit_event_loop(); });
    });
    run_event_loop();
    worker.join();
}

void settle() {
    drive([] {});
}

}  // namespace tolm::ui::testing
