#include "app/ui/runtime/model.h"

namespace tolm::ui {

void ModelNotify::attach(const std::shared_ptr<ModelChangeListener>& listener) {
    if (listener) listeners_.push_back(listener);
}

void ModelNotify::detach(const ModelChangeListener* listener) {
    std::erase_if(listeners_, [&](const std::weak_ptr<ModelChangeListener>& w) {
        auto l = w.lock();
        return !l || l.get() == listener;
    });
}

template <class F>
void ModelNotify::each(F&& f) {
    // A listener may detach itself while hearing: walk a copy.
    auto copy = listeners_;
    for (auto& w : copy)
        if (auto l = w.lock()) f(*l);
    std::erase_if(listeners_,
                  [](const std::weak_ptr<ModelChangeListener>& w) { return w.expired(); });
}

void ModelNotify::row_added(std::size_t index, std::size_t count) {
    each([&](ModelChangeListener& l) { l.row_added(index, count); });
}
void ModelNotify::row_changed(std::size_t index) {
    each([&](ModelChangeListener& l) { l.row_changed(index); });
}
void ModelNotify::row_removed(std::size_t index, std::size_t count) {
    each([&](ModelChangeListener& l) { l.row_removed(index, count); });
}
void ModelNotify::reset() {
    each([](ModelChangeListener& l) { l.reset(); });
}

}  // namespace tolm::ui
