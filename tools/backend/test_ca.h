#pragma once

#include <string>
#include <vector>

namespace tolm::devbackend {

struct TestCertificates {
    std::string ca_file;    // trust anchor clients are given
    std::string cert_file;  // server certificate for the HTTPS server and the broker
    std::string key_file;   // its private key, 0600
};

// Makes a certificate authority for this run and one server certificate for
// `dns_names` and 127.0.0.1, all in `dir`, with the openssl tool.
bool make_test_certificates(const std::string& dir, const std::vector<std::string>& dns_names,
                            TestCertificates& out, std::string& error);

}  // namespace tolm::devbackend
