#include "test_ca.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "process.h"

namespace tolm::devbackend {

namespace {

std::string random_serial() {
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "0x01";
    bytes[0] &= 0x7F;  // serials are positive
    std::string out = "0x";
    char pair[3];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

}  // namespace

bool make_test_certificates(const std::string& dir, const std::vector<std::string>& dns_names,
                            TestCertificates& out, std::string& error) {
    const std::string openssl = find_program("openssl");
    if (openssl.empty()) {
        error = "the openssl tool is not installed";
        return false;
    }
    const std::string log = dir + "/openssl.log";
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    out.ca_file = dir + "/ca.pem";
    out.cert_file = dir + "/server.pem";
    out.key_file = dir + "/server.key";
    const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/ext.cnf";
    std::string names;
    for (const auto& name : dns_names) names += "DNS:" + name + ",";
    names += "IP:127.0.0.1";
    {
        std::ofstream file(ext);
        file << "subjectAltName=" << names << "\nbasicConstraints=critical,CA:FALSE\n"
             << "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
        if (!file) {
            error = "could not write the certificate extensions";
            return false;
        }
    }
    const std::string subject = dns_names.empty() ? "localhost" : dns_names.front();
    const bool ok =
        run_program(with(with({openssl, "req", "-x509"}, ec_key),
                         {"-keyout", ca_key, "-out", out.ca_file, "-days", "2", "-subj",
                          "/CN=Pellaro development CA", "-set_serial", random_serial()}),
                    log) &&
        run_program(with(with({openssl, "req"}, ec_key),
                         {"-keyout", out.key_file, "-out", csr, "-subj", "/CN=" + subject}),
                    log) &&
        run_program({openssl, "x509", "-req", "-in", csr, "-CA", out.ca_file, "-CAkey", ca_key,
                     "-set_serial", random_serial(), "-days", "2", "-sha256", "-extfile", ext,
                     "-out", out.cert_file},
                    log);
    chmod(ca_key.c_str(), 0600);
    chmod(out.key_file.c_str(), 0600);
    std::remove(csr.c_str());
    if (!ok) error = "the openssl tool could not make the test certificates (see " + log + ")";
    return ok;
}

}  // namespace tolm::devbackend
