#include "effects/tone.h"

namespace effects {
namespace {

// Stand-in while the library is built without the tone stages: changes nothing.
class NoToneStages : public ToneStages {
 public:
  void Configure(int, int) override {}
  int LowLight(const I420Planes&, int) override { return 0; }
  int FaceBeauty(const I420Planes&, const uint8_t*, int, const FaceBeautyLevels&) override {
    return 0;
  }
};

}  // namespace

bool ToneStages::Available() { return false; }

std::unique_ptr<ToneStages> ToneStages::Create() { return std::make_unique<NoToneStages>(); }

}  // namespace effects
