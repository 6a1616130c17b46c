// Windows and their globals as the application sees them: a live component
// instance behind a handle, reached through generated typed accessors.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/ui/runtime/value.h"

namespace tolm::ui {

using CallbackHandler = std::function<Value(const std::vector<Value>& args)>;

// One live component tree (a root window and its globals), as the runtime
// backend provides it. Names are the markup's (kebab-case).
class ComponentInstance {
  public:
    virtual ~ComponentInstance() = default;
    virtual Value get_property(std::string_view name) const = 0;
    virtual void set_property(std::string_view name, const Value& value) = 0;
    virtual void set_callback(std::string_view name, CallbackHandler handler) = 0;
    virtual Value invoke(std::string_view name, const std::vector<Value>& args) = 0;
    virtual Value get_global_property(std::string_view global, std::string_view name) const = 0;
    virtual void set_global_property(std::string_view global, std::string_view name,
                                     const Value& value) = 0;
    virtual void set_global_callback(std::string_view global, std::string_view name,
                                     CallbackHandler handler) = 0;
    virtual Value invoke_global(std::string_view global, std::string_view name,
                                const std::vector<Value>& args) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
};

// Creates the instance of a root component from its file (relative to the
// interface root) through the current backend; throws when there is none or
// when the component cannot be built.
std::shared_ptr<ComponentInstance> create_component_instance(std::string_view file,
                                                             std::string_view component);

namespace detail {

void report_handler_failure(std::string_view name, const char* what);

template <class R, class... Args, class F, std::size_t... I>
CallbackHandler make_handler(std::string name, F f, std::index_sequence<I...>) {
    return [name = std::move(name), f = std::move(f)](const std::vector<Value>& args) -> Value {
        static const Value none;
        // A handler never lets an exception escape into the window runtime.
        try {
            if constexpr (std::is_void_v<R>) {
                f(from_value<std::decay_t<Args>>(I < args.size() ? args[I] : none)...);
                return Value();
            } else {
                return to_value<R>(
                    f(from_value<std::decay_t<Args>>(I < args.size() ? args[I] : none)...));
            }
        } catch (const std::exception& e) {
            report_handler_failure(name, e.what());
        } catch (...) {
            report_handler_failure(name, "unknown exception");
        }
        return Value();
    };
}

}  // namespace detail

// The typed handler of a callback with result R and arguments Args.
template <class R, class... Args, class F>
CallbackHandler make_callback(std::string name, F&& f) {
    return detail::make_handler<R, Args...>(std::move(name), std::forward<F>(f),
                                            std::index_sequence_for<Args...>{});
}

template <class R>
R result_as(const Value& v) {
    if constexpr (std::is_void_v<R>)
        return;
    else
        return from_value<R>(v);
}

// Base of the generated root-window classes.
class ComponentBase {
  public:
    explicit ComponentBase(std::shared_ptr<ComponentInstance> instance)
        : instance_(std::move(instance)) {}
    virtual ~ComponentBase() = default;
    ComponentBase(const ComponentBase&) = delete;
    ComponentBase& operator=(const ComponentBase&) = delete;

    void show() const { instance_->show(); }
    void hide() const { instance_->hide(); }
    // Shows the window, runs the event loop until it quits, hides the window.
    void run() const;

    ComponentInstance& instance() const { return *instance_; }
    const std::shared_ptr<ComponentInstance>& instance_ptr() const { return instance_; }

  private:
    std::shared_ptr<ComponentInstance> instance_;
};

// Base of the generated global accessor classes: one global of one window.
class GlobalBase {
  public:
    GlobalBase(std::shared_ptr<ComponentInstance> instance, std::string name)
        : instance_(std::move(instance)), name_(std::move(name)) {}

    // For handlers that reach back into their own window: holding the
    // instance strongly there would keep the window alive forever.
    std::weak_ptr<ComponentInstance> weak_instance() const { return instance_; }

  protected:
    Value get(std::string_view property) const {
        return instance_->get_global_property(name_, property);
    }
    void set(std::string_view property, const Value& v) const {
        instance_->set_global_property(name_, property, v);
    }
    void on(std::string_view callback, CallbackHandler h) const {
        instance_->set_global_callback(name_, callback, std::move(h));
    }
    Value call(std::string_view callback, const std::vector<Value>& args) const {
        return instance_->invoke_global(name_, callback, args);
    }

  private:
    std::shared_ptr<ComponentInstance> instance_;
    std::string name_;
};

template <class T>
class ComponentWeakHandle;

// Shared ownership of a root window, as the application holds it.
template <class T>
class ComponentHandle {
  public:
    explicit ComponentHandle(std::shared_ptr<T> p) : p_(std::move(p)) {}
    T* operator->() const { return p_.get(); }
    T& operator*() const { return *p_; }
    T* get() const { return p_.get(); }

  private:
    friend class ComponentWeakHandle<T>;
    std::shared_ptr<T> p_;
};

// A handle that does not keep the window alive; lock() yields it while it lives.
template <class T>
class ComponentWeakHandle {
  public:
    ComponentWeakHandle() = default;
    ComponentWeakHandle(const ComponentHandle<T>& h) : p_(h.p_) {}
    std::optional<ComponentHandle<T>> lock() const {
        if (auto p = p_.lock()) return ComponentHandle<T>(std::move(p));
        return std::nullopt;
    }

  private:
    std::weak_ptr<T> p_;
};

}  // namespace tolm::ui
