// The pcscd bridge's configuration file: any text parses or is refused with
// a reason; what parses formats back to a text that parses to the same.
#include "FuzzCheck.h"

#include "BridgeConfig.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    qwpcsc::BridgeConfig cfg;
    std::string error;
    if (!qwpcsc::ParseBridgeConfig(text, cfg, error)) {
        FUZZ_CHECK(!error.empty(), "a refusal says why");
        FUZZ_CHECK(error.find('\n') == std::string::npos, "the reason is one line");
        return 0;
    }
    FUZZ_CHECK(!cfg.driver.empty(), "a configuration names its driver");
    const std::string formatted = qwpcsc::FormatBridgeConfig(cfg);
    qwpcsc::BridgeConfig again;
    std::string error2;
    FUZZ_CHECK(qwpcsc::ParseBridgeConfig(formatted, again, error2), "a formatted configuration parses");
    FUZZ_CHECK(again.driver == cfg.driver && again.name == cfg.name && again.host == cfg.host &&
                   again.socketDir == cfg.socketDir && again.group == cfg.group,
               "a formatted configuration parses to the same");
    FUZZ_CHECK(qwpcsc::FormatBridgeConfig(again) == formatted, "formatting is stable");
    return 0;
}
