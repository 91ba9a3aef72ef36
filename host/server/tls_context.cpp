#include "server/tls_context.h"

#include <openssl/ssl.h>

namespace orva {

namespace {

// Mozilla's "intermediate" configuration: TLS 1.2's forward-secret AEAD
// suites (TLS 1.3 has its own, all fine), the client's order preferred.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

}  // namespace

std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& certificate,
                                                          std::string& key, std::string& error) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code failed;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                             ssl::context::single_dh_use,
                         failed);
    SSL_CTX* native = context->native_handle();
    if (!failed && (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
                    SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)) {
        failed = boost::system::error_code(static_cast<int>(ERR_get_error()),
                                           boost::asio::error::get_ssl_category());
    }
    // Renegotiation is a way to make the server work; nothing needs it.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    if (!failed) {
        context->use_certificate_chain(boost::asio::buffer(certificate), failed);
        if (failed) error = "the TLS certificate cannot be used: " + failed.message();
    } else {
        error = "cannot set up TLS: " + failed.message();
    }
    if (!failed) {
        context->use_private_key(boost::asio::buffer(key), ssl::context::pem, failed);
        if (failed) error = "the TLS private key cannot be used: " + failed.message();
    }
    if (!failed && SSL_CTX_check_private_key(native) != 1) {
        error = "the TLS private key does not belong to the certificate";
        failed = boost::asio::error::invalid_argument;
    }
    key.assign(key.size(), '\0');
    if (failed) return nullptr;
    return context;
}

}  // namespace orva
