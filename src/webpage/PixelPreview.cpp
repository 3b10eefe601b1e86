#include "webpage/PixelPreview.h"

#include <json/json.h>

#include <algorithm>
#include <mutex>

#include "common.h"
#include "overlays/Glaze.h"
#include "overlays/GlazeModel.h"
#include "overlays/GlazeModelSub.h"

PixelPreview::Model PixelPreview::Describe(const std::string& name, int width, int height,
                                           int channelsPerNode,
                                           const std::function<uint32_t(int, int)>& channelOf) {
    Model m;
    m.name = name;
    m.channelsPerNode = channelsPerNode;
    int step = width * height > kFullDetail ? 2 : 1;
    m.width = (width + step - 1) / step;
    m.height = (height + step - 1) / step;
    m.firstChannel.reserve(size_t(m.width) * m.height);
    for (int y = 0; y < height; y += step)
        for (int x = 0; x < width; x += step) m.firstChannel.push_back(channelOf(x, y));
    return m;
}

bool PixelPreview::Layout(GlazeManager& g, std::vector<Model>& out) {
    std::unique_lock<std::mutex> l(g.modelsLock, std::try_to_lock);
    if (!l.owns_lock()) return false;
    out.clear();
    for (const auto& name : g.getModelNames()) {
        GlazeModel* m = g.getModel(name);
        if (!m || m->getWidth() < 1 || m->getHeight() < 1) continue;
        // A sub-model draws through its parents down to a model of channels.
        GlazeModel* root = m;
        while (root->type == "Sub") root = static_cast<GlazeModelSub*>(root)->getParent();
        if (root->type != "Channel") continue;
        uint32_t base = uint32_t(root->getStartChannel());
        out.push_back(Describe(name, m->getWidth(), m->getHeight(), m->getChannelsPerNode(),
                               [&](int x, int y) { return base + uint32_t(m->pixelOffset(x, y)); }));
    }
    return true;
}

std::string PixelPreview::Frame(const std::vector<Model>& layout,
                                const std::function<std::vector<uint8_t>(uint32_t, uint32_t)>& read) {
    // One read of the span every model lies in.
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const auto& m : layout)
        for (uint32_t c : m.firstChannel) {
            lo = std::min(lo, c);
            hi = std::max(hi, c + uint32_t(std::min(m.channelsPerNode, 3)));
        }
    std::vector<uint8_t> channels;
    if (hi > lo) channels = read(lo + 1, hi - lo);
    auto at = [&](uint32_t c) -> uint8_t { return c - lo < channels.size() ? channels[c - lo] : 0; };

    Json::Value out(Json::objectValue);
    Json::Value& models = out["models"] = Json::Value(Json::arrayValue);
    std::vector<uint8_t> rgb;
    for (const auto& m : layout) {
        rgb.assign(m.firstChannel.size() * 3, 0);
        for (size_t i = 0; i < m.firstChannel.size(); i++) {
            uint32_t c = m.firstChannel[i];
            uint8_t* p = &rgb[i * 3];
            if (m.channelsPerNode == 1) {
                p[0] = p[1] = p[2] = at(c);  // a single channel shows as white
            } else {
                p[0] = at(c);
                p[1] = at(c + 1);
                p[2] = m.channelsPerNode >= 3 ? at(c + 2) : 0;
            }
        }
        Json::Value j;
        j["name"] = m.name;
        j["width"] = m.width;
        j["height"] = m.height;
        j["rgb"] = base64Encode(rgb.data(), unsigned(rgb.size()));
        models.append(j);
    }
    return SaveJsonToString(out, "");
}
