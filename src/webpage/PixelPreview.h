// The overlay models' pixels as the outputs send them, for the page's live
// preview: where each pixel's channels lie (the layout, taken from the
// models when the model map changes) and one frame of every model read from
// the last frame sent (FrameSnapshot), as the event
//   {"models": [{"name", "width", "height", "rgb": base64 of width * height
//                * 3 bytes, row by row}]}
// A model of more than kFullDetail pixels is shown at half its width and
// height (every second pixel of every second row), a quarter of the data.
// Models with channels only: a frame-buffer model has none to read.
//
// Threading: Layout takes the manager's modelsLock only if it is free (a
// busy command is not waited for); Frame is pure apart from the source.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class GlazeManager;

class PixelPreview {
public:
    static constexpr int kFullDetail = 10000;

    struct Model {
        std::string name;
        int width = 0;  // as shown
        int height = 0;
        int channelsPerNode = 3;
        std::vector<uint32_t> firstChannel;  // 0-based, per shown pixel
    };

    // False when the models are being changed right now (try again).
    static bool Layout(GlazeManager& g, std::vector<Model>& out);
    // A model's shown layout from its size and pixel positions, thinned when
    // large.  channelOf(x, y): the 0-based first channel of pixel (x, y).
    static Model Describe(const std::string& name, int width, int height, int channelsPerNode,
                          const std::function<uint32_t(int, int)>& channelOf);
    // One frame as the event's JSON text.  read(start, count): channels
    // from 1-based `start`.
    static std::string Frame(const std::vector<Model>& layout,
                             const std::function<std::vector<uint8_t>(uint32_t, uint32_t)>& read);
};
