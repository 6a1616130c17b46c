#pragma once

// One replaceable factory of a host device (capture source, encoder, audio,
// input, USB/IP): the platform's answer until a subsystem or a test installs
// another. Installing returns the factory it replaced so a test can put it back.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tolm::host {

template <typename Object, typename... Args>
class FactorySeam {
  public:
    using Factory = std::function<std::unique_ptr<Object>(Args...)>;

    Factory install(Factory factory) {
        std::lock_guard lock(mutex_);
        std::swap(factory_, factory);
        return factory;
    }

    // None while nothing is installed.
    std::unique_ptr<Object> create(Args... args) {
        Factory factory;
        {
            std::lock_guard lock(mutex_);
            factory = factory_;
        }
        return factory ? factory(std::forward<Args>(args)...) : nullptr;
    }

  private:
    std::mutex mutex_;
    Factory factory_;
};

// Installs a factory for one scope (tests) and restores the previous one.
template <typename Seam>
class ScopedFactory {
  public:
    ScopedFactory(Seam& seam, typename Seam::Factory factory)
        : seam_(seam), previous_(seam.install(std::move(factory))) {}
    ~ScopedFactory() { seam_.install(std::move(previous_)); }
    ScopedFactory(const ScopedFactory&) = delete;
    ScopedFactory& operator=(const ScopedFactory&) = delete;

  private:
    Seam& seam_;
    typename Seam::Factory previous_;
};

}  // namespace tolm::host
