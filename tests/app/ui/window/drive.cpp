#include "drive.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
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

namespace {
// Returns once the loop has run a closure posted now, so it has turned since.
void wait_for_turn() {
    std::promise<void> ran;
    auto done = ran.get_future();
    invoke_from_event_loop([&ran] { ran.set_value(); });
    done.wait();
}
}  // namespace

void drive(const std::function<void()>& script) {
    std::thread worker([&] {
        script();
        // Let the loop take the input the script caused (it is already at the
        // X server), lay out, and run the change handlers of the next turns;
        // waiting for turns rather than a fixed time holds on a busy machine.
        for (int turn = 0; turn < 4; ++turn) {
            std::this_thread::sleep_for(40ms);
            wait_for_turn();
        }
        invoke_from_event_loop([] { quit_event_loop(); });
    });
    run_event_loop();
    worker.join();
}

void settle() {
    drive([] {});
}

}  // namespace tolm::ui::testing
