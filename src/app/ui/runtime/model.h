// Row models: the C++ side of the interface's `[T]` properties. A model
// announces its changes to whoever shows it, so a repeater updates only the
// rows that changed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "app/ui/runtime/value.h"

namespace tolm::ui {

// Receives a model's change announcements (rows are indices before the change).
class ModelChangeListener {
  public:
    virtual ~ModelChangeListener() = default;
    virtual void row_added(std::size_t index, std::size_t count) = 0;
    virtual void row_changed(std::size_t index) = 0;
    virtual void row_removed(std::size_t index, std::size_t count) = 0;
    virtual void reset() = 0;
};

// The listeners of one model, held weakly: a view that goes away simply stops
// hearing.
class ModelNotify {
  public:
    void attach(const std::shared_ptr<ModelChangeListener>& listener);
    void detach(const ModelChangeListener* listener);
    void row_added(std::size_t index, std::size_t count);
    void row_changed(std::size_t index);
    void row_removed(std::size_t index, std::size_t count);
    void reset();

  private:
    template <class F>
    void each(F&& f);
    std::vector<std::weak_ptr<ModelChangeListener>> listeners_;
};

template <class T>
class Model {
  public:
    virtual ~Model() = default;
    virtual std::size_t row_count() const = 0;
    virtual std::optional<T> row_data(std::size_t row) const = 0;
    // Written by the interface (a two-way edit inside a row); ignored by default.
    virtual void set_row_data(std::size_t, const T&) {}

    void attach_peer(const std::shared_ptr<ModelChangeListener>& l) { notify_.attach(l); }
    void detach_peer(const ModelChangeListener* l) { notify_.detach(l); }

  protected:
    void notify_row_added(std::size_t index, std::size_t count) { notify_.row_added(index, count); }
    void notify_row_changed(std::size_t index) { notify_.row_changed(index); }
    void notify_row_removed(std::size_t index, std::size_t count) {
        notify_.row_removed(index, count);
    }
    void notify_reset() { notify_.reset(); }

  private:
    ModelNotify notify_;
};

// A model over a vector. Every change announces exactly the rows it touches.
template <class T>
class VectorModel : public Model<T> {
  public:
    VectorModel() = default;
    explicit VectorModel(std::vector<T> rows) : rows_(std::move(rows)) {}

    std::size_t row_count() const override { return rows_.size(); }
    std::optional<T> row_data(std::size_t row) const override {
        if (row >= rows_.size()) return std::nullopt;
        return rows_[row];
    }
    // In-place update of one row; out-of-range rows are ignored.
    void set_row_data(std::size_t row, const T& value) override {
        if (row >= rows_.size()) return;
        rows_[row] = value;
        this->notify_row_changed(row);
    }
    void push_back(T value) {
        rows_.push_back(std::move(value));
        this->notify_row_added(rows_.size() - 1, 1);
    }
    void insert(std::size_t index, T value) {
        index = std::min(index, rows_.size());
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
        this->notify_row_added(index, 1);
    }
    void erase(std::size_t index) {
        if (index >= rows_.size()) return;
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
        this->notify_row_removed(index, 1);
    }
    void clear() {
        if (rows_.empty()) return;
        std::size_t n = rows_.size();
        rows_.clear();
        this->notify_row_removed(0, n);
    }
    void set_vector(std::vector<T> rows) {
        rows_ = std::move(rows);
        this->notify_reset();
    }
    const std::vector<T>& rows() const { return rows_; }

  private:
    std::vector<T> rows_;
};

// A model seen through Values: what the window runtime deals with.
class ValueModel : public Model<Value> {};

namespace detail {

// A typed model shown as a ValueModel; forwards the typed model's announcements.
template <class T>
class ModelAdapter final : public ValueModel {
  public:
    explicit ModelAdapter(std::shared_ptr<Model<T>> model) : model_(std::move(model)) {}
    static std::shared_ptr<ModelAdapter> make(std::shared_ptr<Model<T>> model) {
        auto adapter = std::make_shared<ModelAdapter>(std::move(model));
        adapter->relay_ = std::make_shared<Relay>(adapter.get());
        adapter->model_->attach_peer(adapter->relay_);
        return adapter;
    }
    ~ModelAdapter() override {
        if (relay_) model_->detach_peer(relay_.get());
    }
    std::size_t row_count() const override { return model_->row_count(); }
    std::optional<Value> row_data(std::size_t row) const override {
        auto data = model_->row_data(row);
        if (!data) return std::nullopt;
        return tolm::ui::to_value(*data);
    }
    void set_row_data(std::size_t row, const Value& v) override {
        model_->set_row_data(row, tolm::ui::from_value<T>(v));
    }
    const std::shared_ptr<Model<T>>& typed() const { return model_; }

  private:
    struct Relay final : ModelChangeListener {
        explicit Relay(ModelAdapter* owner) : owner(owner) {}
        void row_added(std::size_t i, std::size_t n) override { owner->notify_row_added(i, n); }
        void row_changed(std::size_t i) override { owner->notify_row_changed(i); }
        void row_removed(std::size_t i, std::size_t n) override { owner->notify_row_removed(i, n); }
        void reset() override { owner->notify_reset(); }
        ModelAdapter* owner;
    };
    std::shared_ptr<Model<T>> model_;
    std::shared_ptr<Relay> relay_;
};

// A ValueModel (for example one the markup built) seen as a typed model.
template <class T>
class TypedView final : public Model<T> {
  public:
    explicit TypedView(std::shared_ptr<ValueModel> model) : model_(std::move(model)) {}
    std::size_t row_count() const override { return model_->row_count(); }
    std::optional<T> row_data(std::size_t row) const override {
        auto data = model_->row_data(row);
        if (!data) return std::nullopt;
        return tolm::ui::from_value<T>(*data);
    }
    void set_row_data(std::size_t row, const T& v) override {
        model_->set_row_data(row, tolm::ui::to_value(v));
    }

  private:
    std::shared_ptr<ValueModel> model_;
};

}  // namespace detail

template <class T>
struct ValueTraits<std::shared_ptr<Model<T>>> {
    static Value to_value(const std::shared_ptr<Model<T>>& model) {
        if (!model) return Value(std::shared_ptr<ValueModel>());
        if constexpr (std::is_same_v<T, Value>) {
            if (auto vm = std::dynamic_pointer_cast<ValueModel>(model)) return Value(vm);
        }
        return Value(std::shared_ptr<ValueModel>(detail::ModelAdapter<T>::make(model)));
    }
    static std::shared_ptr<Model<T>> from_value(const Value& v) {
        const auto* m = v.model();
        if (!m || !*m) return std::make_shared<VectorModel<T>>();
        if (auto adapter = std::dynamic_pointer_cast<detail::ModelAdapter<T>>(*m))
            return adapter->typed();
        return std::make_shared<detail::TypedView<T>>(*m);
    }
};

}  // namespace tolm::ui
