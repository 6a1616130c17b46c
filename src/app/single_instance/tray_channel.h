#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tolm {

// Asks the running interface to activate (coming to the front when asked);
// true when it answered that it did.
bool activate_running_system_tray(bool bring_to_front);

// Hands a "pellaro://" URL to the running interface; true when it took it.
bool forward_url_to_running_system_tray(std::string_view url);

}  // namespace tolm

namespace tolm::app {

// The running interface's end of the channel: a Unix domain socket (0600) in
// the state directory that only processes of the same user may talk to.
std::filesystem::path tray_channel_path();

class TrayInstanceListener {
  public:
    // Called on the listener's thread when a second start asks for the
    // interface, and after a URL it took.
    using ActivateCallback = std::function<void(bool bring_to_front)>;

    explicit TrayInstanceListener(ActivateCallback on_activate);
    ~TrayInstanceListener();
    TrayInstanceListener(const TrayInstanceListener&) = delete;
    TrayInstanceListener& operator=(const TrayInstanceListener&) = delete;

    // Binds the socket (replacing one left by a dead process) and starts
    // serving. False with `error` when another interface already listens or
    // the socket cannot be made.
    bool start(std::string& error);
    void stop();

  private:
    void serve();
    void answer(int connection);

    ActivateCallback on_activate_;
    std::filesystem::path path_;
    int listener_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace tolm::app
