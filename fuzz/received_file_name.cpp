// What the receiver does with a file name from the network: the portable name is always a name
// that the receiver can create in its folder (also numbered, when the name is taken), never
// anything outside it, and the name as printed is one line without controls.
#include <fcntl.h>

#include "FuzzSupport.h"
#include "platform/PortableName.h"
#include "receive/ReceivedFile.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    static const int folder = ::open(fuzz::scratchFolder().c_str(), O_RDONLY | O_DIRECTORY);
    fuzz::require(folder >= 0, "the scratch folder opens");

    const std::string name = portableName(input);
    const std::uint8_t content[] = {'x'};
    const std::string first = saveWithoutOverwriting(folder, name, content);
    const std::string second = saveWithoutOverwriting(folder, name, content);
    fuzz::require(first == name, "a free name is used as it is");
    fuzz::require(second != first, "a taken name is never replaced");
    for (const std::string& saved : {first, second}) {
        fuzz::require(saved.find('/') == std::string::npos, "a single path component");
        fuzz::require(::unlinkat(folder, saved.c_str(), 0) == 0, "saved inside the folder");
    }

    // A raw name from the network is refused or created as one name inside the folder.
    try {
        const std::string used = saveWithoutOverwriting(folder, std::string(input), content);
        fuzz::require(used.find('/') == std::string::npos && used != "." && used != "..",
                      "only single components are created");
        ::unlinkat(folder, used.c_str(), 0);
    } catch (const std::runtime_error&) {
    }

    for (const std::string& line : {printableLine(input), printableLine(name)}) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            fuzz::require(byte >= 0x20 && byte != 0x7f, "no C0 control or DEL");
            const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
            fuzz::require(!(byte == 0xc2 && next >= 0x80 && next <= 0x9f), "no C1 control");
        }
    }
    return 0;
}
