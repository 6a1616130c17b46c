// A host in its own process: builds a HostService from the state folder
// (TOLM_STATE_DIR) and the backend address and credential, runs the host
// child loop, prints the status line whenever it changes, and stops on
// SIGTERM or when its parent is gone. Exit 0 after a clean stop, 1 when start
// fails, 2 for a bad command line.
//
//   pellaro_host_test_program --backend URL --token TOKEN [--broker-domain D
//       --broker-connect HOST:PORT --ca-file FILE] [--listen-port N]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/roles/host_child_loop.h"
#include "host/service/host_service.h"

namespace {

volatile std::sig_atomic_t g_terminate = 0;

void on_terminate(int) {
    g_terminate = 1;
}

// The host's status line, then what the tests also read: the remote ID
// and the heartbeat channel.
std::string status_line(const tolm::host::HostService& service) {
    const auto status = service.status_copy();
    return service.status_text() + " || remoteId=" + status.remote_id +
           " heartbeat=" + status.heartbeat_transport;
}

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    tolm::host::HostConfig config;
    config.stun_server.clear();  // loopback only
    config.enable_upnp = false;
    config.enable_mdns = false;  // no multicast from tests
    tolm::integration::WsSignalingOptions signaling;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--backend") {
            config.backend_url = value;
        } else if (key == "--token") {
            config.auth_token = value;
        } else if (key == "--broker-domain") {
            signaling.broker_domain = value;
        } else if (key == "--broker-connect") {
            signaling.connect_to = value;
        } else if (key == "--ca-file") {
            signaling.ca_file = value;
        } else if (key == "--listen-port") {
            config.listen_port = static_cast<std::uint16_t>(std::stoul(value));
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    std::signal(SIGTERM, on_terminate);

    tolm::host::HostServiceSeams seams;
    seams.signaling_factory = [signaling] {
        return tolm::host::make_ws_signaling_channel(signaling);
    };
    seams.prepare_backend_client = [](tolm::host::BackendClient& client) {
        client.public_stun_servers.clear();
    };
    tolm::host::HostService service(config, seams);
    if (!service.start()) {
        const auto status = service.status_copy();
        print("start failed: " + status.last_error + " | ERR-" +
              std::to_string(static_cast<unsigned>(status.support_error.code)));
        return 1;
    }
    std::string last_line;
    tolm::app::HostChildLoop loop;
    loop.tick = [&] { return service.tick_once(); };
    loop.wait_for_control_work = [&](std::uint32_t ms) { service.wait_for_control_work(ms); };
    loop.client_connected = [&] { return service.status_copy().connected_clients != 0; };
    loop.stop = [&] { service.stop(); };
    loop.stop_requested = [] { return g_terminate != 0; };
    loop.parent_alive = tolm::app::parent_process_watch();
    loop.after_tick = [&] {
        const std::string line = status_line(service);
        if (line != last_line) print(line);
        last_line = line;
    };
    const auto end = tolm::app::run_host_child_loop(loop);
    print(std::string("stopped ") +
          (end == tolm::app::HostChildEnd::parent_gone ? "parent-gone" : "requested") + " | " +
          status_line(service));
    return 0;
}
