// The runtime backend inside the Node process: components, values, models,
// the event loop and posted closures, all through the Slint Node binding that
// the host script hands over.
#pragma once

#include <napi.h>

#include <string>
#include <vector>

#include "app/ui/runtime/runtime.h"

namespace tolm::ui::node {

// Starts the backend with the host's object {load, makeModel, processEvents,
// selectLanguage} and installs it as the
// process's event-loop backend.
void start(Napi::Env env, Napi::Object host);
// Stops timers and posted work and removes the backend.
void stop();

Napi::Value to_js(Napi::Env env, const Value& value);
Value from_js(const Napi::Value& value);

// Entry points of the host's NativeModel shim.
Napi::Value model_row_count(const Napi::CallbackInfo& info);
Napi::Value model_row_data(const Napi::CallbackInfo& info);
Napi::Value model_set_row_data(const Napi::CallbackInfo& info);

// The process's windowed entry: defined once per addon (the program's roles,
// or a test runner). Returns the exit code.
int addon_main(const std::vector<std::string>& args);

}  // namespace tolm::ui::node
