#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/TemporaryFolder.h"

namespace quintarrow::test {

/// A throwaway certificate authority and server certificates made with the `openssl` command
/// in a folder of their own: `trusted` for 127.0.0.1 and localhost, `otherHost` from the same
/// authority for another host name, `unknownAuthority` for 127.0.0.1 and localhost from an
/// authority nobody trusts, `commonNameOnly` from the trusted authority with the subject
/// CN=localhost and no subject alternative names.
class TestCertificates {
public:
    struct Pair {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    TestCertificates() {
        writeFile("ca.cnf",
                  "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Quintarrow Test CA\n"
                  "[ca]\nbasicConstraints = critical,CA:TRUE\n"
                  "keyUsage = critical,keyCertSign,cRLSign\n");
        writeFile("local.ext",
                  "basicConstraints = CA:FALSE\nsubjectAltName = IP:127.0.0.1,DNS:localhost\n");
        writeFile("other.ext", "basicConstraints = CA:FALSE\nsubjectAltName = DNS:other.example\n");
        writeFile("plain.ext", "basicConstraints = CA:FALSE\n");
        makeAuthority("ca");
        makeAuthority("stranger");
        trusted = makeServer("trusted", "ca", "local.ext");
        otherHost = makeServer("other", "ca", "other.ext");
        unknownAuthority = makeServer("unknown", "stranger", "local.ext");
        commonNameOnly = makeServer("localhost", "ca", "plain.ext");
    }

    /// The authority's certificate, for SSL_CERT_FILE.
    std::filesystem::path authority() const { return m_folder.path() / "ca.pem"; }

    Pair trusted;
    Pair otherHost;
    Pair unknownAuthority;
    Pair commonNameOnly;

private:
    void writeFile(const std::string& name, const std::string& text) {
        std::ofstream(m_folder.path() / name) << text;
    }

    void run(const std::string& arguments) {
        std::string command =
            "cd '" + m_folder.path().string() + "' && openssl " + arguments + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("openssl failed: " + arguments);
        }
    }

    void makeAuthority(const std::string& name) {
        run("req -x509 -new -config ca.cnf -extensions ca -newkey ec -pkeyopt "
            "ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
            name + ".key -out " + name + ".pem");
    }

    Pair makeServer(const std::string& name, const std::string& authority,
                    const std::string& extensions) {
        run("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
            " -keyout " + name + ".key -out " + name + ".csr");
        run("x509 -req -in " + name + ".csr -CA " + authority + ".pem -CAkey " + authority +
            ".key -CAcreateserial -days 2 -extfile " + extensions + " -out " + name + ".pem");
        return {m_folder.path() / (name + ".pem"), m_folder.path() / (name + ".key")};
    }

    TemporaryFolder m_folder;
};

}  // namespace quintarrow::test
