#include "channeloutput/OutputKinds.h"

#include "channeloutput/ArtNetOutput.h"
#include "channeloutput/DDPOutput.h"
#include "channeloutput/E131Output.h"
#include "channeloutput/OutputConfig.h"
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

// An output with a "universes" list (E1.31, Art-Net) is checked and ranged
// universe by universe, each read as the kind's Init reads it.
template <class T>
void universeCheck(const Json::Value& o, const std::string& at, std::vector<ConfigProblem>& out) {
    OutputConfig::CheckUniverses(o, at, T::ReadUniverse, T::UNIVERSE_NAME, out);
}

template <class T>
std::vector<SentRange> universeRanges(const Json::Value& o, const std::string& at) {
    return OutputConfig::UniverseRanges(o, at, T::ReadUniverse, T::UNIVERSE_NAME);
}

template <class T>
OutputKind universeRow(const char* label, std::vector<std::string> names) {
    return {label, std::move(names), make<T>, universeCheck<T>, universeRanges<T>};
}

// An output to a local device (SPI pixels, serial DMX) has one reason, with
// no key path (it is the output's), and one range: its check is its parse.
template <class T>
void deviceCheck(const Json::Value& o, const std::string& at, std::vector<ConfigProblem>& out) {
    typename T::Config c;
    std::string why;
    if (!T::ParseConfig(o, c, why)) out.push_back({at, why, false});
}

template <class T>
std::vector<SentRange> deviceRanges(const Json::Value& o, const std::string& at) {
    typename T::Config c;
    std::string why;
    if (!T::ParseConfig(o, c, why)) return {};
    return {T::Range(c, at)};
}

template <class T>
OutputKind deviceRow(const char* label, std::vector<std::string> names) {
    return {label, std::move(names), make<T>, deviceCheck<T>, deviceRanges<T>};
}

}  // namespace

const std::vector<OutputKind>& OutputKinds() {
    static const std::vector<OutputKind> kinds = {
        universeRow<E131Output>("E1.31", {"universes", "e1.31", "e131"}),
        universeRow<ArtNetOutput>("Art-Net", {"artnet", "art-net"}),
        row<DDPOutput>("DDP", {"ddp"}),
        deviceRow<SPIPixelOutput>("spi-pixels", {"spi-pixels"}),
        deviceRow<SerialDMXOutput>("serial-dmx", {"serial-dmx"}),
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
