/*
 * Blends a background into a frame's plane in place under an 8-bit alpha, where 255 keeps the
 * frame and 0 gives the background. The background either has the plane's own size or is enlarged
 * on the way through column and row resampling tables. The fast paths sort each alpha row into
 * chunks, leave opaque runs untouched, write the background straight into clear ones and do the
 * arithmetic only for mixed ones. The chunk kinds are read from alpha or supplied by the caller,
 * and those for chroma can be derived from the mask's. The _C versions compute the same blend
 * pixel by pixel. Working memory between calls lives only in the caller's scratch vector.
 */
#include "effects/planes/blend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/i420.h"
#include "effects/planes/target_clones.h"

namespace effects {

namespace {

// The rows must not overlap, as __restrict promises the compiler.
BLUR_CLONES void BlendRow(const uint8_t* __restrict background, const uint8_t* __restrict alpha,
                          uint8_t* __restrict dst, int width) {
  for (int x = 0; x < width; ++x) {
    const uint16_t a = alpha[x];
    // The weights add up to 255, so the sum is at most 255 * 255 + 128 = 65153 and fits 16 bits.
    const uint16_t t = static_cast<uint16_t>(dst[x] * a + background[x] * (255 - a) + 128);
    // Divides by 255 with rounding, using shifts alone. Frame 200, background 100 and alpha 128
    // give 38300 + 128 = 38428; adding 38428 >> 8 = 150 makes 38578, and >> 8 leaves 150, as 38300
    // / 255 = 150.2 rounds to.
    dst[x] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
  }
}

inline uint8_t BlendValue(int frame, int background, int alpha) {
  const int total = frame * alpha + background * (255 - alpha);
  // Rounds total / 255 to the nearest integer. As 255 is odd there are no ties, so this agrees
  // with the shifts in BlendRow.
  return static_cast<uint8_t>((2 * total + 255) / 510);
}

// Fixed-point bilinear enlargement: horizontally to 1/128 units, then vertically with a
// rounded 1/32768 fraction of the difference, then back to bytes.
inline int16_t HorizontalQ7(const uint8_t* row, int i0, int i1, int w1) {
  // With w1 from 0 to 128 the result is at most 255 * 128 = 32640, which fits int16_t. Samples 100
  // and 120 with w1 = 32 give 9600 + 3840 = 13440, that is 105 * 128.
  return static_cast<int16_t>(row[i0] * (128 - w1) + row[i1] * w1);
}

inline uint8_t VerticalQ15(int16_t top, int16_t bottom, int16_t fraction) {
  // From 13440 (105) to 14080 (110) at fraction 16384, one half, the step is 320 and the value
  // 13760; adding 64 and shifting by 7 rounds 107.5 up to 108.
  const int value = top + (((bottom - top) * fraction + 16384) >> 15);
  return static_cast<uint8_t>((value + 64) >> 7);
}

BLUR_CLONES void VerticalBytes(const int16_t* __restrict top, const int16_t* __restrict bottom,
                               int16_t fraction, uint8_t* __restrict out, int width) {
  for (int x = 0; x < width; ++x) {
    // Both samples lie in 0..32640, so their difference fits 16 bits, and the interpolated value
    // stays between them. That lets the row be narrowed to 16 bits at each step and still match
    // VerticalQ15 exactly.
    const int16_t difference = static_cast<int16_t>(bottom[x] - top[x]);
    const int16_t step = static_cast<int16_t>((difference * fraction + 16384) >> 15);
    const int16_t value = static_cast<int16_t>(top[x] + step);
    out[x] = static_cast<uint8_t>((value + 64) >> 7);
  }
}

// The chunk tests below read four 64-bit words, 32 bytes, so this must stay 32 for them to see a
// whole chunk and no more.
constexpr int kChunk = kMaskChunk;

int ChunksOf(int width) { return MaskChunksOf(width); }

uint8_t KindOfChunk(const uint8_t* alpha, int x, int width) {
  if (x + kChunk > width) return kMaskChunkMixed;  // a short last chunk is blended throughout
  uint64_t words[4];
  // memcpy because the alpha row need not be aligned for 64-bit reads. The AND is all ones only if
  // every byte is 255 and the OR is zero only if every byte is 0, so a single 254 among 255s
  // already makes the chunk mixed.
  std::memcpy(words, alpha + x, sizeof(words));
  if ((words[0] & words[1] & words[2] & words[3]) == ~uint64_t{0}) return kMaskChunkOpaque;
  if ((words[0] | words[1] | words[2] | words[3]) == 0) return kMaskChunkClear;
  return kMaskChunkMixed;
}

// The kinds of a row's chunks: `known`'s where it knows them (null: nowhere), else read.
void ClassifyChunks(const uint8_t* alpha, const uint8_t* known, int width, uint8_t* kinds) {
  const int chunks = ChunksOf(width);
  for (int c = 0; c < chunks; ++c) {
    const uint8_t kind = known ? known[c] : static_cast<uint8_t>(kMaskChunkUnknown);
    // A known kind is taken without looking at alpha, so kinds left over from an earlier mask
    // would blend the wrong pixels.
    kinds[c] = kind != kMaskChunkUnknown ? kind : KindOfChunk(alpha, c * kChunk, width);
  }
}

// Calls blend(begin, end, clear) for each run of chunks of one kind that is not kMaskChunkOpaque.
template <typename Blend>
void ForChunkRuns(const uint8_t* kinds, int width, Blend blend) {
  const int chunks = ChunksOf(width);
  for (int c = 0; c < chunks;) {
    const uint8_t kind = kinds[c];
    int end = c + 1;
    while (end < chunks && kinds[end] == kind) ++end;
    if (kind != kMaskChunkOpaque) {
      // The end is clipped because the last chunk may be short. Kinds opaque, clear, clear, mixed
      // at width 120 give blend(32, 96, true) and blend(96, 120, false).
      blend(c * kChunk, std::min(end * kChunk, width), kind == kMaskChunkClear);
    }
    c = end;
  }
}

// Calls blend(begin, end, clear) for the parts of an alpha row that are not wholly opaque,
// judged in chunks of 32 pixels: where alpha is 255 the blend keeps the frame's value anyway,
// and where it is 0 (`clear`) it gives the background's.
template <typename Blend>
void ForTranslucentRuns(const uint8_t* alpha, int width, Blend blend) {
  // kNone stands for an opaque run, which never needs a call; it is also the state before the
  // first chunk, so nothing is flushed there.
  enum Kind { kNone, kClear, kMixed };
  int runBegin = 0;
  Kind run = kNone;
  int x = 0;
  for (; x + kChunk <= width; x += kChunk) {
    uint64_t words[4];
    std::memcpy(words, alpha + x, sizeof(words));
    Kind kind = kMixed;
    if ((words[0] & words[1] & words[2] & words[3]) == ~uint64_t{0}) {
      kind = kNone;
    } else if ((words[0] | words[1] | words[2] | words[3]) == 0) {
      kind = kClear;
    }
    // A run stays open while the kind repeats and is handed to `blend` only when the kind changes,
    // which keeps the calls few and long.
    if (kind == run) continue;
    if (run != kNone) blend(runBegin, x, run == kClear);
    run = kind;
    runBegin = x;
  }
  if (x < width) {
    // The short tail is blended as mixed, which is correct for any alpha. An open mixed run simply
    // extends over it; another run is closed first. At width 100, three clear chunks give (0, 96,
    // true) and then (96, 100, false).
    if (run != kMixed) {
      if (run != kNone) blend(runBegin, x, run == kClear);
      runBegin = x;
    }
    blend(runBegin, width, false);
  } else if (run != kNone) {
    blend(runBegin, width, run == kClear);
  }
}

// ResampleBytes over targets [begin, end) only.
void ResampleBytesSpan(const uint8_t* source, const ResampleTable& columns, int begin, int end,
                       int16_t* out) {
  const int16_t* w1 = columns.weight1Q7.data();
  // Finds the run that contains `begin`: with runs starting at 0, 4 and 8 and begin 5, upper_bound
  // points at 8 and the run before it starts at 4. The table must start at or before `begin` and
  // have a bound at or beyond `end`, since runs[run + 1] is read below.
  size_t run =
      std::upper_bound(columns.runs.begin(), columns.runs.end(), begin) - columns.runs.begin() - 1;
  for (int x = begin; x < end; ++run) {
    const int runEnd = std::min(columns.runs[run + 1], end);
    const int first = source[columns.index0[x]];
    // Within a run all targets share the same two source samples, so these are loaded once. base +
    // delta * w1 equals first * (128 - w1) + second * w1, the value HorizontalQ7 gives.
    const int16_t base = static_cast<int16_t>(first * 128);
    const int16_t delta = static_cast<int16_t>(source[columns.index1[x]] - first);
    for (; x < runEnd; ++x) out[x] = static_cast<int16_t>(base + delta * w1[x]);
  }
}

// Resamples `source` into `out` over the chunks that `needed` marks and `held` does not, and
// marks them held.
void ResampleNeededChunks(const uint8_t* source, const ResampleTable& columns, int width,
                          const uint8_t* needed, uint8_t* held, int16_t* out) {
  const int chunks = ChunksOf(width);
  for (int c = 0; c < chunks;) {
    if (!needed[c] || held[c]) {
      ++c;
      continue;
    }
    // Neighbouring chunks are joined into one span. The check above ensures at least one is taken,
    // so `c` advances. Needed 1 1 0 1 with held 0 1 0 0 resamples chunks 0 and 3 only.
    int end = c;
    while (end < chunks && needed[end] && !held[end]) held[end++] = 1;
    ResampleBytesSpan(source, columns, c * kChunk, std::min(end * kChunk, width), out);
    c = end;
  }
}

// Not std::memcpy, which the compiler inlined here as a slow string move for these spans.
BLUR_CLONES void CopyBytes(const uint8_t* __restrict from, uint8_t* __restrict to, int count) {
  for (int i = 0; i < count; ++i) to[i] = from[i];
}

}  // namespace

size_t BlendUpsampledScratchSize(int width, const ResampleTable& rows) {
  // Output rows sharing one pair of source rows, at most.
  int group = 1;
  // Counts consecutive output rows with the same source pair: pairs (0,1), (0,1), (0,1), (1,2)
  // give a group of 3. The kinds of a whole group are held at once, so the longest one sets the
  // size.
  for (size_t y = 1, run = 1; y < rows.index0.size(); ++y) {
    const bool same = rows.index0[y] == rows.index0[y - 1] && rows.index1[y] == rows.index1[y - 1];
    run = same ? run + 1 : 1;
    group = std::max(group, static_cast<int>(run));
  }
  const size_t chunks = ChunksOf(width);
  // Two rows of 16-bit samples, a row of bytes, then bytes: four chunk flags per row of a group
  // and their kinds.
  const size_t bytes = static_cast<size_t>(width) + chunks * (4 + static_cast<size_t>(group));
  // The size is in int16_t units, so the bytes are halved, rounding up. Width 64 with 2 chunks and
  // a group of 3 needs 64 + 2 * 7 = 78 bytes, hence 128 + 39 = 167 units.
  return static_cast<size_t>(width) * 2 + (bytes + 1) / 2;
}

int BlendUpsampledPlane_C(const uint8_t* background, int backgroundStride,
                          const ResampleTable& columns, const ResampleTable& rows,
                          const uint8_t* alpha, int alphaStride, uint8_t* dst, int dstStride,
                          int width, int height) {
  // The tables must have been built for exactly this output size; otherwise -1 is returned before
  // a pixel is written.
  if (!background || !alpha || !dst || width <= 0 || height <= 0 ||
      static_cast<int>(columns.index0.size()) != width ||
      static_cast<int>(rows.index0.size()) != height) {
    return -1;
  }
  for (int y = 0; y < height; ++y) {
    // The cast makes the offset ptrdiff_t arithmetic, so a large plane does not overflow int.
    const uint8_t* top = background + static_cast<ptrdiff_t>(rows.index0[y]) * backgroundStride;
    const uint8_t* bottom = background + static_cast<ptrdiff_t>(rows.index1[y]) * backgroundStride;
    for (int x = 0; x < width; ++x) {
      const int c0 = columns.index0[x];
      const int c1 = columns.index1[x];
      const int w1 = columns.weight1Q7[x];
      const uint8_t enlarged = VerticalQ15(HorizontalQ7(top, c0, c1, w1),
                                           HorizontalQ7(bottom, c0, c1, w1), rows.weight1Q15[y]);
      uint8_t& pixel = dst[static_cast<ptrdiff_t>(y) * dstStride + x];
      pixel = BlendValue(pixel, enlarged, alpha[static_cast<ptrdiff_t>(y) * alphaStride + x]);
    }
  }
  return 0;
}

int BlendUpsampledPlane(const uint8_t* background, int backgroundStride,
                        const ResampleTable& columns, const ResampleTable& rows,
                        const uint8_t* alpha, int alphaStride, uint8_t* dst, int dstStride,
                        int width, int height, std::vector<int16_t>* scratch) {
  // Without chunk kinds, each row's alpha is read to classify it.
  return BlendUpsampledPlane(background, backgroundStride, columns, rows, alpha, alphaStride,
                             nullptr, dst, dstStride, width, height, scratch);
}

int BlendUpsampledPlane(const uint8_t* background, int backgroundStride,
                        const ResampleTable& columns, const ResampleTable& rows,
                        const uint8_t* alpha, int alphaStride, const uint8_t* alphaChunks,
                        uint8_t* dst, int dstStride, int width, int height,
                        std::vector<int16_t>* scratch) {
  if (!background || !alpha || !dst || !scratch || width <= 0 || height <= 0 ||
      static_cast<int>(columns.index0.size()) != width ||
      static_cast<int>(rows.index0.size()) != height) {
    return -1;
  }
  // resize leaves old contents in place and allocates only when the capacity is too small, so
  // reusing one vector avoids allocation from frame to frame. The flags below are therefore
  // cleared explicitly.
  scratch->resize(BlendUpsampledScratchSize(width, rows));
  const int chunks = ChunksOf(width);
  // The scratch is carved up as two int16_t rows, one byte row, the chunk flags and finally the
  // kinds, which come last because their length depends on the group.
  int16_t* upper = scratch->data();
  int16_t* lower = upper + width;
  uint8_t* enlarged = reinterpret_cast<uint8_t*>(lower + width);
  uint8_t* needed = enlarged + width;
  uint8_t* upperHeld = needed + chunks;
  uint8_t* lowerHeld = upperHeld + chunks;
  uint8_t* kinds = lowerHeld + chunks;
  // A group of output rows between the same two source rows: the chunks where all of them are
  // opaque take nothing of the background, so those source rows are not resampled there.
  int previousLower = -1;
  for (int y = 0; y < height;) {
    const int top = rows.index0[y];
    const int bottom = rows.index1[y];
    int end = y + 1;
    while (end < height && rows.index0[end] == top && rows.index1[end] == bottom) ++end;
    std::memset(needed, 0, chunks);
    for (int row = y; row < end; ++row) {
      uint8_t* rowKinds = kinds + static_cast<ptrdiff_t>(row - y) * chunks;
      ClassifyChunks(alpha + static_cast<ptrdiff_t>(row) * alphaStride,
                     alphaChunks ? alphaChunks + static_cast<ptrdiff_t>(row) * chunks : nullptr,
                     width, rowKinds);
      // One row that is not opaque is enough to need the chunk, since the whole group draws on the
      // same two resampled rows.
      for (int c = 0; c < chunks; ++c) needed[c] |= rowKinds[c] != kMaskChunkOpaque;
    }
    // Moving from source rows (0, 1) to (1, 2), the old lower row becomes the upper one and is not
    // resampled again. Its held flags must move with it, as it may lack chunks that only this
    // group needs; those are filled in below.
    if (top == previousLower) {
      std::swap(upper, lower);
      std::swap(upperHeld, lowerHeld);
    } else {
      // The upper buffer is about to hold another source row, so chunks marked held for the old
      // one no longer count.
      std::memset(upperHeld, 0, chunks);
    }
    std::memset(lowerHeld, 0, chunks);
    ResampleNeededChunks(background + static_cast<ptrdiff_t>(top) * backgroundStride, columns,
                         width, needed, upperHeld, upper);
    ResampleNeededChunks(background + static_cast<ptrdiff_t>(bottom) * backgroundStride, columns,
                         width, needed, lowerHeld, lower);
    previousLower = bottom;
    for (int row = y; row < end; ++row) {
      const uint8_t* alphaRow = alpha + static_cast<ptrdiff_t>(row) * alphaStride;
      uint8_t* dstRow = dst + static_cast<ptrdiff_t>(row) * dstStride;
      const int16_t fraction = rows.weight1Q15[row];
      // Opaque chunks may hold stale samples in both rows, but they are skipped here; each chunk
      // that is visited was marked needed and so has been resampled.
      ForChunkRuns(kinds + static_cast<ptrdiff_t>(row - y) * chunks, width,
                   [&](int begin, int finish, bool clear) {
                     if (clear) {
                       // With alpha 0 the frame's value does not matter, so the enlarged
                       // background goes straight into the frame.
                       VerticalBytes(upper + begin, lower + begin, fraction, dstRow + begin,
                                     finish - begin);
                     } else {
                       // Here the frame's pixels still take part in the blend, so the enlarged
                       // background goes to a row of its own first.
                       VerticalBytes(upper + begin, lower + begin, fraction, enlarged + begin,
                                     finish - begin);
                       BlendRow(enlarged + begin, alphaRow + begin, dstRow + begin, finish - begin);
                     }
                   });
    }
    y = end;
  }
  return 0;
}

// The plain per-pixel form, which rounds just as BlendRow does.
int BlendPlaneByMask_C(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                       int alphaStride, uint8_t* dst, int dstStride, int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0) return -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* b = background + static_cast<ptrdiff_t>(y) * backgroundStride;
    const uint8_t* a = alpha + static_cast<ptrdiff_t>(y) * alphaStride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    for (int x = 0; x < width; ++x) {
      const int total = d[x] * a[x] + b[x] * (255 - a[x]);
      d[x] = static_cast<uint8_t>((2 * total + 255) / 510);
    }
  }
  return 0;
}

int BlendPlaneByMask(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                     int alphaStride, uint8_t* dst, int dstStride, int width, int height) {
  return BlendPlaneByMask(background, backgroundStride, alpha, alphaStride, nullptr, dst, dstStride,
                          width, height);
}

int BlendPlaneByMask(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                     int alphaStride, const uint8_t* alphaChunks, uint8_t* dst, int dstStride,
                     int width, int height) {
  // Background and plane must not overlap, since both row functions take their pointers as
  // __restrict.
  if (!background || !alpha || !dst || width <= 0 || height <= 0) return -1;
  const int chunks = ChunksOf(width);
  for (int y = 0; y < height; ++y) {
    const uint8_t* backgroundRow = background + static_cast<ptrdiff_t>(y) * backgroundStride;
    const uint8_t* alphaRow = alpha + static_cast<ptrdiff_t>(y) * alphaStride;
    uint8_t* dstRow = dst + static_cast<ptrdiff_t>(y) * dstStride;
    auto blend = [&](int begin, int end, bool clear) {
      if (clear) {
        CopyBytes(backgroundRow + begin, dstRow + begin, end - begin);
      } else {
        BlendRow(backgroundRow + begin, alphaRow + begin, dstRow + begin, end - begin);
      }
    };
    if (!alphaChunks) {
      ForTranslucentRuns(alphaRow, width, blend);
      continue;
    }
    // The known chunks as they are, the others read; a kind at a time, as ForChunkRuns.
    const uint8_t* known = alphaChunks + static_cast<ptrdiff_t>(y) * chunks;
    // An unknown chunk ends the run before it and is read when its own turn comes; known chunks of
    // the same kind may then join it. Known clear, clear, unknown, mixed at width 128, with the
    // unknown one read as mixed, gives (0, 64, true) and (64, 128, false).
    for (int c = 0; c < chunks;) {
      const uint8_t kind =
          known[c] != kMaskChunkUnknown ? known[c] : KindOfChunk(alphaRow, c * kChunk, width);
      int end = c + 1;
      while (end < chunks && known[end] == kind) ++end;
      if (kind != kMaskChunkOpaque) {
        blend(c * kChunk, std::min(end * kChunk, width), kind == kMaskChunkClear);
      }
      c = end;
    }
  }
  return 0;
}

namespace {

// One chroma row's chunk kinds from the mask's rows above it: chunk c takes the mask's chunks 2c
// and 2c + 1 of both rows, told where all four agree on opaque or clear.
BLUR_CLONES void ChromaChunkRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                                uint8_t* __restrict out, int pairs) {
  for (int c = 0; c < pairs; ++c) {
    const uint8_t a = top[2 * c];
    // & instead of && evaluates all the comparisons without branches, which suits a loop meant for
    // vector code.
    const bool same = (a == top[2 * c + 1]) & (a == bottom[2 * c]) & (a == bottom[2 * c + 1]);
    // The comparison needs opaque and clear to be the lowest kinds. Anything else becomes unknown,
    // which makes the blend read the chroma alpha itself.
    out[c] = same & (a <= kMaskChunkClear) ? a : static_cast<uint8_t>(kMaskChunkUnknown);
  }
}

}  // namespace

// A chroma chunk of 32 samples covers 64 mask pixels across, two mask chunks, and two mask rows.
void ChromaMaskChunks(const uint8_t* kinds, int width, int height, uint8_t* chromaKinds) {
  const int chunks = MaskChunksOf(width);
  const int chromaChunks = MaskChunksOf(ChromaWidth(width));
  const int pairs = chunks / 2;
  for (int j = 0; j < ChromaHeight(height); ++j) {
    const uint8_t* top = kinds + static_cast<ptrdiff_t>(2 * j) * chunks;
    // An odd height leaves the last chroma row with one mask row, which then stands for both: at
    // height 5, chroma row 2 uses mask row 4 twice.
    const uint8_t* bottom = 2 * j + 1 < height ? top + chunks : top;
    uint8_t* out = chromaKinds + static_cast<ptrdiff_t>(j) * chromaChunks;
    ChromaChunkRow(top, bottom, out, pairs);
    // Only an odd number of mask chunks leaves one over: width 160 has 5, so two pairs and a third
    // chroma chunk. At width 128 the pairs cover everything, and top[2 * pairs] would already
    // belong to the next row.
    if (pairs < chromaChunks) {
      // The last chroma chunk over the mask's last chunk alone.
      const uint8_t a = top[2 * pairs];
      out[pairs] = a == bottom[2 * pairs] && a <= kMaskChunkClear
                       ? a
                       : static_cast<uint8_t>(kMaskChunkUnknown);
    }
  }
}
}  // namespace effects
