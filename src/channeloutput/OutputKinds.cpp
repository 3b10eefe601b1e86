#include "channeloutput/OutputKinds.h"

#include "channeloutput/ArtNetOutput.h"
#include "channeloutput/DDPOutput.h"
#include "channeloutput/E131Output.h"
#include "channeloutput/SPIPixelOutput.h"
#include "channeloutput/SerialDMXOutput.h"

namespace {

template <class T>
std::unique_ptr<ChannelOutput> make() {
    return std::make_unique<T>();
}

template <class T>
OutputKind row(const char* label, std::vector<std::string> names) {
    return {label, std::move(names), make<T>, T::Check, T::Ranges};
}

}  // namespace

const std::vector<OutputKind>& OutputKinds() {
    static const std::vector<OutputKind> kinds = {
        row<E131Output>("E1.31", {"universes", "e1.31", "e131"}),
        row<ArtNetOutput>("Art-Net", {"artnet", "art-net"}),
        row<DDPOutput>("DDP", {"ddp"}),
        row<SPIPixelOutput>("spi-pixels", {"spi-pixels"}),
        row<SerialDMXOutput>("serial-dmx", {"serial-dmx"}),
    };
    return kinds;
}

const OutputKind* FindOutputKind(const std::string& type) {
    std::string t = toLowerCopy(type);
    for (const auto& k : OutputKinds())
        for (const auto& n : k.names)
            if (n == t) return &k;
    return nullptr;
}

std::string OutputKindLabels() {
    const auto& kinds = OutputKinds();
    std::string s;
    for (size_t i = 0; i < kinds.size(); i++)
        s += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + kinds[i].label;
    return s;
}
