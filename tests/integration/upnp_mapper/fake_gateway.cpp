#include "integration/upnp_mapper/fake_gateway.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tolm::integration::testing {
namespace {

constexpr char kService[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string tag(const std::string& body, const std::string& name) {
    const std::string open = "<" + name + ">";
    const auto start = body.find(open);
    if (start == std::string::npos) return {};
    const auto end = body.find("</" + name + ">", start);
    if (end == std::string::npos) return {};
    return body.substr(start + open.size(), end - start - open.size());
}

std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
}

HttpTestResponse reply(const std::string& action, const std::string& values) {
    return HttpTestResponse(
        200,
        envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + values +
                 "</u:" + action + "Response>"),
        {{"Content-Type", "text/xml; charset=\"utf-8\""}, {"Connection", "close"}});
}

HttpTestResponse fault(int code) {
    return HttpTestResponse(
        500,
        envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                 "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                 std::to_string(code) +
                 "</errorCode><errorDescription>Error</errorDescription></UPnPError></detail>"
                 "</s:Fault>"),
        {{"Content-Type", "text/xml; charset=\"utf-8\""}, {"Connection", "close"}});
}

std::string service(const std::string& type, const std::string& id, const std::string& name) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>" + id +
           "</serviceId><controlURL>/ctl/" + name + "</controlURL><eventSubURL>/evt/" + name +
           "</eventSubURL><SCPDURL>/" + name + ".xml</SCPDURL></service>";
}

std::string description(bool igd) {
    std::string device;
    if (igd) {
        device =
            "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
            "<friendlyName>Loopback gateway</friendlyName><UDN>uuid:loopback-gateway</UDN>"
            "<deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
            "<serviceList>" +
            service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                    "urn:upnp-org:serviceId:WANCommonIFC1", "CmnIfCfg") +
            "</serviceList><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
            "<serviceList>" +
            service(kService, "urn:upnp-org:serviceId:WANIPConn1", "IPConn") +
            "</serviceList></device></deviceList></device></deviceList>";
    } else {
        device =
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
            "<friendlyName>Loopback media</friendlyName><UDN>uuid:loopback-media</UDN>"
            "<serviceList>" +
            service("urn:schemas-upnp-org:service:ContentDirectory:1",
                    "urn:upnp-org:serviceId:ContentDirectory", "Content") +
            "</serviceList>";
    }
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><device>" +
           device + "</device></root>\r\n";
}

// The SSDP daemon's length prefix: 7 bits a byte, most significant first.
void put_length(std::string& out, std::size_t length) {
    std::string bytes(1, static_cast<char>(length & 0x7f));
    while ((length >>= 7) != 0)
        bytes.insert(bytes.begin(), static_cast<char>(0x80 | (length & 0x7f)));
    out += bytes;
}

}  // namespace

FakeGateway::FakeGateway() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaro-upnp-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    socket_path_ = dir_ + "/ssdp.sock";
    http_ = std::make_unique<HttpTestServer>(
        [this](const HttpTestRequest& request) { return handle(request); });

    ssdp_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (ssdp_fd_ < 0 ||
        bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(ssdp_fd_, 4) != 0 || pipe(wake_) != 0) {
        throw std::runtime_error("SSDP daemon socket failed");
    }
    ssdp_thread_ = std::thread([this] { ssdp_loop(); });
}

FakeGateway::~FakeGateway() {
    (void)!write(wake_[1], "x", 1);
    ssdp_thread_.join();
    http_.reset();
    close(ssdp_fd_);
    close(wake_[0]);
    close(wake_[1]);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void FakeGateway::set_wan_address(std::string address) {
    std::lock_guard lock(mutex_);
    wan_ = std::move(address);
}

void FakeGateway::set_readback(std::string description, std::string lease) {
    std::lock_guard lock(mutex_);
    readback_description_ = std::move(description);
    readback_lease_ = std::move(lease);
}

void FakeGateway::put(std::uint16_t port, Entry entry) {
    std::lock_guard lock(mutex_);
    entries_[port] = std::move(entry);
}

std::map<std::uint16_t, FakeGateway::Entry> FakeGateway::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void FakeGateway::ssdp_loop() {
    for (;;) {
        pollfd fds[2] = {{ssdp_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int client = accept4(ssdp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        char request[512];
        pollfd in{client, POLLIN, 0};
        if (poll(&in, 1, 2000) > 0 && read(client, request, sizeof(request)) > 0) {
            ++discoveries_;
            const std::string url = http_->url("/rootDesc.xml");
            const std::string st = is_igd ? "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
                                          : "urn:schemas-upnp-org:device:MediaServer:1";
            std::string answer(1, '\1');
            for (const std::string& field : {url, st, std::string("uuid:loopback::") + st}) {
                put_length(answer, field.size());
                answer += field;
            }
            (void)!write(client, answer.data(), answer.size());
        }
        close(client);
    }
}

HttpTestResponse FakeGateway::handle(const HttpTestRequest& request) {
    if (request.method == "GET" && request.path == "/rootDesc.xml") {
        return HttpTestResponse(200, description(is_igd),
                                {{"Content-Type", "text/xml"}, {"Connection", "close"}});
    }
    if (request.method == "POST" && request.path == "/ctl/IPConn") {
        const auto header = request.headers.find("soapaction");
        if (header == request.headers.end()) return fault(401);
        std::string action = header->second;
        action = action.substr(action.find('#') + 1);
        if (!action.empty() && action.back() == '"') action.pop_back();
        ++soap_requests_;
        return soap(action, request.body);
    }
    return HttpTestResponse(404, "not here", {{"Connection", "close"}});
}

HttpTestResponse FakeGateway::soap(const std::string& action, const std::string& body) {
    std::lock_guard lock(mutex_);
    const auto port = static_cast<std::uint16_t>(std::atoi(tag(body, "NewExternalPort").c_str()));
    if (action == "GetStatusInfo") {
        return reply(action, std::string("<NewConnectionStatus>") +
                                 (connected ? "Connected" : "Disconnected") +
                                 "</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                                 "</NewLastConnectionError><NewUptime>100</NewUptime>");
    }
    if (action == "GetExternalIPAddress") {
        return reply(action, "<NewExternalIPAddress>" + wan_ + "</NewExternalIPAddress>");
    }
    if (action == "GetSpecificPortMappingEntry") {
        const auto it = entries_.find(port);
        if (it == entries_.end() || tag(body, "NewProtocol") != "UDP") return fault(714);
        const Entry& e = it->second;
        return reply(
            action,
            "<NewInternalPort>" + e.internal_port + "</NewInternalPort><NewInternalClient>" +
                e.client + "</NewInternalClient><NewEnabled>" + e.enabled +
                "</NewEnabled><NewPortMappingDescription>" +
                (readback_description_.empty() ? e.description : readback_description_) +
                "</NewPortMappingDescription><NewLeaseDuration>" +
                (readback_lease_.empty() ? e.lease : readback_lease_) + "</NewLeaseDuration>");
    }
    if (action == "AddPortMapping") {
        ++adds_;
        if (hang_on_add) {
            add_in_progress_ = true;
            HttpTestResponse silent = reply(action, "");
            silent.delay_ms = 60'000;  // until the caller gives up and closes
            return silent;
        }
        if (add_error != 0) return fault(add_error);
        const std::string lease = tag(body, "NewLeaseDuration");
        if (permanent_leases_only && lease != "0") return fault(725);
        const Entry entry{tag(body, "NewInternalClient"), tag(body, "NewInternalPort"),
                          tag(body, "NewPortMappingDescription"), "1", lease};
        const auto it = entries_.find(port);
        if (it != entries_.end() && it->second.client != entry.client) return fault(718);
        entries_[port] = entry;
        return reply(action, "");
    }
    if (action == "DeletePortMapping") {
        ++deletes_;
        if (entries_.erase(port) == 0) return fault(714);
        return reply(action, "");
    }
    return fault(401);
}

}  // namespace tolm::integration::testing
