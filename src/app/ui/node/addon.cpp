// The interface addon: the host script starts it with the Slint binding's
// functions, then runs the process's windowed entry in it.
#include <napi.h>

#include "app/ui/node/node_backend.h"

namespace tolm::ui::node {
namespace {

Napi::Value init(const Napi::CallbackInfo& info) {
    if (!info[0].IsObject()) throw Napi::TypeError::New(info.Env(), "init expects the host object");
    start(info.Env(), info[0].As<Napi::Object>());
    return info.Env().Undefined();
}

Napi::Value main_entry(const Napi::CallbackInfo& info) {
    std::vector<std::string> args;
    if (info[0].IsArray()) {
        Napi::Array a = info[0].As<Napi::Array>();
        for (std::uint32_t i = 0; i < a.Length(); ++i)
            args.push_back(a.Get(i).ToString().Utf8Value());
    }
    int code = 70;
    try {
        code = addon_main(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "interface: %s\n", e.what());
    }
    return Napi::Number::New(info.Env(), code);
}

Napi::Value shutdown(const Napi::CallbackInfo& info) {
    stop();
    return info.Env().Undefined();
}

Napi::Object module_init(Napi::Env env, Napi::Object exports) {
    exports.Set("init", Napi::Function::New(env, init));
    exports.Set("main", Napi::Function::New(env, main_entry));
    exports.Set("shutdown", Napi::Function::New(env, shutdown));
    exports.Set("modelRowCount", Napi::Function::New(env, model_row_count));
    exports.Set("modelRowData", Napi::Function::New(env, model_row_data));
    exports.Set("modelSetRowData", Napi::Function::New(env, model_set_row_data));
    return exports;
}

}  // namespace
}  // namespace tolm::ui::node

static Napi::Object pellaro_ui_init(Napi::Env env, Napi::Object exports) {
    return tolm::ui::node::module_init(env, exports);
}

NODE_API_MODULE(pellaro_ui, pellaro_ui_init)
