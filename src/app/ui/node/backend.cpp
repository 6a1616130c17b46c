// Component instances, the event loop, timers and posted closures over the
// Slint Node binding. Everything JS runs on the interface (main) thread; only
// post() is called from other threads.
#include <uv.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "app/ui/node/node_backend.h"
#include "app/ui/node/node_state.h"

namespace tolm::ui::node {

void report(std::string_view what, const std::exception& e) {
    std::fprintf(stderr, "interface: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
                 e.what());
}

namespace {

Napi::String str(Napi::Env env, std::string_view s) {
    return Napi::String::New(env, s.data(), s.size());
}

class NodeInstance final : public ComponentInstance {
  public:
    explicit NodeInstance(Napi::Object js) : js_(Napi::Persistent(js)) {}

    Value get_property(std::string_view name) const override {
        return call_value("getProperty", {str(env(), name)});
    }
    void set_property(std::string_view name, const Value& value) override {
        set("setProperty", {}, name, value);
    }
    void set_callback(std::string_view name, CallbackHandler handler) override {
        guarded("setCallback", [&] {
            js_.Value()
                .Get("setCallback")
                .As<Napi::Function>()
                .Call(js_.Value(), {str(env(), name), function(name, std::move(handler))});
        });
    }
    Value invoke(std::string_view name, const std::vector<Value>& args) override {
        return call_value("invoke", {str(env(), name), array(args)});
    }
    Value get_global_property(std::string_view global, std::string_view name) const override {
        return call_value("getGlobalProperty", {str(env(), global), str(env(), name)});
    }
    void set_global_property(std::string_view global, std::string_view name,
                             const Value& value) override {
        set("setGlobalProperty", global, name, value);
    }
    void set_global_callback(std::string_view global, std::string_view name,
                             CallbackHandler handler) override {
        guarded("setGlobalCallback", [&] {
            js_.Value()
                .Get("setGlobalCallback")
                .As<Napi::Function>()
                .Call(js_.Value(),
                      {str(env(), global), str(env(), name), function(name, std::move(handler))});
        });
    }
    Value invoke_global(std::string_view global, std::string_view name,
                        const std::vector<Value>& args) override {
        return call_value("invokeGlobal", {str(env(), global), str(env(), name), array(args)});
    }
    void show() override { window_call("show"); }
    bool visible() const {
        bool out = false;
        guarded("visible", [&] {
            Napi::Object w = js_.Value()
                                 .Get("window")
                                 .As<Napi::Function>()
                                 .Call(js_.Value(), {})
                                 .As<Napi::Object>();
            out = w.Get("visible").ToBoolean().Value();
        });
        return out;
    }
    void hide() override { window_call("hide"); }

  private:
    Napi::Env env() const { return js_.Env(); }

    template <class F>
    void guarded(std::string_view what, F&& f) const {
        Napi::HandleScope scope(env());
        try {
            f();
        } catch (const std::exception& e) {
            report(what, e);
        }
    }
    Value call_value(const char* method, std::initializer_list<napi_value> args) const {
        Value out;
        guarded(method, [&] {
            out = from_js(js_.Value().Get(method).As<Napi::Function>().Call(js_.Value(), args));
        });
        return out;
    }
    void set(const char* method, std::string_view global, std::string_view name,
             const Value& value) {
        guarded(method, [&] {
            // A model property takes the model while it shows no rows, then hears of them.
            Napi::Value v = value.kind() == Value::Kind::Model && value.model()
                                ? model_to_js(env(), *value.model(), true)
                                : to_js(env(), value);
            Napi::Object o = js_.Value();
            if (global.empty())
                o.Get(method).As<Napi::Function>().Call(o, {str(env(), name), v});
            else
                o.Get(method).As<Napi::Function>().Call(o,
                                                        {str(env(), global), str(env(), name), v});
            announce_model(v);
        });
    }
    Napi::Array array(const std::vector<Value>& args) const {
        Napi::Array a = Napi::Array::New(env(), args.size());
        for (std::size_t i = 0; i < args.size(); ++i)
            a.Set(static_cast<std::uint32_t>(i), to_js(env(), args[i]));
        return a;
    }
    Napi::Function function(std::string_view name, CallbackHandler handler) const {
        auto h = std::make_shared<CallbackHandler>(std::move(handler));
        return Napi::Function::New(
            env(), [h, name = std::string(name)](const Napi::CallbackInfo& info) -> Napi::Value {
                std::vector<Value> args;
                args.reserve(info.Length());
                for (std::size_t i = 0; i < info.Length(); ++i) args.push_back(from_js(info[i]));
                Value result = (*h)(args);  // handlers catch their own exceptions
                return to_js(info.Env(), result);
            });
    }
    void window_call(const char* method) const {
        guarded(method, [&] {
            Napi::Object w = js_.Value()
                                 .Get("window")
                                 .As<Napi::Function>()
                                 .Call(js_.Value(), {})
                                 .As<Napi::Object>();
            w.Get(method).As<Napi::Function>().Call(w, {});
        });
    }

    Napi::ObjectReference js_;
};

struct PostedClosure {
    std::function<void()> fn;
};

void run_posted(Napi::Env, Napi::Function, std::nullptr_t*, PostedClosure* closure) {
    std::unique_ptr<PostedClosure> owned(closure);
    try {
        if (owned->fn) owned->fn();
    } catch (const std::exception& e) {
        report("posted closure", e);
    }
}

using PostQueue = Napi::TypedThreadSafeFunction<std::nullptr_t, PostedClosure, run_posted>;

class NodeBackend final : public EventLoopBackend {
  public:
    NodeBackend(Napi::Env env, Napi::Object host) : env_(env) {
        load_ = Napi::Persistent(host.Get("load").As<Napi::Function>());
        make_model_ = Napi::Persistent(host.Get("makeModel").As<Napi::Function>());
        process_events_ = Napi::Persistent(host.Get("processEvents").As<Napi::Function>());
        select_language_ = Napi::Persistent(host.Get("selectLanguage").As<Napi::Function>());
        set_model_factory(&make_model_);
        queue_ = PostQueue::New(env, "pellaro-ui-post", 0, 1);
        // Posted work must not keep the process alive on its own.
        queue_.Unref(env);
        uv_loop_ = nullptr;
        napi_get_uv_event_loop(env, &uv_loop_);
    }
    ~NodeBackend() override {
        {
            std::lock_guard lock(post_mutex_);
            open_ = false;
        }
        queue_.Release();
        for (auto& [id, t] : timers_) close_timer(t.release());
        set_model_factory(nullptr);
    }

    std::shared_ptr<ComponentInstance> create_component(std::string_view file,
                                                        std::string_view component) override {
        Napi::HandleScope scope(env_);
        Napi::Value js = load_.Call({str(env_, file), str(env_, component)});
        if (!js.IsObject()) return nullptr;
        auto instance = std::make_shared<NodeInstance>(js.As<Napi::Object>());
        std::erase_if(instances_, [](const std::weak_ptr<NodeInstance>& w) { return w.expired(); });
        instances_.push_back(instance);
        return instance;
    }

    bool post(std::function<void()> closure) override {
        std::lock_guard lock(post_mutex_);
        if (!open_) return false;
        auto* item = new PostedClosure{std::move(closure)};
        if (queue_.NonBlockingCall(item) != napi_ok) {
            delete item;
            return false;
        }
        return true;
    }

    // Turns Slint's loop and Node's loop in step until quit or the last
    // window closes: Slint events at least every 16 ms, Node's I/O, timers
    // and posted closures as they come.
    void run() override {
        if (running_) return;
        running_ = true;
        quit_requested_ = false;
        uv_timer_t tick;
        uv_timer_init(uv_loop_, &tick);
        uv_timer_start(
            &tick, [](uv_timer_t*) {}, 0, 16);
        const bool had_window = any_visible();
        while (!quit_requested_) {
            {
                Napi::HandleScope scope(env_);
                Napi::Value r;
                try {
                    r = process_events_.Call({});
                } catch (const std::exception& e) {
                    report("processEvents", e);
                    break;
                }
                // Slint reports "exited" when the last window closes, and also
                // for windows hidden while no loop ran: trust it only when a
                // window was open when the loop started and none is now. A loop
                // started without windows runs until quit().
                if (r.IsNumber() && r.As<Napi::Number>().Int32Value() == 1 && had_window &&
                    !any_visible())
                    break;
            }
            if (quit_requested_) break;
            uv_run(uv_loop_, UV_RUN_ONCE);
        }
        uv_timer_stop(&tick);
        uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
        uv_run(uv_loop_, UV_RUN_NOWAIT);  // lets the close finish before `tick` goes
        running_ = false;
    }

    bool select_language(std::string_view language) override {
        Napi::HandleScope scope(env_);
        try {
            return select_language_.Call({str(env_, language)}).ToBoolean().Value();
        } catch (const std::exception& e) {
            report("selectLanguage", e);
            return false;
        }
    }

    // Only our loop stops: quitting Slint's own loop would leave it exited
    // for every later run.
    void quit() override { quit_requested_ = true; }

    std::uint64_t start_timer(std::chrono::milliseconds interval, bool repeated,
                              std::function<void()> cb) override {
        std::uint64_t id = ++next_timer_;
        auto t = std::make_unique<TimerSlot>();
        t->owner = this;
        t->id = id;
        t->repeated = repeated;
        t->callback = std::move(cb);
        uv_timer_init(uv_loop_, &t->handle);
        t->handle.data = t.get();
        auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, interval.count()));
        uv_timer_start(&t->handle, &NodeBackend::on_timer, ms,
                       repeated ? std::max<std::uint64_t>(ms, 1) : 0);
        uv_unref(reinterpret_cast<uv_handle_t*>(&t->handle));
        timers_.emplace(id, std::move(t));
        return id;
    }

    void stop_timer(std::uint64_t id) override {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        close_timer(it->second.release());
        timers_.erase(it);
    }

  private:
    bool any_visible() const {
        for (const auto& w : instances_)
            if (auto i = w.lock(); i && i->visible()) return true;
        return false;
    }

    struct TimerSlot {
        uv_timer_t handle;
        NodeBackend* owner;
        std::uint64_t id;
        bool repeated;
        std::function<void()> callback;
    };

    static void close_timer(TimerSlot* t) {
        uv_timer_stop(&t->handle);
        uv_close(reinterpret_cast<uv_handle_t*>(&t->handle),
                 [](uv_handle_t* h) { delete static_cast<TimerSlot*>(h->data); });
    }

    static void on_timer(uv_timer_t* handle) {
        auto* t = static_cast<TimerSlot*>(handle->data);
        NodeBackend* self = t->owner;
        std::uint64_t id = t->id;
        // Keep the callback alive even if it stops its own timer.
        auto cb = t->callback;
        if (!t->repeated) self->stop_timer(id);
        Napi::HandleScope scope(self->env_);
        try {
            if (cb) cb();
        } catch (const std::exception& e) {
            report("timer", e);
        }
    }

    Napi::Env env_;
    Napi::FunctionReference load_, make_model_, process_events_, select_language_;
    PostQueue queue_;
    std::mutex post_mutex_;
    bool open_ = true;
    uv_loop_t* uv_loop_;
    bool running_ = false;
    bool quit_requested_ = false;
    std::uint64_t next_timer_ = 0;
    std::map<std::uint64_t, std::unique_ptr<TimerSlot>> timers_;
    std::vector<std::weak_ptr<NodeInstance>> instances_;
};

std::unique_ptr<NodeBackend> g_backend;

}  // namespace

void start(Napi::Env env, Napi::Object host) {
    stop();
    g_backend = std::make_unique<NodeBackend>(env, host);
    set_event_loop_backend(g_backend.get());
}

void stop() {
    set_event_loop_backend(nullptr);
    g_backend.reset();
}

}  // namespace tolm::ui::node
