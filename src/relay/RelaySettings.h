#pragma once
// Placeholder until the settings resolver lands.
#include <boost/url/url.hpp>
#include <string>
namespace quintarrow {
struct RelaySettings {
    boost::urls::url relayURL;
    std::string pairingCode;
    std::string relayToken;
    std::string deviceID;
    std::string deviceName;
};
}  // namespace quintarrow
