// Models between C++ and the binding: a C++ model is shown through the host's
// NativeModel shim (its rows are read on demand); a model the markup built is
// read through its rowCount/rowData.
#include "app/ui/node/node_backend.h"
#include "app/ui/node/node_state.h"

namespace tolm::ui::node {

namespace {

Napi::FunctionReference* g_make_model = nullptr;

// Ties one C++ model to one JS NativeModel; forwards change announcements.
struct Peer final : ModelChangeListener, std::enable_shared_from_this<Peer> {
    std::shared_ptr<ValueModel> model;
    Napi::ObjectReference js;  // weak: the JS side owns the peer through its External
    // Rows the JS side has been told about; the model is assigned while it
    // shows none, then its rows are announced, so assigning costs nothing.
    bool announced = false;

    template <class F>
    void call(const char* method, F&& args) {
        if (js.IsEmpty()) return;
        Napi::Env env = js.Env();
        Napi::HandleScope scope(env);
        try {
            Napi::Object o = js.Value();
            if (o.IsEmpty()) return;
            o.Get(method).As<Napi::Function>().Call(o, args(env));
        } catch (const std::exception& e) {
            report(method, e);
        }
    }
    void row_added(std::size_t i, std::size_t n) override {
        if (!announced) return;
        call("notifyRowAdded", [&](Napi::Env env) {
            return std::vector<napi_value>{Napi::Number::New(env, double(i)),
                                           Napi::Number::New(env, double(n))};
        });
    }
    void row_changed(std::size_t i) override {
        if (!announced) return;
        call("notifyRowDataChanged", [&](Napi::Env env) {
            return std::vector<napi_value>{Napi::Number::New(env, double(i))};
        });
    }
    void row_removed(std::size_t i, std::size_t n) override {
        if (!announced) return;
        call("notifyRowRemoved", [&](Napi::Env env) {
            return std::vector<napi_value>{Napi::Number::New(env, double(i)),
                                           Napi::Number::New(env, double(n))};
        });
    }
    void reset() override {
        if (!announced) return;
        call("notifyReset", [](Napi::Env) { return std::vector<napi_value>{}; });
    }
    void announce() {
        if (announced) return;
        announced = true;
        std::size_t n = model->row_count();
        if (n > 0) row_added(0, n);
    }
};

struct PeerBox {
    std::shared_ptr<Peer> peer;
};

Peer* peer_of(const Napi::Value& v) {
    if (!v.IsExternal()) return nullptr;
    PeerBox* box = v.As<Napi::External<PeerBox>>().Data();
    return box ? box->peer.get() : nullptr;
}

const char* const kHandle = "__pellaroModel";

// A model built by the markup (or any JS model), read through its methods.
class JsModel final : public ValueModel {
  public:
    explicit JsModel(const Napi::Object& o) : js_(Napi::Persistent(o)) {}
    std::size_t row_count() const override {
        try {
            Napi::HandleScope scope(js_.Env());
            Napi::Object o = js_.Value();
            Napi::Value n = o.Get("rowCount").As<Napi::Function>().Call(o, {});
            return n.IsNumber()
                       ? static_cast<std::size_t>(std::max(0.0, n.As<Napi::Number>().DoubleValue()))
                       : 0;
        } catch (const std::exception& e) {
            report("rowCount", e);
            return 0;
        }
    }
    std::optional<Value> row_data(std::size_t row) const override {
        try {
            Napi::HandleScope scope(js_.Env());
            Napi::Object o = js_.Value();
            Napi::Value v = o.Get("rowData").As<Napi::Function>().Call(
                o, {Napi::Number::New(o.Env(), double(row))});
            if (v.IsUndefined()) return std::nullopt;
            return from_js(v);
        } catch (const std::exception& e) {
            report("rowData", e);
            return std::nullopt;
        }
    }
    void set_row_data(std::size_t row, const Value& value) override {
        try {
            Napi::HandleScope scope(js_.Env());
            Napi::Object o = js_.Value();
            o.Get("setRowData")
                .As<Napi::Function>()
                .Call(o, {Napi::Number::New(o.Env(), double(row)), to_js(o.Env(), value)});
        } catch (const std::exception& e) {
            report("setRowData", e);
        }
    }

  private:
    Napi::ObjectReference js_;
};

}  // namespace

void set_model_factory(Napi::FunctionReference* factory) {
    g_make_model = factory;
}

Napi::Value model_to_js(Napi::Env env, const std::shared_ptr<ValueModel>& model, bool deferred) {
    if (!model || !g_make_model) return env.Undefined();
    auto peer = std::make_shared<Peer>();
    peer->model = model;
    peer->announced = !deferred;
    model->attach_peer(peer);
    auto handle = Napi::External<PeerBox>::New(env, new PeerBox{peer}, [](Napi::Env, PeerBox* box) {
        box->peer->model->detach_peer(box->peer.get());
        delete box;
    });
    Napi::Object js = g_make_model->Call({handle}).As<Napi::Object>();
    js.Set(kHandle, handle);
    peer->js = Napi::Weak(js);
    return js;
}

void announce_model(const Napi::Value& js) {
    if (!js.IsObject()) return;
    if (Peer* peer = peer_of(js.As<Napi::Object>().Get(kHandle))) peer->announce();
}

Value model_from_js(const Napi::Object& o) {
    if (Peer* peer = peer_of(o.Get(kHandle))) return Value(peer->model);
    if (o.Get("rowCount").IsFunction() && o.Get("rowData").IsFunction())
        return Value(std::shared_ptr<ValueModel>(std::make_shared<JsModel>(o)));
    return Value();
}

Napi::Value model_row_count(const Napi::CallbackInfo& info) {
    Peer* peer = peer_of(info[0]);
    std::size_t n = peer && peer->announced ? peer->model->row_count() : 0;
    return Napi::Number::New(info.Env(), double(n));
}

Napi::Value model_row_data(const Napi::CallbackInfo& info) {
    Peer* peer = peer_of(info[0]);
    if (!peer || !info[1].IsNumber()) return info.Env().Undefined();
    double row = info[1].As<Napi::Number>().DoubleValue();
    if (!(row >= 0)) return info.Env().Undefined();
    auto data = peer->model->row_data(static_cast<std::size_t>(row));
    return data ? to_js(info.Env(), *data) : info.Env().Undefined();
}

Napi::Value model_set_row_data(const Napi::CallbackInfo& info) {
    Peer* peer = peer_of(info[0]);
    if (peer && info[1].IsNumber() && info[1].As<Napi::Number>().DoubleValue() >= 0)
        peer->model->set_row_data(
            static_cast<std::size_t>(info[1].As<Napi::Number>().DoubleValue()), from_js(info[2]));
    return info.Env().Undefined();
}

}  // namespace tolm::ui::node
