#pragma once

// Helpers shared by the REST route files.

#include <nlohmann/json.hpp>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tolm::devbackend {

struct DevBackendOptions;

void send_json(httplib::Response& res, int status, const nlohmann::json& body);
void send_error(httplib::Response& res, int status, const std::string& message,
                const std::string& code = {});
// The bearer token of the Authorization header, or empty.
std::string bearer_of(const httplib::Request& req);
// Parses the body as a JSON object; answers 400 and returns false otherwise.
bool json_body(const httplib::Request& req, httplib::Response& res, nlohmann::json& out);
bool is_attended_credential(const DevBackendOptions& options, const std::string& token);
// "attended-" and the SHA-256 of the credential: the host ID of an attended host.
std::string attended_host_id(const std::string& credential);
// 8 to 96 ASCII letters, digits, '_' or '-'.
bool valid_host_id(const std::string& id);

}  // namespace tolm::devbackend
