// A component instance that keeps its values in maps, for testing the
// runtime and the generated accessors without a window.
#pragma once

#include <map>
#include <string>

#include "app/ui/runtime/runtime.h"

namespace tolm::ui::testing {

class FakeInstance : public ComponentInstance {
  public:
    std::map<std::string, Value, std::less<>> props;
    std::map<std::string, CallbackHandler, std::less<>> callbacks;
    int shows = 0;

    static std::string key(std::string_view global, std::string_view name) {
        return global.empty() ? std::string(name) : std::string(global) + "." + std::string(name);
    }
    Value get_property(std::string_view name) const override {
        return get_global_property("", name);
    }
    void set_property(std::string_view name, const Value& v) override {
        set_global_property("", name, v);
    }
    void set_callback(std::string_view name, CallbackHandler h) override {
        set_global_callback("", name, std::move(h));
    }
    Value invoke(std::string_view name, const std::vector<Value>& args) override {
        return invoke_global("", name, args);
    }
    Value get_global_property(std::string_view g, std::string_view name) const override {
        auto it = props.find(key(g, name));
        return it == props.end() ? Value() : it->second;
    }
    void set_global_property(std::string_view g, std::string_view name, const Value& v) override {
        props[key(g, name)] = v;
    }
    void set_global_callback(std::string_view g, std::string_view name,
                             CallbackHandler h) override {
        callbacks[key(g, name)] = std::move(h);
    }
    Value invoke_global(std::string_view g, std::string_view name,
                        const std::vector<Value>& args) override {
        auto it = callbacks.find(key(g, name));
        return it == callbacks.end() ? Value() : it->second(args);
    }
    void show() override { ++shows; }
    void hide() override {}
};

}  // namespace tolm::ui::testing
