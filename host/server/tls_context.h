// The front's TLS: a server context from a certificate chain and a key
// held in memory (the master read the files; the front may open none),
// speaking TLS 1.2 and 1.3 with Mozilla's "intermediate" choice of
// ciphers, groups (X25519, P-256, P-384) and DH parameters (ffdhe2048), as
// its server-side guidelines give them, and ALPN "http/1.1".
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>

namespace orva {

// Null, with `error` set, when the PEM texts are not a usable certificate
// chain and its key. `key` is wiped either way.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& certificate,
                                                          std::string& key, std::string& error);

}  // namespace orva
