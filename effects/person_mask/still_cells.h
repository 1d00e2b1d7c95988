// When a model cell counts as still: the views of a still picture and the smoothing over time
// both weigh the past by it.
#pragma once

namespace effects {

// A model cell whose luma changed by up to kStillLevels since the last frame is still (camera
// noise at 1280x720 averages to well under 1 level over a cell); from kMovingLevels on it is
// moving and takes the new probability at once, so that edges do not trail motion.
inline constexpr float kStillLevels = 2.0f;
inline constexpr float kMovingLevels = 6.0f;

}  // namespace effects
