// pellaro-dev-backend: runs the local development backend until interrupted and
// prints where its parts listen.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "dev_backend.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto ignored = write(g_stop_pipe[1], &byte, 1);
}

void usage() {
    std::cerr << "usage: pellaro-dev-backend [--state-dir DIR] [--domain DOMAIN] [--user NAME]\n";
}

}  // namespace

int main(int argc, char** argv) {
    tolm::devbackend::DevBackendOptions options;
    options.log_to_stderr = true;
    std::string user = "developer";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--state-dir") {
            options.state_dir = argv[++i];
        } else if (i + 1 < argc && arg == "--domain") {
            options.broker_domain = argv[++i];
        } else if (i + 1 < argc && arg == "--user") {
            user = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    // Stop signals only wake the main thread, which then shuts everything down.
    if (pipe(g_stop_pipe) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::string error;
    auto backend = tolm::devbackend::DevBackend::start(options, error);
    if (!backend) {
        std::cerr << "pellaro-dev-backend: " << error << "\n";
        return 1;
    }
    // The login credential is a secret: it goes to a 0600 file, not the terminal.
    const std::string login_file = backend->state_dir() + "/login-credential";
    {
        std::ofstream out(login_file, std::ios::trunc);
        chmod(login_file.c_str(), 0600);
        out << backend->create_login(user) << "\n";
    }
    std::cout << "backend URL       " << backend->base_url() << "\n"
              << "broker URL        " << backend->broker_url() << "\n"
              << "broker served at  " << backend->broker_connect_to() << " (wss)\n"
              << "broker domain     " << backend->broker_domain() << "\n"
              << "CA file           " << backend->ca_file() << "\n"
              << "login credential  in " << login_file << " (user " << user << ")\n"
              << "state folder      " << backend->state_dir() << "\n"
              << "export TOLM_CURL_CA_BUNDLE=" << backend->ca_file() << "\n"
              << "Stop with Ctrl-C." << std::endl;
    char byte = 0;
    while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::cout << "stopping" << std::endl;
    return 0;
}
