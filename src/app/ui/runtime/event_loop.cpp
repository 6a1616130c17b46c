#include "app/ui/runtime/event_loop.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/ui/runtime/component.h"

namespace tolm::ui {

namespace {
std::atomic<EventLoopBackend*> g_backend{nullptr};
}

void set_event_loop_backend(EventLoopBackend* backend) {
    g_backend.store(backend);
}
EventLoopBackend* event_loop_backend() {
    return g_backend.load();
}

bool invoke_from_event_loop(std::function<void()> closure) {
    EventLoopBackend* b = g_backend.load();
    return b && closure && b->post(std::move(closure));
}

void run_event_loop() {
    if (EventLoopBackend* b = g_backend.load()) b->run();
}

void quit_event_loop() {
    if (EventLoopBackend* b = g_backend.load()) b->quit();
}

bool select_bundled_translation(std::string_view language) {
    EventLoopBackend* b = g_backend.load();
    return b && b->select_language(language);
}

void Timer::start(TimerMode mode, std::chrono::milliseconds interval,
                  std::function<void()> callback) {
    stop();
    EventLoopBackend* b = g_backend.load();
    if (!b || !callback) return;
    alive_ = std::make_shared<bool>(true);
    if (mode == TimerMode::SingleShot) {
        std::weak_ptr<bool> alive = alive_;
        auto cb = std::move(callback);
        callback = [alive, cb]() {
            if (auto a = alive.lock()) *a = false;
            cb();
        };
    }
    id_ = b->start_timer(interval, mode == TimerMode::Repeated, std::move(callback));
}

void Timer::stop() {
    if (id_ != 0) {
        if (EventLoopBackend* b = g_backend.load()) b->stop_timer(id_);
    }
    id_ = 0;
    *alive_ = false;
}

void Timer::single_shot(std::chrono::milliseconds delay, std::function<void()> callback) {
    if (EventLoopBackend* b = g_backend.load(); b && callback)
        b->start_timer(delay, false, std::move(callback));
}

std::shared_ptr<ComponentInstance> create_component_instance(std::string_view file,
                                                             std::string_view component) {
    EventLoopBackend* b = g_backend.load();
    if (!b) throw std::runtime_error("the interface runtime is not available in this process");
    auto instance = b->create_component(file, component);
    if (!instance) throw std::runtime_error("cannot create " + std::string(component));
    return instance;
}

void ComponentBase::run() const {
    show();
    run_event_loop();
    hide();
}

void detail::report_handler_failure(std::string_view name, const char* what) {
    std::fprintf(stderr, "interface: handler of %.*s failed: %s\n", static_cast<int>(name.size()),
                 name.data(), what);
}

}  // namespace tolm::ui
