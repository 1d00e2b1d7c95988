// A PNG picture of one frame before and after processing, side by side.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// `before` and `after` are I420 frames of width x height in one block each. 0, or -1 with
// `error` set.
int WriteSideBySidePng(const std::string& file, const uint8_t* before, const uint8_t* after,
                       int32_t width, int32_t height, std::string* error);

}  // namespace host
