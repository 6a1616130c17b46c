#include "app/single_instance/tray_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/single_instance/deep_link.h"
#include "base/state_dir.h"
#include "platform/fs/directories.h"

namespace tolm {
namespace {

constexpr char kActivate = 'A';
constexpr char kUrl = 'U';
constexpr std::size_t kMaxUrlBytes = 4096;
constexpr int kActivateWaitMs = 1000;
constexpr int kUrlWaitMs = 2000;

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

void set_timeouts(int fd, int milliseconds) {
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// The other end runs as this user (a URL may carry a sign-in code).
bool same_user_peer(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           peer.uid == ::geteuid();
}

int connect_to(const std::filesystem::path& path, int wait_ms) {
    sockaddr_un address;
    if (!socket_address(path, address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_timeouts(fd, wait_ms);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request and reads the one-byte answer; true when it is 1.
bool ask(const std::string& message, int wait_ms) {
    const int fd = connect_to(app::tray_channel_path(), wait_ms);
    if (fd < 0) return false;
    bool accepted = false;
    if (same_user_peer(fd) && ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(message.size())) {
        char reply = 0;
        accepted = ::recv(fd, &reply, 1, 0) == 1 && reply == 1;
    }
    ::close(fd);
    return accepted;
}

}  // namespace

bool activate_running_system_tray(bool bring_to_front) {
    return ask(std::string{kActivate, static_cast<char>(bring_to_front ? 1 : 0)}, kActivateWaitMs);
}

bool forward_url_to_running_system_tray(std::string_view url) {
    if (url.empty() || url.size() > kMaxUrlBytes) return false;
    return ask(std::string(1, kUrl) + std::string(url), kUrlWaitMs);
}

}  // namespace tolm

namespace tolm::app {

std::filesystem::path tray_channel_path() {
    return state_dir() / "pellaro-tray.sock";
}

TrayInstanceListener::TrayInstanceListener(ActivateCallback on_activate)
    : on_activate_(std::move(on_activate)) {}

TrayInstanceListener::~TrayInstanceListener() {
    stop();
}

bool TrayInstanceListener::start(std::string& error) {
    if (listener_ >= 0) return true;
    path_ = tray_channel_path();
    platform::create_private_directories(path_.parent_path());
    sockaddr_un address;
    if (!socket_address(path_, address)) {
        error = "The interface channel path is too long: " + path_.string();
        return false;
    }
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = "Another file is in the way of the interface channel: " + path_.string();
            return false;
        }
        // A socket nobody accepts on was left by a process that died.
        const int probe = connect_to(path_, kActivateWaitMs);
        if (probe >= 0) {
            ::close(probe);
            error = "Another Pellaro interface is already running";
            return false;
        }
        ::unlink(path_.c_str());
    }
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_, 8) != 0) {
        error = "Unable to open the interface channel: " + std::string(std::strerror(errno));
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return false;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
    return true;
}

void TrayInstanceListener::stop() {
    if (listener_ < 0) return;
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    ::close(listener_);
    ::close(wake_);
    listener_ = -1;
    wake_ = -1;
    ::unlink(path_.c_str());
}

void TrayInstanceListener::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        set_timeouts(connection, kUrlWaitMs);
        if (same_user_peer(connection)) answer(connection);
        ::close(connection);
    }
}

void TrayInstanceListener::answer(int connection) {
    std::vector<char> message(kMaxUrlBytes + 2);
    const ssize_t n = ::recv(connection, message.data(), message.size(), 0);
    if (n < 1) return;
    const std::string_view body(message.data() + 1, static_cast<std::size_t>(n - 1));
    char reply = 0;
    if (message[0] == kActivate && body.size() == 1) {
        if (on_activate_) on_activate_(body[0] != 0);
        reply = 1;
    } else if (message[0] == kUrl && !body.empty() && body.size() <= kMaxUrlBytes) {
        if (is_mcp_connect_url(body)) {
            note_mcp_connect_request();
            reply = 1;
        } else if (deliver_oauth_callback_url(body)) {
            reply = 1;
        }
        if (reply == 1 && on_activate_) on_activate_(true);
    }
    ::send(connection, &reply, 1, MSG_NOSIGNAL);
}

}  // namespace tolm::app
