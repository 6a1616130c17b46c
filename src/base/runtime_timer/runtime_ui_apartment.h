#pragma once

#include <string>

namespace tolm::app {

// Makes the calling thread the interface's single-threaded apartment for the
// object's lifetime; destroy it on the same thread.
class RuntimeUiApartment {
  public:
    RuntimeUiApartment();
    ~RuntimeUiApartment();

    RuntimeUiApartment(const RuntimeUiApartment&) = delete;
    RuntimeUiApartment& operator=(const RuntimeUiApartment&) = delete;

    bool initialized() const { return initialized_; }
    // Why it failed; empty on success.
    const std::string& error() const { return error_; }

  private:
    bool initialized_;
    std::string error_;
};

bool platform_initialize_ui_apartment(std::string& error);
void platform_uninitialize_ui_apartment(bool initialized);

}  // namespace tolm::app
