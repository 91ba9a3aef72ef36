// The configuration as text: what an administrator writes, and what the
// master hands its children (ConfigTextWithoutSecrets). Whatever the text,
// reading it must not crash; a text that reads must give a child's text
// that reads again to the same configuration, or a child would refuse what
// the master accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    orva::Config config;
    std::string error;
    if (!orva::ParseConfigText("fuzz.json", text, config, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    const std::string child = orva::ConfigTextWithoutSecrets(config);
    orva::Config again;
    if (!orva::ParseConfigText("fuzz.json", child, again, error)) std::abort();
    if (orva::ConfigTextWithoutSecrets(again) != child) std::abort();
    return 0;
}
