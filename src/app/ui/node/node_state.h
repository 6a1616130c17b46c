// Internal to the Node backend.
#pragma once

#include <napi.h>

#include "app/ui/runtime/runtime.h"

namespace tolm::ui::node {

// A deferred model shows no rows until announce_model(): a property takes a
// model at no cost while it is empty, then hears of its rows.
Napi::Value model_to_js(Napi::Env env, const std::shared_ptr<ValueModel>& model,
                        bool deferred = false);
void announce_model(const Napi::Value& js);
void set_model_factory(Napi::FunctionReference* factory);
// A Value of kind Model when the object is a model (ours or the markup's), else Void.
Value model_from_js(const Napi::Object& object);
// Logs a failed call into the binding; never throws.
void report(std::string_view what, const std::exception& e);

}  // namespace tolm::ui::node
