// Values between C++ and the Slint Node binding.
#include <cmath>

#include "app/ui/node/node_backend.h"
#include "app/ui/node/node_state.h"

namespace tolm::ui::node {

namespace {

Napi::Value color_to_js(Napi::Env env, Color c) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("red", c.red());
    o.Set("green", c.green());
    o.Set("blue", c.blue());
    o.Set("alpha", c.alpha());
    return o;
}

std::uint8_t channel(const Napi::Object& o, const char* name, double fallback) {
    Napi::Value v = o.Get(name);
    double d = v.IsNumber() ? v.As<Napi::Number>().DoubleValue() : fallback;
    if (std::isnan(d)) d = 0;
    return static_cast<std::uint8_t>(std::clamp(std::round(d), 0.0, 255.0));
}

Value color_from_rgba(const Napi::Object& rgba) {
    return Value(Color::from_argb_uint8(channel(rgba, "alpha", 255), channel(rgba, "red", 0),
                                        channel(rgba, "green", 0), channel(rgba, "blue", 0)));
}

}  // namespace

Napi::Value to_js(Napi::Env env, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Void:
            return env.Undefined();
        case Value::Kind::Number:
            return Napi::Number::New(env, *value.number());
        case Value::Kind::String:
            return Napi::String::New(env, value.string()->str());
        case Value::Kind::Bool:
            return Napi::Boolean::New(env, *value.boolean());
        case Value::Kind::Color:
            return color_to_js(env, *value.color());
        case Value::Kind::Image: {
            const Image& image = *value.image();
            Napi::Object o = Napi::Object::New(env);
            o.Set("width", image.width());
            o.Set("height", image.height());
            o.Set("data",
                  Napi::Buffer<std::uint8_t>::Copy(env, image.rgba().data(), image.rgba().size()));
            return o;
        }
        case Value::Kind::Struct: {
            Napi::Object o = Napi::Object::New(env);
            for (const auto& [key, field] : *value.fields()) o.Set(key, to_js(env, field));
            return o;
        }
        case Value::Kind::Model:
            return model_to_js(env, *value.model());
        case Value::Kind::Enum:
            return Napi::String::New(env, value.enumeration()->name);
    }
    return env.Undefined();
}

Value from_js(const Napi::Value& v) {
    if (v.IsNumber()) return Value(v.As<Napi::Number>().DoubleValue());
    if (v.IsString()) return Value(SharedString(v.As<Napi::String>().Utf8Value()));
    if (v.IsBoolean()) return Value(v.As<Napi::Boolean>().Value());
    if (!v.IsObject()) return Value();
    Napi::Object o = v.As<Napi::Object>();
    if (Value model = model_from_js(o); model.kind() == Value::Kind::Model) return model;
    // Brushes come as SlintBrush objects with a .color getter; plain colours as {red, green, blue,
    // alpha}.
    Napi::Value color = o.Get("color");
    if (color.IsObject() && color.As<Napi::Object>().Has("red"))
        return color_from_rgba(color.As<Napi::Object>());
    if (o.Has("red") && o.Has("green") && o.Has("blue") && !o.Has("width"))
        return color_from_rgba(o);
    Napi::Value data = o.Get("data");
    if (data.IsBuffer() && o.Get("width").IsNumber()) {
        auto buffer = data.As<Napi::Buffer<std::uint8_t>>();
        auto width = o.Get("width").As<Napi::Number>().Uint32Value();
        auto height = o.Get("height").As<Napi::Number>().Uint32Value();
        return Value(Image::from_rgba8(
            width, height,
            std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Length())));
    }
    if (o.Has("width") && o.Has("height") && o.Get("width").IsNumber() && o.Has("path"))
        return Value(Image());
    StructFields fields;
    Napi::Array keys = o.GetPropertyNames();
    for (std::uint32_t i = 0; i < keys.Length(); ++i) {
        std::string key = keys.Get(i).ToString().Utf8Value();
        fields.emplace_back(key, from_js(o.Get(key)));
    }
    return Value(std::move(fields));
}

}  // namespace tolm::ui::node
