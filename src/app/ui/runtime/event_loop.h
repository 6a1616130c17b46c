// The interface's event loop as the application uses it: posting work to the
// interface thread, timers, and running or quitting the loop. A backend (the
// Node addon in the program, a fake in tests) supplies the mechanics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tolm::ui {

class ComponentInstance;

class EventLoopBackend {
  public:
    virtual ~EventLoopBackend() = default;
    virtual std::shared_ptr<ComponentInstance> create_component(std::string_view file,
                                                                std::string_view component) = 0;
    // Queues a closure for the interface thread. Callable from any thread.
    // Returns false when the loop is gone and the closure was dropped.
    virtual bool post(std::function<void()> closure) = 0;
    // Runs the loop on the interface thread until quit() or the last window closes.
    virtual void run() = 0;
    virtual void quit() = 0;
    // Timers run on the interface thread; ids are never 0.
    virtual std::uint64_t start_timer(std::chrono::milliseconds interval, bool repeated,
                                      std::function<void()> callback) = 0;
    virtual void stop_timer(std::uint64_t id) = 0;
    // Shows every translatable text of every window in this language (a code
    // of the catalogues, "en", "ja" or "ko"); false when it cannot.
    virtual bool select_language(std::string_view) { return false; }
};

// Installs the process's backend (nullptr removes it). The caller keeps it alive.
void set_event_loop_backend(EventLoopBackend* backend);
EventLoopBackend* event_loop_backend();

// Runs the closure on the interface thread. Thread-safe; returns false (and
// drops the closure) when there is no running loop to take it.
bool invoke_from_event_loop(std::function<void()> closure);
void run_event_loop();
void quit_event_loop();
// Selects the translation of the whole process; false without a backend.
bool select_bundled_translation(std::string_view language);

enum class TimerMode { SingleShot, Repeated };

// A timer on the interface thread, stopped when it is destroyed.
class Timer {
  public:
    Timer() = default;
    Timer(std::chrono::milliseconds interval, std::function<void()> callback) {
        start(TimerMode::Repeated, interval, std::move(callback));
    }
    ~Timer() { stop(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start(TimerMode mode, std::chrono::milliseconds interval, std::function<void()> callback);
    void stop();
    bool running() const { return id_ != 0 && *alive_; }
    static void single_shot(std::chrono::milliseconds delay, std::function<void()> callback);

  private:
    std::uint64_t id_ = 0;
    // Cleared when a single-shot timer has fired.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
};

}  // namespace tolm::ui
